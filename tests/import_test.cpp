// Restoring a registry: plakor_import makes the list exactly the records
// given, all or nothing, and plakor_export reads them back in order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plakor.h"
#include "decisions.h"
#include "registry_file.h"
#include "test_util.h"

namespace {

using plakor_test::LibraryTest;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::SameRecord;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using Records = std::vector<TDllInfo>;

// Asks twice: a null buffer of capacity zero only learns the count, then a buffer of exactly that
// size takes the records. The closing check holds because nothing changes the registry between the
// two calls.
Records Exported() {
    size_t count = 0;
    EXPECT_EQ(plakor_export(nullptr, 0, &count), 0);
    Records records(count);
    EXPECT_EQ(plakor_export(records.data(), records.size(), &count), 0);
    EXPECT_EQ(count, records.size());
    return records;
}

::testing::AssertionResult SameRecords(const Records& a, const Records& b) {
    // Sizes are compared first, so the loop below may index b by the positions of a.
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " records, not " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameRecord(a[i], b[i]))
            return ::testing::AssertionFailure()
                   << "record " << i << ": " << a[i].id << " " << a[i].filepath << ", not "
                   << b[i].id << " " << b[i].filepath;
    return ::testing::AssertionSuccess();
}

// An import refuses a record whose file is missing, so the files have to be there before the
// records are handed over. The same records come back, so the call can initialise a constant.
Records Touched(const Records& records) {
    for (const TDllInfo& r : records) Touch(r.filepath);
    return records;
}

// Identifiers out of order and at both ends of the file's range, kept as
// given, in the order given.
const Records& Backup() {
    // 60000 and 6000 are the two ends an import accepts; 5999 and 60001 are refused further down.
    // The path r/arm.so stands under two kinds, which is allowed because only the pair of kind and
    // path must be unique.
    static const Records records = {
        Record(DLL_TYPE_ROBOT, "r/arm.so", 60000), Record(DLL_TYPE_VISION, "v/cam.so", 6000),
        Record(DLL_TYPE_MOTOR, "m/\xc3\xa9 x\\.so", 6002),
        Record(DLL_TYPE_VISION, "r/arm.so", 7000)};
    return records;
}

TEST_F(LibraryTest, ImportKeepsIdentifiersAndOrderAndSurvivesARestart) {
    Add(DLL_TYPE_MOTOR, "old/one.so");
    Add(DLL_TYPE_MOTOR, "old/two.so");
    const Records backup = Touched(Backup());
    // A value no outcome here produces, so the check below proves that the call wrote it: on
    // success it becomes the number of records, 4.
    size_t bad = 99;
    ASSERT_EQ(plakor_import(backup.data(), backup.size(), &bad), 0);
    EXPECT_EQ(bad, backup.size());
    EXPECT_TRUE(SameRecords(Exported(), backup));
    // 6001 went to old/one.so and is not in the backup, so only a leftover record could answer to
    // it. 6002 would prove nothing, as the backup uses it again.
    EXPECT_EQ(Run("dir 6001"), "invalid param.\n") << "the old records are gone";
    Restart();
    EXPECT_TRUE(SameRecords(Exported(), backup));
    // New identifiers follow the imported ones: past 60000, the smallest free.
    EXPECT_EQ(Add(DLL_TYPE_ROBOT, "new.so"), 6001);
    // 6002 belongs to an imported record and is skipped.
    EXPECT_EQ(Add(DLL_TYPE_ROBOT, "newer.so"), 6003);
}

TEST_F(LibraryTest, ImportOfNothingEmptiesTheRegistry) {
    Add(DLL_TYPE_VISION, "a.so");
    // A null list is accepted with a count of zero, though not with a count of 1.
    EXPECT_EQ(plakor_import(nullptr, 0, nullptr), 0);
    EXPECT_TRUE(Exported().empty());
    Restart();
    EXPECT_TRUE(Exported().empty());
    // With no records left, numbering starts at 6001 again and the pair of kind and path is free
    // once more.
    EXPECT_EQ(Add(DLL_TYPE_VISION, "a.so"), 6001);
}

