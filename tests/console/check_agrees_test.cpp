// plakor-console --check and the loader give every record the same
// verdict: a record --check says loads is one the registry holds, in the
// same order, and every other record is one it dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/console_process.h"
#include "console/registry_files.h"
#include "manage.h"
#include "registry_file.h"
#include "test_util.h"

namespace {

using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using Bytes = std::vector<unsigned char>;

plakor::CipherKeys Keys() { return console_test::LibraryKeys(); }

Bytes Encoded(const TDllInfo& info) {
    Bytes bytes(plakor::kRecordSize);
    plakor::EncodeRecord(info, Keys(), bytes.data());
    return bytes;
}

// The same record through other bytes: a byte after the NUL that ends the
// first enciphered half of the path, which decoding never reads.
Bytes OtherPadding(const TDllInfo& info) {
    Bytes bytes = Encoded(info);
    bytes[plakor::kPartSize - 2] = 'z';
    return bytes;
}

// Puts a file of records in place by rename, as another process would.
void WriteFile(const std::vector<Bytes>& records) {
    Bytes image(plakor::kHeaderSize);
    plakor::EncodeHeader(static_cast<std::int32_t>(records.size()), Keys(), image.data());
    for (const Bytes& record : records) image.insert(image.end(), record.begin(), record.end());
    plakor_test::WriteBytes("data/new.dat", image);
    ASSERT_EQ(std::rename("data/new.dat", "data/plakor.dat"), 0);
}

// The records --check says load, in file order, read from its lines
// "record N: id ID, kind K (name), path "P": VERDICT".
std::vector<int> IdsCheckLoads(const std::string& report) {
    std::vector<int> ids;
    std::size_t at = 0;
    while ((at = report.find("record ", at)) != std::string::npos) {
        std::size_t end = report.find('\n', at);
        std::string line = report.substr(at, end - at);
        at = end;
        const std::string loads =
            std::string(": ") + plakor::RecordVerdictText(plakor::RecordVerdict::kOk);
        if (line.size() < loads.size() ||
            line.compare(line.size() - loads.size(), loads.size(), loads) != 0)
            continue;
        std::size_t id = line.find("id ");
        ids.push_back(std::stoi(line.substr(id + 3)));
    }
    return ids;
}

std::vector<int> IdsOf(const plakor::RegistrySnapshot& snapshot) {
    std::vector<int> ids;
    for (const TDllInfo& record : snapshot) ids.push_back(record.id);
    return ids;
}

std::string Check(const ScratchDir& dir) {
    return console_test::RunConsole({"-C", dir.path(), "--check"}, "").out;
}

struct Case {
    const char* name;
    std::vector<Bytes> records;
    std::vector<int> loaded;  // the identifiers both must keep
};

std::vector<Case> Cases() {
    const TDllInfo a = Record(0, "a.so", 6001), b = Record(1, "b.so", 6002);
    const TDllInfo a_again_id = Record(2, "c.so", 6001);
    const TDllInfo a_pair = Record(0, "a.so", 6003);
    const TDllInfo gone = Record(1, "gone.so", 6004);
    const TDllInfo gone_id = Record(1, "b.so", 6004);
    return {
        {"one record twice", {Encoded(a), Encoded(b), Encoded(a)}, {6001, 6002}},
        {"two records with one identifier", {Encoded(a), Encoded(a_again_id)}, {6001}},
        {"two records with one kind and path", {Encoded(a), Encoded(a_pair), Encoded(b)},
         {6001, 6002}},
        {"the same record through other padding", {OtherPadding(a), Encoded(a)}, {6001}},
        // A dropped record claims neither its identifier nor its pair.
        {"a missing plug-in before its identifier", {Encoded(gone), Encoded(gone_id)}, {6004}},
        {"no duplicates", {Encoded(b), Encoded(a)}, {6002, 6001}},
    };
}

TEST(CheckAgreesWithLoader, OnEveryRecordOfSmallFiles) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const char* path : {"a.so", "b.so", "c.so"}) Touch(path);
        WriteFile(c.records);
        CManage loaded(Keys());
        EXPECT_EQ(IdsOf(*loaded.Snapshot()), c.loaded);
        EXPECT_EQ(IdsCheckLoads(Check(dir)), c.loaded);
    }
}

// A reload takes the records it holds as present without testing their
// plug-in files again: the verdicts stay those of a first load.
TEST(CheckAgreesWithLoader, OnRecordsAReloadAlreadyHolds) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const char* path : {"a.so", "b.so", "c.so"}) Touch(path);
        WriteFile({Encoded(Record(0, "a.so", 6001)), Encoded(Record(1, "b.so", 6002)),
                   Encoded(Record(2, "c.so", 6001))});
        CManage registry(Keys());
        registry.Snapshot();
        WriteFile(c.records);
        EXPECT_EQ(IdsOf(*registry.Snapshot()), c.loaded);
        EXPECT_EQ(IdsCheckLoads(Check(dir)), c.loaded);
    }
}

}  // namespace
