// Reloads of the registry file: a file replaced while it is read, and the
// reload that compares the new image with the last one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "plakor.h"
#include "loader.h"
#include "command.h"
#include "manage.h"
#include "paths.h"
#include "registry_file.h"
#include "reload.h"
#include "test_util.h"

namespace {

using plakor::CipherKeys;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

void WriteRegistry(const char* path, const std::vector<TDllInfo>& records) {
    for (const TDllInfo& r : records) Touch(r.filepath);
    plakor_test::WriteBytes(path, plakor::EncodeImage(records, CipherKeys()));
}

// Renames another registry file over data/plakor.dat at the first read of
// the file, as another process's save does; counts the opens of the path.
class ReplacingSysCalls : public plakor::SysCalls {
public:
    int Openat(int dir, const char* path, int flags, mode_t mode) override {
        if (std::strcmp(path, plakor::kDataFile) == 0) ++opens_;
        return SysCalls::Openat(dir, path, flags, mode);
    }
    ssize_t Read(int fd, void* buf, std::size_t size) override {
        if (!replaced_) {
            replaced_ = true;
            EXPECT_EQ(std::rename("data/next.dat", plakor::kDataFile), 0);
        }
        return SysCalls::Read(fd, buf, size);
    }
    int opens_ = 0;
    bool replaced_ = false;
};

// A file replaced by rename while it is read keeps its contents: the load
// takes them as the file it pinned, and does not start again.
TEST(PinnedLoad, FileReplacedWhileReadLoadsOnce) {
    ScratchDir dir;
    WriteRegistry(plakor::kDataFile, {Record(0, "a.so", 6001), Record(1, "b.so", 6002)});
    WriteRegistry("data/next.dat", {Record(2, "c.so", 6003)});
    struct stat first;
    ASSERT_EQ(stat(plakor::kDataFile, &first), 0);
    ReplacingSysCalls sys;
    plakor::LoadedRegistry loaded =
        plakor::LoadPinnedRegistry(sys, CipherKeys(), nullptr, plakor::CurrentRegistryFile());
    EXPECT_EQ(sys.opens_, 1);
    ASSERT_EQ(loaded.status, plakor::LoadStatus::kLoaded);
    ASSERT_EQ(loaded.records.size(), 2u);
    EXPECT_EQ(loaded.records[1].id, 6002);
    ASSERT_NE(loaded.pin, nullptr);
    EXPECT_EQ(loaded.identity.kind, plakor::FileIdentity::Kind::kRegular);
    EXPECT_EQ(loaded.identity.ino, first.st_ino);
    // The path names the new file now, so the next look sees a change.
    EXPECT_FALSE(plakor::SameFile(plakor::StatRegistryFile(sys, plakor::CurrentRegistryFile()),
                                  loaded.identity));
}

using Bytes = std::vector<unsigned char>;
using Records = std::vector<TDllInfo>;

std::string PathOf(int i) { return "p/plugin_" + std::to_string(i) + ".so"; }

Records Numbered(int n) {
    Records records;
    for (int i = 0; i < n; ++i) records.push_back(Record(i % 3, PathOf(i), 6001 + i));
    return records;
}

// A load's state: the image, its list and marks, and the list's pairs.
struct Loaded {
    Bytes image;
    Records list;
    plakor::ImageMarks marks;
    plakor::KindPathIndex pairs;
    std::vector<plakor::RecordVerdict> verdicts;
};

std::size_t CountOf(const Bytes& image) {
    return (image.size() - plakor::kHeaderSize) / plakor::kRecordSize;
}

// What a whole load of image gives, with held records held.
Loaded WholeLoad(const Bytes& image, const Records* held) {
    Loaded loaded;
    loaded.image = image;
    plakor::DecodedImage decoded = plakor::DecodeImage(image.data(), image.size(), CipherKeys());
    loaded.verdicts = plakor::JudgeRecords(plakor::PosixSysCalls(), decoded.records, held);
    for (std::size_t i = 0; i < decoded.records.size(); ++i)
        if (loaded.verdicts[i] == plakor::RecordVerdict::kOk)
            loaded.list.push_back(decoded.records[i].info);
    loaded.marks = plakor::MarkImage(image.data() + plakor::kHeaderSize, decoded.records.size(),
                                     loaded.verdicts);
    loaded.pairs.Rebuild(loaded.list.data(), loaded.list.size());
    return loaded;
}

// The reload of image read from a file a block at a time, for several
// block sizes: what the reload of the file read whole gives.
void CheckReloadInBlocks(const plakor::PreviousLoad& previous, const Bytes& image) {
    const char* path = "data/blocks.dat";
    plakor_test::WriteBytes(path, image);
    plakor::SysCalls& sys = plakor::PosixSysCalls();
    const plakor::LoadedRegistry whole =
        plakor::LoadRegistryAgainst(sys, CipherKeys(), previous, plakor::PathAt{AT_FDCWD, path});
    const int fd = open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, plakor::kReloadBlockRecords}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        std::optional<plakor::LoadedRegistry> blocks =
            plakor::ReloadInBlocks(sys, fd, CipherKeys(), previous, block);
        ASSERT_TRUE(blocks.has_value());
        EXPECT_EQ(blocks->status, plakor::LoadStatus::kLoaded);
        EXPECT_EQ(blocks->whole, whole.whole);
        EXPECT_EQ(blocks->damaged, whole.damaged);
        EXPECT_EQ(blocks->marks, whole.marks);
        EXPECT_EQ(blocks->decoded, whole.decoded);
        EXPECT_EQ(blocks->ids_ascending, whole.ids_ascending);
        EXPECT_EQ(blocks->splice.first, whole.splice.first);
        EXPECT_EQ(blocks->splice.removed, whole.splice.removed);
        EXPECT_EQ(blocks->splice.inserted, whole.splice.inserted);
        EXPECT_EQ(blocks->splice.exact, whole.splice.exact);
        ASSERT_EQ(blocks->records.size(), whole.records.size());
        for (std::size_t i = 0; i < whole.records.size(); ++i)
            EXPECT_TRUE(plakor_test::SameRecord(blocks->records[i], whole.records[i])) << i;
    }
    close(fd);
    std::remove(path);
}