TEST_F(LibraryTest, ExportBoundsItsCopyByTheCapacity) {
    Add(DLL_TYPE_VISION, "a.so");
    Add(DLL_TYPE_ROBOT, "b.so");
    Add(DLL_TYPE_VISION, "c.so");
    TDllInfo buf[3];
    // Every byte gets a known pattern, so a third record left unwritten still shows 0x5a5a5a5a as
    // its identifier.
    std::memset(buf, 0x5a, sizeof buf);
    size_t count = 0;
    // Room for 2 of 3 records is no error: the first two are copied and count reports 3, so a
    // caller sees the shortfall by comparing count with its capacity.
    ASSERT_EQ(plakor_export(buf, 2, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(buf[0].filepath, "a.so");
    EXPECT_STREQ(buf[1].filepath, "b.so") << "registry order, not kind by kind";
    EXPECT_EQ(buf[2].id, 0x5a5a5a5a) << "written past the capacity";
    EXPECT_EQ(plakor_export(buf, 3, nullptr), ERR_INVALID_PARAM);
    EXPECT_EQ(plakor_export(nullptr, 1, &count), ERR_INVALID_PARAM);
}

// One import to refuse, with the code it must return and the zero-based position it must report.
struct BadImport {
    const char* name;
    Records records;
    int code;
    size_t bad;
};

TEST_F(LibraryTest, RefusedImportChangesNothingAndNamesTheFirstBadRecord) {
    Touch("a.so");
    Touch("b.so");
    TDllInfo unterminated = Record(DLL_TYPE_VISION, "a.so", 6001);
    // Overwrites the terminator along with the rest, leaving a path that can only be read by the
    // size of its array.
    std::memset(unterminated.filepath, 'x', sizeof unterminated.filepath);
    // Only a.so and b.so exist here. For a repeated identifier or pair the later record is the bad
    // one: 6001 at 0 and again at 2 reports 2. In the last case record 0 lacks its file and record
    // 1 has a bad kind, and 0 is reported, so faults are ranked by position and not by check.
    const std::vector<BadImport> cases = {
        {"kind", {Record(0, "a.so", 6001), Record(3, "b.so", 6002)}, ERR_INVALID_PARAM, 1},
        {"control byte", {Record(0, "a\x1b.so", 6001)}, ERR_INVALID_PARAM, 0},
        {"unterminated path", {Record(0, "b.so", 6002), unterminated}, ERR_INVALID_PARAM, 1},
        {"empty path", {Record(0, "", 6001)}, ERR_FILE_NOT_EXIST, 0},
        {"identifier below", {Record(0, "a.so", 5999)}, ERR_INVALID_PARAM, 0},
        {"identifier above", {Record(0, "a.so", 60001)}, ERR_INVALID_PARAM, 0},
        {"identifier twice",
         {Record(0, "a.so", 6001), Record(1, "b.so", 6002), Record(2, "b.so", 6001)},
         ERR_INVALID_PARAM, 2},
        {"kind and path twice", {Record(1, "a.so", 6001), Record(1, "a.so", 6002)},
         ERR_ALREADY_EXISTS, 1},
        {"missing file", {Record(0, "a.so", 6001), Record(0, "gone.so", 6002)},
         ERR_FILE_NOT_EXIST, 1},
        // The first fault wins, whatever its kind.
        {"first of several", {Record(0, "gone.so", 6001), Record(7, "a.so", 6001)},
         ERR_FILE_NOT_EXIST, 0},
    };
    // Gives the registry something to lose, both in memory and on disk, before the refused imports
    // run.
    Add(DLL_TYPE_ROBOT, "kept.so");
    const std::vector<unsigned char> file = ReadBytes("data/plakor.dat");
    const Records before = Exported();
    for (const BadImport& c : cases) {
        // Set anew for each case, so a position left by the case before cannot pass.
        size_t bad = 99;
        EXPECT_EQ(plakor_import(c.records.data(), c.records.size(), &bad), c.code) << c.name;
        EXPECT_EQ(bad, c.bad) << c.name;
        EXPECT_TRUE(SameRecords(Exported(), before)) << c.name;
        EXPECT_EQ(ReadBytes("data/plakor.dat"), file) << c.name;
    }
    EXPECT_EQ(plakor_import(nullptr, 1, nullptr), ERR_INVALID_PARAM);
}

// The import is a change like any other: a file that did not load whole
// is kept aside before it is replaced.
TEST(Import, KeepsAsideAFileThatDidNotLoadWhole) {
    ScratchDir dir;
    Touch("a.so");
    // gone.so is never created, which is what keeps this file from loading whole. The file must be
    // written before plakor_init, which loads it.
    const Records on_disk = {Record(0, "a.so", 6001), Record(1, "gone.so", 6002)};
    const std::vector<unsigned char> image = plakor::EncodeImage(on_disk, plakor::CipherKeys());
    plakor_test::WriteBytes("data/plakor.dat", image);
    ASSERT_EQ(plakor_init(), 0);
    const Records restored = {Record(0, "a.so", 6001)};
    EXPECT_EQ(plakor_import(restored.data(), restored.size(), nullptr), 0);
    plakor_deinit();
    std::vector<std::string> kept;
    // Only the start of the kept file's name is matched, as the rest is not fixed here.
    for (const std::string& name : plakor_test::ListDir("data"))
        if (name.rfind("plakor.dat.kept-", 0) == 0) kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u);
    // The kept copy must equal the old image byte for byte, including the record that did not
    // load, while plakor.dat holds the restored record alone.
    EXPECT_EQ(ReadBytes("data/" + kept[0]), image);
    EXPECT_EQ(ReadBytes("data/plakor.dat"), plakor::EncodeImage(restored, plakor::CipherKeys()));
}

// An import's edit replaces every record of the base, so that its save
// encodes the whole list and copies nothing from the old file.
TEST(DecideImport, ReplacesTheWholeListAndReportsItsOrder) {
    const Records base_records = {Record(0, "a.so", 6001), Record(1, "b.so", 6002)};
    plakor::SnapshotPtr base = plakor::MakeSnapshot(
        std::make_shared<plakor::RecordList>(base_records), 2, true, plakor::FileIdentity(),
        nullptr, false);
    const Records wanted = {Record(2, "c.so", 6009), Record(0, "a.so", 6003)};
    plakor::Edit edit;
    ASSERT_EQ(plakor::DecideImport(*base, wanted.data(), wanted.size(), &edit), 0);
    EXPECT_EQ(edit.count, 2u);
    EXPECT_FALSE(edit.ids_ascending);
    EXPECT_EQ(edit.splice.first, 0u);
    EXPECT_EQ(edit.splice.removed, 2u);
    EXPECT_EQ(edit.splice.inserted, 2u);
    EXPECT_NE(edit.list, base->list);
    EXPECT_TRUE(SameRecords(Records(edit.list->begin(), edit.list->begin() + edit.count), wanted));
}

}  // namespace
