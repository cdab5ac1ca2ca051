// plakor-console --export, --import and --dry-run: the registry as text
// and back, every bad line reported, nothing changed unless all is well.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "console/console_process.h"
#include "console/registry_files.h"
#include "export_format.h"
#include "plakor.h"
#include "test_util.h"

namespace {

using console_test::Outcome;
using console_test::RunConsole;
using console_test::WriteRegistry;
using plakor_test::Exists;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using Bytes = std::vector<unsigned char>;

constexpr const char* kFile = "data/plakor.dat";
const std::string kHeader = "# plakor registry export 1\n";

// Creates the plug-in files the records name, because import refuses a path that does not exist,
// and hands the records back so that the call can be nested in WriteRegistry.
std::vector<TDllInfo> Touched(const std::vector<TDllInfo>& records, const std::string& dir = ".") {
    for (const TDllInfo& r : records) Touch(dir + "/" + r.filepath);
    return records;
}

// Paths an editor or a shell would trip on, identifiers out of order and
// at both ends of the range.
const std::vector<TDllInfo>& Awkward() {
    // The backslash in the third path is literal: the path holds the four characters \x41, which
    // must not come back as A. The byte \xff is not valid UTF-8, so paths are tested as bytes, not
    // as text.
    static const std::vector<TDllInfo> records = {
        Record(DLL_TYPE_ROBOT, "r/arm.so", 60000), Record(DLL_TYPE_VISION, "# not a comment", 6000),
        Record(DLL_TYPE_MOTOR, " two  blanks \\x41.so", 6002),
        Record(DLL_TYPE_VISION, "caf\xc3\xa9/\xff.so", 6001)};
    return records;
}

// Records keep their order and are not sorted by identifier. Only bytes that need it are escaped:
// the literal \x41 becomes \x5cx41, while blanks and # stay, since a line that starts with an
// identifier is no comment.
const std::string kAwkwardText = kHeader +
                                 "60000\trobot\tr/arm.so\n"
                                 "6000\tvision\t# not a comment\n"
                                 "6002\tmotor\t two  blanks \\x5cx41.so\n"
                                 "6001\tvision\tcaf\\xc3\\xa9/\\xff.so\n";

TEST(ConsoleExport, ImportIntoAnEmptyDirectoryListsAsTheOriginal) {
    ScratchDir dir;
    WriteRegistry(Touched(Awkward()));
    Outcome exported = RunConsole({"--export"}, "");
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");
    EXPECT_EQ(exported.out, kAwkwardText);
    const Bytes original = ReadBytes(kFile);

    ASSERT_EQ(mkdir("copy", 0755), 0);
    // With -C the console works inside copy, so the plug-in files must exist there as well.
    Touched(Awkward(), "copy");
    Outcome imported = RunConsole({"-C", "copy", "--import", "-"}, exported.out);
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "imported 4 records: 4 added, 0 changed, 0 removed\n");
    EXPECT_EQ(RunConsole({"-C", "copy", "-c", "dir"}, "").out, RunConsole({"-c", "dir"}, "").out);
    EXPECT_EQ(RunConsole({"-C", "copy", "--export"}, "").out, exported.out) << "byte for byte";
    // The binary file matches too, so going to text and back loses nothing, order included.
    EXPECT_EQ(ReadBytes("copy/data/plakor.dat"), original);
}