// The reload of image against last, checked against the whole load.
Loaded CheckedReload(const Loaded& last, const Bytes& image, std::size_t* decoded) {
    // The last list's order is given to the reload, which then tells the
    // new list's.
    auto ascending = [](const Records& list) {
        return std::adjacent_find(
                   list.begin(), list.end(),
                   [](const TDllInfo& a, const TDllInfo& b) { return b.id <= a.id; }) == list.end();
    };
    plakor::PreviousLoad previous{&last.marks, &last.list, &last.pairs, ascending(last.list)};
    plakor::ReloadedImage reloaded = plakor::ReloadImage(
        plakor::PosixSysCalls(), image.data() + plakor::kHeaderSize, CountOf(image), CipherKeys(),
        previous);
    Loaded whole = WholeLoad(image, &last.list);
    if (reloaded.ids_ascending.has_value())
        EXPECT_EQ(*reloaded.ids_ascending, ascending(whole.list));
    else
        EXPECT_FALSE(ascending(last.list));
    EXPECT_EQ(reloaded.verdicts, whole.verdicts);
    EXPECT_EQ(reloaded.marks, whole.marks);
    EXPECT_EQ(reloaded.records.size(), whole.list.size());
    for (std::size_t i = 0; i < std::min(reloaded.records.size(), whole.list.size()); ++i)
        EXPECT_TRUE(plakor_test::SameRecord(reloaded.records[i], whole.list[i])) << "record " << i;
    // The splice, applied to the last list, gives the new one.
    if (reloaded.splice.exact) {
        Records spliced(last.list.begin(), last.list.begin() + reloaded.splice.first);
        spliced.insert(spliced.end(), reloaded.records.begin() + reloaded.splice.first,
                       reloaded.records.begin() + reloaded.splice.first + reloaded.splice.inserted);
        spliced.insert(spliced.end(),
                       last.list.begin() + reloaded.splice.first + reloaded.splice.removed,
                       last.list.end());
        EXPECT_EQ(spliced.size(), reloaded.records.size());
        for (std::size_t i = 0; i < std::min(spliced.size(), reloaded.records.size()); ++i)
            EXPECT_TRUE(plakor_test::SameRecord(spliced[i], reloaded.records[i]))
                << "spliced " << i;
    }
    CheckReloadInBlocks(previous, image);
    *decoded = reloaded.decoded;
    return whole;
}

Bytes Image(const Records& records) { return plakor::EncodeImage(records, CipherKeys()); }

