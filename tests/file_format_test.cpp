// The file's bytes: its header, its path fields, and the committed known-answer file.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "registry_file.h"
#include "support.h"
#include "file_fixture.h"
#include "test_util.h"

namespace {

using plakor::CipherKeys;
using plakor::EncodeImage;
using plakor_test::FileTest;
using plakor_test::kFile;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::Touch;
using plakor_test::WriteBytes;
using Bytes = std::vector<unsigned char>;

TEST_F(FileTest, EmptyRegistryWritesSixteenBytes) {
    Touch("a.so");
    CManage registry;
    TDllInfo info = Record(0, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&info), 0);
    ASSERT_EQ(registry.DelDllInfo(info.id), 0);
    Bytes bytes = ReadBytes(kFile);
    ASSERT_EQ(bytes.size(), 16u);
    plakor::Header header = plakor::DecodeHeader(bytes.data(), bytes.size(), CipherKeys());
    EXPECT_EQ(header.verdict, plakor::HeaderVerdict::kOk);
    EXPECT_EQ(header.count, 0);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 1612);
    EXPECT_EQ(decrypt_int(static_cast<int>(bytes[4] | bytes[5] << 8 | bytes[6] << 16 |
                                           static_cast<unsigned>(bytes[7]) << 24),
                          plakor::kDefaultIntKey),
              16);
    CManage reloaded;
    EXPECT_TRUE(All(reloaded).empty());
}

TEST_F(FileTest, PathsOfOneAndThirtyOneCharacters) {
    std::string longest(31, 'p');
    longest[0] = 'q';
    WriteRecords({Record(0, "x", 6001), Record(1, longest, 6002)});
    Bytes bytes = ReadBytes(kFile);
    char part[32];
    const char* key = plakor::kDefaultStringKey;
    auto at = [&](std::size_t offset) {
        return reinterpret_cast<const char*>(bytes.data() + offset);
    };
    EXPECT_EQ(decrypt_str(part, sizeof part, at(16), 36, key), 0);
    EXPECT_EQ(decrypt_str(part, sizeof part, at(16 + 36), 36, key), 1);
    EXPECT_STREQ(part, "x");
    EXPECT_EQ(decrypt_str(part, sizeof part, at(96), 36, key), 15);
    EXPECT_EQ(decrypt_str(part, sizeof part, at(96 + 36), 36, key), 16);
    CManage registry;
    TDllInfo back{};
    ASSERT_EQ(registry.GetDllInfo(6001, &back), 0);
    EXPECT_STREQ(back.filepath, "x");
    ASSERT_EQ(registry.GetDllInfo(6002, &back), 0);
    EXPECT_EQ(back.filepath, longest);
}

// A registry file written once with the default keys and committed, its
// bytes listed in docs/file-format.md.  The loader must read it and the
// saver reproduce it byte for byte, so that an encoder and a decoder that
// are wrong the same way cannot pass.
const std::vector<TDllInfo>& KnownRecords() {
    static const std::vector<TDllInfo> records = {
        Record(0, "a.so", 6001), Record(1, "plugins/arm.so", 6002), Record(2, "r", 6000)};
    return records;
}

Bytes KnownFile() { return ReadBytes(std::string(PLAKOR_TEST_DATA) + "/known-registry.dat"); }

TEST(KnownAnswer, DecoderReadsTheCommittedFile) {
    const Bytes known = KnownFile();
    ASSERT_EQ(known.size(), 256u);
    plakor::DecodedImage image = plakor::DecodeImage(known.data(), known.size(), CipherKeys());
    ASSERT_EQ(image.header.verdict, plakor::HeaderVerdict::kOk);
    ASSERT_EQ(image.records.size(), KnownRecords().size());
    for (std::size_t i = 0; i < image.records.size(); ++i) {
        EXPECT_EQ(image.records[i].verdict, plakor::RecordVerdict::kOk) << i;
        EXPECT_TRUE(plakor_test::SameRecord(image.records[i].info, KnownRecords()[i])) << i;
    }
}

TEST(KnownAnswer, EncoderWritesTheCommittedFile) {
    EXPECT_EQ(EncodeImage(KnownRecords(), CipherKeys()), KnownFile());
}

TEST_F(FileTest, LibraryLoadsAndSavesTheCommittedFile) {
    const Bytes known = KnownFile();
    WriteBytes(kFile, known);
    for (const TDllInfo& r : KnownRecords()) Touch(r.filepath);
    CManage registry;
    for (const TDllInfo& r : KnownRecords()) {
        TDllInfo back{};
        ASSERT_EQ(registry.GetDllInfo(r.id, &back), 0) << r.id;
        EXPECT_TRUE(plakor_test::SameRecord(back, r)) << r.id;
    }
    // One save of the whole list and one of a change to it, back to the
    // same registry.
    TDllInfo extra = Record(0, "r");
    ASSERT_EQ(registry.AddDllInfo(&extra), 0);
    ASSERT_EQ(registry.DelDllInfo(extra.id), 0);
    EXPECT_EQ(ReadBytes(kFile), known);
}

}  // namespace