TEST(ConsoleExport, EmptyRegistryIsTheHeaderAlone) {
    ScratchDir dir(false);
    Outcome run = RunConsole({"--export"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kHeader);
    // Exporting only reads: it must not create data/ where there is none.
    EXPECT_FALSE(Exists("data"));
}

// What loads, a warning on standard error as at start-up, and the file
// left as it is; an import of it then keeps the file aside.
TEST(ConsoleExport, PartlyLoadedFileExportsWhatLoads) {
    ScratchDir dir;
    std::vector<TDllInfo> records = Touched({Record(0, "a.so", 6001), Record(1, "b.so", 6003)});
    // Put in after Touched ran, so gone.so has no file and is the one record of three that fails
    // to load. Being in the middle, it shows that loading goes on to 6003.
    records.insert(records.begin() + 1, Record(2, "gone.so", 6002));
    WriteRegistry(records);
    const Bytes before = ReadBytes(kFile);
    Outcome run = RunConsole({"--export"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kHeader + "6001\tvision\ta.so\n6003\tmotor\tb.so\n");
    EXPECT_EQ(run.err, "plakor-console: 2 of 3 records loaded; see plakor-console --check\n");
    EXPECT_EQ(ReadBytes(kFile), before);

    // This import replaces a file holding a record that the export left out. The old bytes must
    // survive under a name starting with plakor.dat.kept-, in exactly one file, equal to what was
    // there before.
    ASSERT_EQ(RunConsole({"--import", "-"}, run.out).status, 0);
    std::vector<std::string> kept;
    for (const std::string& name : plakor_test::ListDir("data"))
        if (name.rfind("plakor.dat.kept-", 0) == 0) kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadBytes("data/" + kept[0]), before);
}

TEST(ConsoleImport, EveryBadLineIsReportedAndNothingChanges) {
    ScratchDir dir;
    WriteRegistry(Touched({Record(0, "kept.so", 6001)}));
    // These exist without being registered, so that the lines below naming them fail for their own
    // reason and not for a missing file.
    Touched({Record(0, "a.so"), Record(0, "b.so")});
    const Bytes before = ReadBytes(kFile);
    const std::string text = kHeader +
                             "6001\tvision\ta.so\n"
                             "\n"
                             "# a comment\n"
                             "6001\tmotor\tb.so\n"
                             "5999\tmotor\tb.so\n"
                             "60001\tmotor\tb.so\n"
                             "6x\tmotor\tb.so\n"
                             "6005\tcamera\tb.so\n"
                             "6006 motor b.so\n"
                             "6007\tmotor\tgone.so\n"
                             "6008\tvision\ta.so\n"
                             "6009\tmotor\ta\\q.so\n"
                             "6010\tmotor\ta\\x1b.so\n"
                             "6011\tmotor\t\n"
                             "6012\tmotor\t0123456789012345678901234567890x\n"
                             "6013\trobot\tb.so\r\n";
    plakor_test::WriteBytes("backup.txt", Bytes(text.begin(), text.end()));
    Outcome run = RunConsole({"--import", "backup.txt"}, "");
    const std::string at = "plakor-console:backup.txt:";
    EXPECT_EQ(run.err,
              at + "5: identifier 6001 is also on line 2\n" +
              at + "6: identifier '5999' is not a number from 6000 to 60000\n" +
              at + "7: identifier '60001' is not a number from 6000 to 60000\n" +
              at + "8: identifier '6x' is not a number from 6000 to 60000\n" +
              at + "9: kind 'camera' is not vision, motor or robot\n" +
              at + "10: expected IDENTIFIER, KIND and PATH separated by tabs\n" +
              at + "11: plug-in file gone.so does not exist\n" +
              at + "12: vision a.so is also on line 2\n" +
              at + "13: the path has a backslash that is not \\xHH (write a backslash as \\x5c)\n" +
              at + "14: the path holds a control byte\n" +
              at + "15: the path is empty\n" +
              at + "16: the path is longer than 31 characters\n" +
              "plakor-console: backup.txt: 12 bad lines: nothing imported\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadBytes(kFile), before);
}

TEST(ConsoleImport, FirstLineMustNameTheFormat) {
    ScratchDir dir;
    struct Case {
        std::string text;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"", "the text is empty: the first line must be '# plakor registry export 1'"},
        {"6001\tvision\ta.so\n",
         "not a registry export: the first line must be '# plakor registry export 1'"},
        {"# plakor registry export 2\n", "format version '2' is not one this console reads (1)"},
    };
    for (const Case& c : cases) {
        Outcome run = RunConsole({"--import", "-"}, c.text);
        EXPECT_EQ(run.err, "plakor-console:<stdin>:1: " + c.problem +
                               "\nplakor-console: <stdin>: 1 bad line: nothing imported\n");
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_FALSE(Exists("data/plakor.dat"));
}

TEST(ConsoleImport, DryRunSaysWhatWouldChangeAndTheImportDoesIt) {
    ScratchDir dir;
    WriteRegistry(Touched({Record(0, "a.so", 6001), Record(1, "b.so", 6002),
                           Record(2, "c.so", 6003)}));
    Touched({Record(0, "a2.so"), Record(1, "d.so")});
    const Bytes before = ReadBytes(kFile);
    // The registry has 6001, 6002, 6003; the text has 6003, 6001, 6004. Matched by identifier,
    // 6004 is added, 6001 changes its path, 6002 goes, and 6003 is the same but now precedes 6001,
    // hence the reorder line, which none of the counts includes.
    const std::string text = kHeader +
                             "6003\trobot\tc.so\n"
                             "6001\tvision\ta2.so\n"
                             "6004\tmotor\td.so\n";
    Outcome dry = RunConsole({"--import=-", "--dry-run"}, text);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out,
              "add 6004 motor d.so\n"
              "change 6001 vision a2.so (was vision a.so)\n"
              "remove 6002 motor b.so\n"
              "reorder the records\n"
              "dry run: 1 to add, 1 to change, 1 to remove; nothing changed\n");
    EXPECT_EQ(ReadBytes(kFile), before);

    Outcome run = RunConsole({"--import", "-"}, text);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 3 records: 1 added, 1 changed, 1 removed\n");
    EXPECT_EQ(RunConsole({"--export"}, "").out, text);
    // The registry now equals the text, so a repeat finds nothing to do and prints no reorder
    // line.
    EXPECT_EQ(RunConsole({"--import", "-", "--dry-run"}, text).out,
              "dry run: 0 to add, 0 to change, 0 to remove; nothing changed\n");
}

TEST(ConsoleImport, UnreadableFileAndDataThatIsNoDirectoryChangeNothing) {
    ScratchDir dir(false);
    Outcome run = RunConsole({"--import", "missing.txt"}, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "plakor-console: missing.txt: " + std::string(std::strerror(ENOENT)) + "\n");
    // A plain file where the directory belongs. The header alone is a valid text of no records, so
    // only data can make this import fail.
    Touch("data");
    run = RunConsole({"--import", "-"}, kHeader);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "plakor-console: data is not a directory: nothing imported\n");
}