void Damage(Bytes* image, std::size_t record, std::size_t offset, unsigned char value) {
    (*image)[plakor::kHeaderSize + plakor::kRecordSize * record + offset] = value;
}

struct ReloadCase {
    const char* name;
    Records base;
    std::function<Bytes(const Records&)> change;  // the next image, from base
    std::function<void()> between;                // file changes before the reload
    std::size_t most_decoded;                     // at most this many decoded afresh
};

// A reload takes a record as unchanged when its fingerprint is that of a
// record loaded before: any one bit of the 80 bytes flipped, or any one
// byte set to a value a path half may hold, must change it.
TEST(ReloadImage, FingerprintSeesEveryByte) {
    const std::vector<unsigned char> image = plakor::EncodeImage(
        {Record(1, "plugins/vision_plugin_00042.so", 6001), Record(2, "", 6002)}, CipherKeys());
    for (int r = 0; r < 2; ++r) {
        unsigned char record[plakor::kRecordSize];
        std::memcpy(record, image.data() + plakor::kHeaderSize + plakor::kRecordSize * r,
                    sizeof record);
        std::vector<std::uint64_t> seen{plakor::RecordFingerprint(record)};
        for (std::size_t at = 0; at < sizeof record; ++at) {
            const unsigned char original = record[at];
            std::vector<unsigned char> values{'\0', '0', '9', 'a', 'f'};
            for (int bit = 0; bit < 8; ++bit)
                values.push_back(static_cast<unsigned char>(original ^ (1u << bit)));
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            for (unsigned char value : values) {
                if (value == original) continue;
                record[at] = value;
                seen.push_back(plakor::RecordFingerprint(record));
            }
            record[at] = original;
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << r;
    }
}

// Each change of the file, reloaded against the last load and then once
// more with the next change undone: the same verdicts, records and marks
// as a whole load holding the last list, and only what changed decoded.
TEST(ReloadImage, AgreesWithTheWholeLoad) {
    ScratchDir dir;
    const Records forty = Numbered(40);
    Records with_repeats = forty;
    with_repeats[20] = Record(2, PathOf(3), 6021);  // pair of record 3
    with_repeats[30].id = 6005;                      // identifier of record 4
    const ReloadCase cases[] = {
        {"nothing changed", forty, [](const Records& r) { return Image(r); }, nullptr, 0},
        {"one record changed", forty,
         [](Records r) {
             r[17] = Record(1, "p/other.so", r[17].id);
             return Image(r);
         },
         nullptr, 1},
        {"one added at the end", forty,
         [](Records r) {
             r.push_back(Record(0, "p/other.so", 6100));
             return Image(r);
         },
         nullptr, 1},
        {"one added in the middle", forty,
         [](Records r) {
             r.insert(r.begin() + 9, Record(0, "p/other.so", 6100));
             return Image(r);
         },
         nullptr, 1},
        {"one deleted", forty,
         [](Records r) {
             r.erase(r.begin() + 25);
             return Image(r);
         },
         nullptr, 0},
        {"the first and the last deleted", forty,
         [](Records r) {
             r.erase(r.begin());
             r.pop_back();
             return Image(r);
         },
         nullptr, 0},
        {"many changed", forty,
         [](Records r) {
             for (std::size_t i = 0; i < r.size(); i += 3)
                 r[i] = Record(2, PathOf(100 + int(i)), r[i].id);
             return Image(r);
         },
         nullptr, 14},
        {"two apart changed", forty,
         [](Records r) {
             r[2].type = 2;
             r[37].type = 0;
             return Image(r);
         },
         nullptr, 2},
        {"reordered", forty,
         [](Records r) {
             std::reverse(r.begin(), r.end());
             return Image(r);
         },
         nullptr, 0},
        {"a record moved to the end", forty,
         [](Records r) {
             TDllInfo m = r[5];
             r.erase(r.begin() + 5);
             r.push_back(m);
             return Image(r);
         },
         nullptr, 0},
        {"a record damaged", forty,
         [](const Records& r) {
             Bytes b = Image(r);
             Damage(&b, 12, 0, 'Z');
             return b;
         },
         nullptr, 1},
        {"a kind out of range", forty,
         [](const Records& r) {
             Bytes b = Image(r);
             Damage(&b, 33, 73, 0x5A);
             return b;
         },
         nullptr, 1},
        {"an identifier repeated earlier", forty,
         [](Records r) {
             r.insert(r.begin() + 2, Record(1, "p/other.so", r[30].id));
             return Image(r);
         },
         nullptr, 1},
        {"a pair repeated earlier", forty,
         [](Records r) {
             r.insert(r.begin() + 2, Record(r[30].type, r[30].filepath, 6100));
             return Image(r);
         },
         nullptr, 1},
        {"a record repeated later", forty,
         [](Records r) {
             r.push_back(r[7]);
             return Image(r);
         },
         nullptr, 1},
        // Read in blocks, the new last record stands where it stood, and
        // is read again to be decoded.
        {"the last record repeated after it", forty,
         [](Records r) {
             r.push_back(r.back());
             return Image(r);
         },
         nullptr, 1},
        {"an identifier and a pair of later records both taken", forty,
         [](Records r) {
             r.insert(r.begin() + 1, Record(r[20].type, r[20].filepath, r[10].id));
             return Image(r);
         },
         nullptr, 1},
        {"repeats come and go", with_repeats,
         [](Records r) {
             r.erase(r.begin() + 3, r.begin() + 5);
             r[25].type = 1;
             return Image(r);
         },
         nullptr, 4},
        {"a plug-in file gone, another record changed", forty,
         [](Records r) {
             r[1] = Record(0, "p/other.so", r[1].id);
             return Image(r);
         },
         [] { std::remove(PathOf(30).c_str()); }, 1},
        {"a plug-in file gone with its record changed", forty,
         [](Records r) {
             r[30].type = 0;
             return Image(r);
         },
         [] { std::remove(PathOf(30).c_str()); }, 1},
        {"empty", forty, [](const Records&) { return Image({}); }, nullptr, 0},
    };
    for (const ReloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const TDllInfo& r : c.base) Touch(r.filepath);
        Touch("p/other.so");
        for (int i = 100; i < 140; ++i) Touch(PathOf(i));
        const Loaded first = WholeLoad(Image(c.base), nullptr);
        if (c.between) c.between();
        const Bytes next = c.change(c.base);
        std::size_t decoded = 0;
        const Loaded second = CheckedReload(first, next, &decoded);
        EXPECT_LE(decoded, c.most_decoded);
        // Back again, from the marks the reload left.
        CheckedReload(second, first.image, &decoded);
    }
}

// When most records changed, keeping them aside costs more than reading
// the file whole, which the reload in blocks leaves to its caller; a
// header that is not valid is left to the whole read too.
TEST(ReloadInBlocks, GivesWayToTheWholeReadWhenMostRecordsChanged) {
    ScratchDir dir;
    const Records before = Numbered(400);
    for (const TDllInfo& r : before) Touch(r.filepath);
    const Loaded first = WholeLoad(Image(before), nullptr);
    const plakor::PreviousLoad previous{&first.marks, &first.list, &first.pairs, true};
    Records after = before;
    for (std::size_t i = 0; i < after.size(); i += 2) after[i].type = (after[i].type + 1) % 3;
    Bytes damaged_header = Image(before);
    damaged_header[0] ^= 1;
    for (const Bytes& image : {Image(after), damaged_header}) {
        plakor_test::WriteBytes("data/next.dat", image);
        const int fd = open("data/next.dat", O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(plakor::ReloadInBlocks(plakor::PosixSysCalls(), fd, CipherKeys(), previous)
                         .has_value());
        close(fd);
    }
}

// Records the last load dropped are judged again: a plug-in file that is
// back loads its record, as a whole load finds.
TEST(ReloadImage, DroppedRecordsAreJudgedAgain) {
    ScratchDir dir;
    const Records records = Numbered(10);
    for (const TDllInfo& r : records) Touch(r.filepath);
    std::remove(PathOf(4).c_str());
    const Loaded first = WholeLoad(Image(records), nullptr);
    ASSERT_EQ(first.list.size(), 9u);
    Touch(PathOf(4));
    std::size_t decoded = 0;
    const Loaded second = CheckedReload(first, Image(records), &decoded);
    EXPECT_EQ(second.list.size(), 10u);
    EXPECT_EQ(decoded, 1u);
}

std::string Listing(CManage& registry) {
    std::string text;
    plakor::Command(registry, "dir", &text);
    return text;
}

// Two registries on one directory, as two processes are, change it in
// turn at random, and now and then a file with repeats or damage is
// written by hand: after each step both list what a fresh load lists
// (unless the file is damaged, when each keeps the list it had).
TEST(Reload, RegistriesOnOneDirectoryAgreeWithAFreshLoad) {
    ScratchDir dir;
    const std::uint32_t seed = plakor_test::TestSeed();
    SCOPED_TRACE(plakor_test::SeedNote(seed));
    std::mt19937 random(seed);
    auto below = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int i = 0; i < 60; ++i) Touch(PathOf(i));
    CManage a;
    CManage b;
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE(step);
        CManage& changer = below(2) ? a : b;
        TDllInfo info = Record(below(3), PathOf(below(60)), 6001 + below(40));
        switch (below(8)) {
            case 0:
            case 1:
                changer.AddDllInfo(&info);
                break;
            case 2:
            case 3:
                changer.UpdateDllInfo(&info);
                break;
            case 4:
            case 5:
                changer.DelDllInfo(info.id);
                break;
            case 6: {  // a file from elsewhere, with repeats
                Records records;
                for (int n = below(30); n > 0; --n)
                    records.push_back(Record(below(3), PathOf(below(60)), 6001 + below(40)));
                plakor_test::WriteBytes("data/next.dat", Image(records));
                ASSERT_EQ(std::rename("data/next.dat", plakor::kDataFile), 0);
                plakor_test::AnnounceChangeByHand();
                break;
            }
            default: {  // a record damaged or a plug-in file gone
                Bytes bytes = plakor_test::ReadBytes(plakor::kDataFile);
                if (bytes.size() < plakor::kHeaderSize) bytes = Image({});
                if (CountOf(bytes) > 0 && below(2))
                    Damage(&bytes,
                           static_cast<std::size_t>(below(static_cast<int>(CountOf(bytes)))),
                           static_cast<std::size_t>(below(80)),
                           static_cast<unsigned char>(below(256)));
                else
                    std::remove(PathOf(below(60)).c_str());
                plakor_test::WriteBytes("data/next.dat", bytes);
                ASSERT_EQ(std::rename("data/next.dat", plakor::kDataFile), 0);
                plakor_test::AnnounceChangeByHand();
                if (below(4) == 0) Touch(PathOf(below(60)));
                break;
            }
        }
        // A fresh load holds nothing: files gone since are missed by it
        // but not by a registry that held their records, so compare with
        // the files all there.
        for (int i = 0; i < 60; ++i) Touch(PathOf(i));
        if (plakor::LoadRegistry(plakor::PosixSysCalls(), CipherKeys()).damaged) continue;
        CManage fresh;
        const std::string expected = Listing(fresh);
        ASSERT_EQ(Listing(a), expected);
        ASSERT_EQ(Listing(b), expected);
    }
}