TEST(ConsoleImport, OptionMistakes) {
    ScratchDir dir;
    // A dry run without an import, an import without its argument, and options that clash or
    // repeat. Status 2 sets usage mistakes apart from the 1 of an import that failed.
    const std::vector<std::vector<std::string>> mistakes = {
        {"--dry-run"},
        {"--export", "-c", "dir"},
        {"--import", "a", "-f", "b"},
        {"--import", "a", "--import", "b"},
        {"--export", "--import", "a"},
        {"--check", "--export"},
        {"--import"},
    };
    for (const auto& args : mistakes) {
        Outcome run = RunConsole(args, "");
        EXPECT_EQ(run.status, 2) << args[0] << " " << args.size();
        EXPECT_NE(run.err.find("Try 'plakor-console --help'"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(Exists(kFile));
}

// Every byte a path may hold reads back as it was written, and no byte
// outside printable ASCII is written as it is.
TEST(ExportFormat, EveryPathByteRoundTrips) {
    // Starts at 1 because a 0 byte would end the path.
    for (int c = 1; c < 256; ++c) {
        const char path[] = {'a', static_cast<char>(c), 'b', '\0'};
        const TDllInfo record = Record(DLL_TYPE_MOTOR, path, 6001);
        std::string line = console::FormatRecordLine(record);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        // The unsigned type matters: as a signed char, byte 0xff would compare as -1.
        for (unsigned char byte : line.substr(line.rfind('\t') + 1))
            EXPECT_TRUE(byte >= 0x20 && byte <= 0x7e) << c;
        TDllInfo back;
        std::string problem;
        // Control bytes are escaped on writing yet refused on reading: 1 to 31 and 127, 32 values,
        // must come out as kBad, and the other 223 must match the record.
        const bool control = c < 0x20 || c == 0x7f;
        ASSERT_EQ(console::ParseRecordLine(line, &back, &problem),
                  control ? console::LineKind::kBad : console::LineKind::kRecord)
            << c << ": " << problem;
        if (!control) {
            EXPECT_TRUE(plakor_test::SameRecord(back, record)) << c;
        }
    }
}

}  // namespace