// The file rewritten in place, as an editor or a copy over it does: the
// same inode, other records, the same size.  No change of the library
// made a shared page here, so every read looks at the file: the next read
// returns the new records.
TEST(Reload, FileRewrittenInPlaceIsReadAgain) {
    ScratchDir dir;
    WriteRegistry(plakor::kDataFile, {Record(0, "a.so", 6001), Record(1, "b.so", 6002)});
    // Dated long ago, so that the rewrite's time differs from it even
    // within one tick of the file system's clock.
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, plakor::kDataFile, long_ago, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(plakor::kDataFile, &before), 0);
    CManage registry;
    ASSERT_EQ(registry.GetDllInfo(6001, nullptr), PLAKOR_OK);

    const Records rewritten = {Record(2, "c.so", 6003), Record(0, "d.so", 6004)};
    for (const TDllInfo& r : rewritten) Touch(r.filepath);
    const Bytes image = Image(rewritten);
    const int fd = open(plakor::kDataFile, O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, image.data(), image.size(), 0), static_cast<ssize_t>(image.size()));
    close(fd);
    struct stat after;
    ASSERT_EQ(stat(plakor::kDataFile, &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);

    EXPECT_EQ(registry.GetDllInfo(6001, nullptr), ERR_NOT_FOUND);
    CManage fresh;
    EXPECT_EQ(Listing(registry), Listing(fresh));
    TDllInfo out;
    ASSERT_EQ(registry.GetDllInfo(6004, &out), PLAKOR_OK);
    EXPECT_TRUE(plakor_test::SameRecord(out, rewritten[1]));
}

}  // namespace
