// plakor-console --export, --import and --dry-run: the registry as text
// and back, every bad line reported, nothing changed unless all is well.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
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

// Relative to the working directory of the ScratchDir in use; with -C copy or -C site the tests
// spell out the longer path.
constexpr const char* kFile = "data/plakor.dat";
// The line each text of the current format starts with. It has to stay above kAwkwardText, which
// is built from it when the program starts, in the order of definition.
const std::string kHeader = "# plakor registry export 2\n";

// The last line of a whole text, with the number of its records: "# end: 1 record" for 1 and "#
// end: 0 records" for 0.
std::string End(int count) {
    return "# end: " + std::to_string(count) + (count == 1 ? " record\n" : " records\n");
}

// Makes the plug-in file of each record under dir and hands the records back, so that a call can
// be wrapped in WriteRegistry. Records given to WriteRegistry without it load as missing.
std::vector<TDllInfo> Touched(const std::vector<TDllInfo>& records, const std::string& dir = ".") {
    for (const TDllInfo& r : records) Touch(dir + "/" + r.filepath);
    return records;
}

// Paths an editor or a shell would trip on, identifiers out of order and
// at both ends of the range.
const std::vector<TDllInfo>& Awkward() {
    // Robot comes first and 60000 before 6000, so an export that sorted by kind or identifier
    // would show. The third path holds a backslash followed by x41 as plain characters.
    static const std::vector<TDllInfo> records = {
        Record(DLL_TYPE_ROBOT, "r/arm.so", 60000), Record(DLL_TYPE_VISION, "# not a comment", 6000),
        Record(DLL_TYPE_MOTOR, " two  blanks \\x41.so", 6002),
        Record(DLL_TYPE_VISION, "caf\xc3\xa9/\xff.so", 6001)};
    return records;
}

// The backslash in the path is written as \x5c. Left as it is, the characters \x41 would read back
// as the letter A. A # inside a path needs no escape, because a comment is told by the start of
// its line, and spaces stay as they are since tabs separate the fields.
const std::string kAwkwardText = kHeader +
                                 "60000\trobot\tr/arm.so\n"
                                 "6000\tvision\t# not a comment\n"
                                 "6002\tmotor\t two  blanks \\x5cx41.so\n"
                                 "6001\tvision\tcaf\\xc3\\xa9/\\xff.so\n" + End(4);

TEST(ConsoleExport, ImportIntoAnEmptyDirectoryListsAsTheOriginal) {
    ScratchDir dir;
    WriteRegistry(Touched(Awkward()));
    Outcome exported = RunConsole({"--export"}, "");
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");
    EXPECT_EQ(exported.out, kAwkwardText);
    const Bytes original = ReadBytes(kFile);

    // Made without data/, so that the import has to make it, which its first output line reports.
    ASSERT_EQ(mkdir("copy", 0755), 0);
    // The import tests plug-in files relative to -C, so the copy needs its own.
    Touched(Awkward(), "copy");
    Outcome imported = RunConsole({"-C", "copy", "--import", "-"}, exported.out);
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "made copy/data/\nimported 4 records: 4 added, 0 changed, 0 removed\n");
    EXPECT_EQ(RunConsole({"-C", "copy", "-c", "dir"}, "").out, RunConsole({"-c", "dir"}, "").out);
    EXPECT_EQ(RunConsole({"-C", "copy", "--export"}, "").out, exported.out) << "byte for byte";
    // Equal bytes, not just equal listings: order, identifiers, kinds and paths all came back, and
    // the same records are encoded to the same file.
    EXPECT_EQ(ReadBytes("copy/data/plakor.dat"), original);
}

TEST(ConsoleExport, EmptyRegistryIsTheHeaderAlone) {
    // Without data/ there is nothing to read: the export is a header and an end line counting 0,
    // and it does not make the directory.
    ScratchDir dir(false);
    Outcome run = RunConsole({"--export"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kHeader + End(0));
    EXPECT_FALSE(Exists("data"));
}

// What loads, a warning on standard error as at start-up, and the file
// left as it is; an import of it then keeps the file aside.
TEST(ConsoleExport, PartlyLoadedFileExportsWhatLoads) {
    ScratchDir dir;
    std::vector<TDllInfo> records = Touched({Record(0, "a.so", 6001), Record(1, "b.so", 6003)});
    // Inserted after Touched has run, so gone.so is never made. Being second of three, it also
    // shows that the records after a dropped one are still exported.
    records.insert(records.begin() + 1, Record(2, "gone.so", 6002));
    WriteRegistry(records);
    const Bytes before = ReadBytes(kFile);
    Outcome run = RunConsole({"--export"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kHeader + "6001\tvision\ta.so\n6003\tmotor\tb.so\n" + End(2));
    // The warning goes to standard error and the status stays 0, so the text on standard output
    // can be piped on as it is.
    EXPECT_EQ(run.err, "plakor-console: 2 of 3 records loaded; see plakor-console --check\n");
    EXPECT_EQ(ReadBytes(kFile), before);

    // The import replaces a file that did not load whole, so the old bytes, with the dropped
    // record, must survive in a kept copy.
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
    // Makes the two plug-in files without registering them, so the lines below that name them fail
    // for their intended reason alone.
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
                             "6013\trobot\tb.so\r\n" + End(14);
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
              at + "11: plug-in file 'gone.so' does not exist\n" +
              at + "12: vision 'a.so' is also on line 2\n" +
              at + "13: the path has a backslash that is not \\xHH (write a backslash as \\x5c)\n" +
              at + "14: the path holds a control byte\n" +
              at + "15: the path is empty\n" +
              at + "16: the path is longer than 31 characters\n" +
              "plakor-console: backup.txt: 12 bad lines: nothing imported\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadBytes(kFile), before);
}

// A text whose only fault is plug-in files that are missing: where the
// import itself tests the files (data/ there), where the console tests
// them before it makes data/, and in a dry run, every missing one is
// reported with its line, and nothing changes.
TEST(ConsoleImport, EveryMissingPlugInFileIsReportedWhoeverTestsThem) {
    // The two flags choose which part of the console finds the missing files; the expected
    // messages do not depend on them.
    struct Case {
        const char* name;
        bool data_dir;
        bool dry_run;
    };
    const Case cases[] = {
        {"data/ there", true, false},
        {"no data/", false, false},
        {"dry run", true, true},
    };
    const std::string text = kHeader +
                             "6001\tvision\ta.so\n"
                             "6002\tmotor\tgone.so\n"
                             "6003\trobot\talso gone.so\n" + End(3);
    const std::string at = "plakor-console:backup.txt:";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir(c.data_dir);
        Touch("a.so");
        // Gives the import something to spoil: the byte comparison at the end would mean little on
        // an empty registry.
        if (c.data_dir) WriteRegistry(Touched({Record(0, "kept.so", 6001)}));
        const Bytes before = c.data_dir ? ReadBytes(kFile) : Bytes();
        plakor_test::WriteBytes("backup.txt", Bytes(text.begin(), text.end()));
        std::vector<std::string> args = {"--import", "backup.txt"};
        if (c.dry_run) args.push_back("--dry-run");
        Outcome run = RunConsole(args, "");
        // Both missing files are named, not just the first, in the same words in all three cases.
        EXPECT_EQ(run.err, at + "3: plug-in file 'gone.so' does not exist\n" +
                           at + "4: plug-in file 'also gone.so' does not exist\n" +
                           "plakor-console: backup.txt: 2 bad lines: nothing imported\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        if (c.data_dir)
            EXPECT_EQ(ReadBytes(kFile), before);
        else
            EXPECT_FALSE(Exists("data"));
    }
}

TEST(ConsoleImport, FirstLineMustNameTheFormat) {
    ScratchDir dir;
    struct Case {
        std::string text;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"", "the text is empty: the first line must be '# plakor registry export 2'"},
        {"6001\tvision\ta.so\n",
         "not a registry export: the first line must be '# plakor registry export 2', not "
         "'6001\\x09vision\\x09a.so'"},
        {"# plakor registry export 3\n",
         "format version '3' is not one this console reads (1 or 2)"},
    };
    for (const Case& c : cases) {
        Outcome run = RunConsole({"--import", "-"}, c.text);
        EXPECT_EQ(run.err, "plakor-console:<stdin>:1: " + c.problem +
                               "\nplakor-console: <stdin>: 1 bad line: nothing imported\n");
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_FALSE(Exists("data/plakor.dat"));
}

// A text of the first format, which earlier consoles wrote without an end
// line, still restores: it is taken as whole, and the import says so.
TEST(ConsoleImport, AVersion1TextStillImports) {
    ScratchDir dir;
    Touch("a.so");
    // The text has no end line, which in version 2 would be refused as cut short. Here it is
    // imported with status 0 and a notice on standard error.
    Outcome run = RunConsole({"--import", "-"}, "# plakor registry export 1\n6001\tvision\ta.so\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("<stdin>: format version 1 has no end line: the text is taken as whole"),
              std::string::npos)
        << run.err;
    Outcome listing = RunConsole({"-c", "dir"}, "");
    EXPECT_NE(listing.out.find("6001    vision    a.so"), std::string::npos) << listing.out;
}

TEST(ConsoleImport, DryRunSaysWhatWouldChangeAndTheImportDoesIt) {
    ScratchDir dir;
    WriteRegistry(
        Touched({Record(0, "a.so", 6001), Record(1, "b.so", 6002), Record(2, "c.so", 6003)}));
    Touched({Record(0, "a2.so"), Record(1, "d.so")});
    const Bytes before = ReadBytes(kFile);
    // An import makes the registry equal to the text, so leaving 6002 out removes it. 6001 gets
    // another path and 6004 is new. 6003 now stands before 6001, which is reported apart as a
    // change of order.
    const std::string text = kHeader +
                             "6003\trobot\tc.so\n"
                             "6001\tvision\ta2.so\n"
                             "6004\tmotor\td.so\n" + End(3);
    Outcome dry = RunConsole({"--import=-", "--dry-run"}, text);
    // Status 3 says that the import would work and would change something; 0 is for nothing to
    // change and 1 for a failure.
    EXPECT_EQ(dry.status, 3) << dry.err;
    EXPECT_EQ(dry.out,
              "add 6004 motor d.so\n"
              "change 6001 vision a2.so (was vision a.so)\n"
              "remove 6002 motor b.so\n"
              "reorder the records\n"
              "dry run: 1 to add, 1 to change, 1 to remove; nothing changed\n");
    EXPECT_EQ(ReadBytes(kFile), before);

    Outcome run = RunConsole({"--import", "-"}, text);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 3 records: 1 added, 1 changed, 1 removed, reordered\n");
    // The export is the text itself, so the registry took over its order too.
    EXPECT_EQ(RunConsole({"--export"}, "").out, text);
    // The text now matches the registry, so a repeated dry run has nothing to report and ends with
    // 0.
    Outcome again = RunConsole({"--import", "-", "--dry-run"}, text);
    EXPECT_EQ(again.out, "dry run: 0 to add, 0 to change, 0 to remove; nothing changed\n");
    EXPECT_EQ(again.status, 0) << "nothing would change";
}

// Every name under dir, a directory's with a slash, and what each file holds.
std::map<std::string, Bytes> Tree(const std::string& dir) {
    std::map<std::string, Bytes> tree;
    for (const std::string& name : plakor_test::ListDir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat does not follow links, so a link is not walked as a directory and a link back up
        // the tree cannot make this recurse for ever.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Makes an entry with no bytes, so that a directory that is empty still shows in the
            // comparison.
            tree[path + "/"];
            for (auto& entry : Tree(path)) tree.insert(entry);
        } else {
            tree[path] = ReadBytes(path);
        }
    }
    return tree;
}

// A dry run in a directory without data/ says it would make data/, and
// makes nothing there, data/ least of all.
TEST(ConsoleImport, DryRunWithoutDataLeavesTheDirectoryAsItWas) {
    ScratchDir dir(false);
    Touched({Record(0, "plugins/a.so")});
    const std::string text = kHeader + "6001\tvision\tplugins/a.so\n" + End(1);
    plakor_test::WriteBytes("backup.txt", Bytes(text.begin(), text.end()));
    // Taken after backup.txt is written and before the console runs, so any difference later is
    // the console's doing.
    const std::map<std::string, Bytes> before = Tree(".");
    Outcome dry = RunConsole({"--import", "backup.txt", "--dry-run"}, "");
    EXPECT_EQ(dry.status, 3) << dry.err;
    // The missing directory is announced first, in the order in which an import would go about it.
    EXPECT_EQ(dry.out,
              "make data/\n"
              "add 6001 vision plugins/a.so\n"
              "dry run: 1 to add, 0 to change, 0 to remove; nothing changed\n");
    EXPECT_EQ(Tree("."), before);
}

TEST(ConsoleImport, UnreadableFileAndDataThatIsNoDirectoryChangeNothing) {
    ScratchDir dir(false);
    Outcome run = RunConsole({"--import", "missing.txt"}, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "plakor-console: cannot read 'missing.txt': " +
                           std::string(std::strerror(ENOENT)) + "\n");
    // A regular file now stands where the directory belongs, so the registry can be neither read
    // nor written.
    Touch("data");
    // The text is valid and empty, so the place is the one thing left to complain about.
    run = RunConsole({"--import", "-"}, kHeader + End(0));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "plakor-console: data is not a directory: nothing imported\n");
}

TEST(ConsoleImport, OptionMistakes) {
    ScratchDir dir;
    // Options without the one they belong to, such as --dry-run alone, an option without its
    // value, an option given twice, and pairs that ask for two different jobs.
    const std::vector<std::vector<std::string>> mistakes = {
        {"--dry-run"},
        {"--export", "-c", "dir"},
        {"--import", "a", "-f", "b"},
        {"--import", "a", "--import", "b"},
        {"--export", "--import", "a"},
        {"--check", "--export"},
        {"--import"},
        {"--allow-empty"},
        {"--from", "data/plakor.dat.kept-1"},
        {"--export", "--from", "a", "--from", "b"},
        {"--edit", "-c", "dir"},
        {"--edit", "--export"},
        {"--edit", "--dry-run"},
    };
    for (const auto& args : mistakes) {
        Outcome run = RunConsole(args, "");
        // Status 2 is for a mistaken command line, apart from the 1 of a job that failed.
        EXPECT_EQ(run.status, 2) << args[0] << " " << args.size();
        EXPECT_NE(run.err.find("Try 'plakor-console --help'"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(Exists(kFile));
}

// A registry of three records and a text that --export wrote of it.
struct Exported {
    // The bytes of data/plakor.dat, which a refused import must leave as they are.
    Bytes file;
    std::string text;
};

Exported ThreeRecords() {
    WriteRegistry(Touched({Record(0, "a.so", 6001), Record(1, "b.so", 6002),
                           Record(2, "c.so", 6003)}));
    Outcome run = RunConsole({"--export"}, "");
    // EXPECT and not ASSERT, as a failed ASSERT returns without a value and so does not compile in
    // a function that returns one.
    EXPECT_EQ(run.status, 0) << run.err;
    return {ReadBytes(kFile), run.out};
}

std::string Repeated(char c, std::size_t n) { return std::string(n, c); }

// Repeats a text of several characters, such as the four of an escape \x01, which Repeated cannot
// do.
std::string Times(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// Texts cut short, joined, mangled by an editor or a transfer, or built to
// flood the operator's terminal: each is refused, with its reason in a
// short message, and the registry stays as it was.
TEST(ConsoleImport, HostileTextsAreRefusedInFewWords) {
    ScratchDir dir;
    const Exported original = ThreeRecords();
    const std::string& whole = original.text;
    // The search starts behind the header and so finds the end of the first record: the header and
    // one record, as head -n 2 would leave them.
    const std::string two_lines = whole.substr(0, whole.find('\n', kHeader.size()) + 1);
    const std::string record = "6001\tvision\ta.so\n";
    std::string many_bad;
    // Each line is a single field, so each one is bad, and together they would flood a terminal if
    // all were reported.
    for (int i = 0; i < 200000; ++i) many_bad += "x\n";
    struct Case {
        std::string name;
        std::string text;
        std::string says;         // on standard error
        // A bound on the whole message, because a fault in a huge text must not be answered with a
        // huge report.
        std::size_t most_bytes;   // of standard error
    };
    const std::vector<Case> cases = {
        {"header alone", kHeader, "<stdin>:1: the text ends without its end line: it may have "
         "been cut short (a whole one ends with '# end: 0 records')", 400},
        {"cut after a line (head -n 2)", two_lines, "<stdin>:2: the text ends without its end "
         "line: it may have been cut short (a whole one ends with '# end: 1 record')", 400},
        {"cut in a line", whole.substr(0, whole.size() - 25), "the text ends without its end line",
         600},
        {"count differs", kHeader + record + End(3),
         "<stdin>:3: the end line counts 3 records, but the text holds 1", 400},
        {"end line malformed", kHeader + record + "# end: one record\n",
         "<stdin>:3: the end line must be '# end: N records', not '# end: one record'", 400},
        {"two texts joined", whole + whole, "<stdin>:7: a line after the end line (line 5)", 2000},
        {"byte order mark", "\xef\xbb\xbf" + whole,
         "<stdin>:1: the text starts with a byte order mark (BOM)", 400},
        {"carriage returns alone", "# plakor registry export 2\r" + record + "\r" + End(1),
         "<stdin>:1: the lines end in a carriage return alone", 400},
        {"extra field", kHeader + "6001\tvision\ta.so\tspare\n" + End(1),
         "<stdin>:2: a field after the path", 400},
        {"NUL in a kind", kHeader + std::string("6001\tvis\0ion\ta.so\n", 17) + End(1),
         "<stdin>:2: kind 'vis\\x00ion' is not vision, motor or robot", 400},
        {"10 MB identifier", kHeader + Repeated('7', 10 << 20) + "\tvision\ta.so\n" + End(1),
         "<stdin>:2: identifier '" + Repeated('7', 40) + "...' (10485760 bytes) is not a "
         "number from 6000 to 60000", 400},
        {"4 MB of control bytes", kHeader + "6001\t" + Repeated('\x01', 4 << 20) + "\ta.so\n" +
         End(1), "<stdin>:2: kind '" + Times("\\x01", 40) + "...' (4194304 bytes)", 600},
        {"200,000 bad lines", kHeader + many_bad + End(200000),
         "<stdin>:2: expected IDENTIFIER, KIND and PATH separated by tabs", 20000},
        {"larger than any export", kHeader + Repeated('#', 17 << 20) + "\n",
         "plakor-console: standard input is larger than any registry export (16 MiB at most): "
         "nothing imported", 400},
    };
    // All cases share one registry, which works because each refusal leaves it as it was; the last
    // check of each round confirms that for the next.
    for (const Case& c : cases) {
        Outcome run = RunConsole({"--import", "-"}, c.text);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": "
                                                           << run.err.substr(0, 300);
        EXPECT_LE(run.err.size(), c.most_bytes) << c.name;
        EXPECT_EQ(ReadBytes(kFile), original.file) << c.name;
    }
    // /dev/zero never ends: refused once past the size of any export.
    console_test::Streams zero;
    // Endless input: a console that read to the end before it looked at the size would not return.
    zero.input_file = "/dev/zero";
    Outcome endless = RunConsole({"--import", "-"}, "", ".", {}, zero);
    EXPECT_EQ(endless.status, 1);
    EXPECT_NE(endless.err.find("larger than any registry export"), std::string::npos)
        << endless.err;
    // Every bad line counts, but only the first hundred are spelled out.
    Outcome flood = RunConsole({"--import", "-"}, kHeader + many_bad + End(200000));
    // The 100 shown and the 199900 left out make up the 200000 that the last line counts.
    EXPECT_EQ(console_test::Occurrences(flood.err, "expected IDENTIFIER"), 100);
    EXPECT_NE(flood.err.find("199900 more bad lines not shown"), std::string::npos);
    EXPECT_NE(flood.err.find("200000 bad lines: nothing imported"), std::string::npos);
}

TEST(ConsoleImport, EmptyingTheRegistryIsAskedFor) {
    ScratchDir dir;
    const Exported original = ThreeRecords();
    const std::string empty = kHeader + End(0);
    // The dry run goes first and has to fail as well: it would be no use if it promised what the
    // import then refuses.
    for (bool dry_run : {true, false}) {
        std::vector<std::string> args = {"--import", "-"};
        if (dry_run) args.push_back("--dry-run");
        Outcome run = RunConsole(args, empty);
        EXPECT_EQ(run.status, 1) << dry_run;
        EXPECT_NE(run.err.find("the text holds no record, and importing it would remove all 3 "
                               "records of the registry (--allow-empty empties it)"),
                  std::string::npos) << run.err;
        EXPECT_EQ(ReadBytes(kFile), original.file);
    }
    // Once allowed, the dry run ends with 3, as three records would go, and leaves them for the
    // import that follows.
    Outcome dry = RunConsole({"--import", "-", "--dry-run", "--allow-empty"}, empty);
    EXPECT_EQ(dry.status, 3) << dry.err;
    Outcome run = RunConsole({"--import", "-", "--allow-empty"}, empty);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 0 records: 0 added, 0 changed, 3 removed\n");
    // An empty registry takes an empty text without being asked.
    EXPECT_EQ(RunConsole({"--import", "-"}, empty).status, 0);
}

// A directory in each state an import can meet.
struct Place {
    std::string name;
    std::function<void()> make;  // run in a fresh directory holding a.so
    // Differs from others_may in the read-only places, because root is not held back by permission
    // bits.
    bool root_may;               // the import succeeds as root
    bool others_may;             // and as any other user
};

// A function of its own, returning void, so that ASSERT_EQ can be used in it. A relative target is
// stored as given and is resolved from the directory that holds the link, not from the working
// directory.
void SymlinkTo(const char* target, const char* link) { ASSERT_EQ(symlink(target, link), 0); }

const std::vector<Place>& Places() {
    // Each place is made from a directory with an empty data/, which is why rmdir is enough to
    // clear the way. A link called data is accepted if it leads to a directory, but a link called
    // plakor.dat is not, wherever it leads: ../elsewhere.dat is a file that exists. Mode 0555
    // still lets a directory be searched and read, but nothing can be created in it.
    static const std::vector<Place> places = {
        {"data/ missing", [] { rmdir("data"); }, true, true},
        {"data a regular file", [] { rmdir("data"); Touch("data"); }, false, false},
        {"data a dangling link", [] { rmdir("data"); SymlinkTo("nowhere", "data"); }, false,
         false},
        {"data a link to a directory",
         [] { rmdir("data"); mkdir("real", 0755); SymlinkTo("real", "data"); }, true, true},
        {"plakor.dat a directory", [] { mkdir(kFile, 0755); }, false, false},
        {"plakor.dat a symbolic link",
         [] { Touch("elsewhere.dat"); SymlinkTo("../elsewhere.dat", kFile); }, false, false},
        {"plakor.dat a FIFO", [] { mkfifo(kFile, 0644); }, true, true},
        {"data/ read-only", [] { chmod("data", 0555); }, true, false},
        {"no data/ and a read-only directory",
         [] { rmdir("data"); chmod(".", 0555); }, true, false},
    };
    return places;
}

// The dry run says what the import will do, in every place: it fails
// where the import fails, with the same reason, and says when there is
// something to change; the import then does it.
TEST(ConsoleImport, DryRunFailsWhereTheImportFails) {
    // The expected result depends on who runs the test, as root writes into read-only directories
    // all the same.
    const bool root = geteuid() == 0;
    const std::string text = kHeader + "6001\tvision\ta.so\n" + End(1);
    for (const Place& place : Places()) {
        ScratchDir dir;
        // The place is built one level down, so that a case can make it read-only and leave the
        // scratch directory itself alone.
        ASSERT_EQ(mkdir("site", 0755), 0);
        ASSERT_EQ(mkdir("site/data", 0755), 0);
        Touch("site/a.so");
        plakor_test::WriteBytes("site/text", Bytes(text.begin(), text.end()));
        // make uses relative paths such as data and ".", so it has to run inside site; the
        // consoles are then started from above with -C.
        ASSERT_EQ(chdir("site"), 0);
        place.make();
        ASSERT_EQ(chdir(".."), 0);
        const bool succeeds = root ? place.root_may : place.others_may;
        // The dry run has to go first: after an import that worked it would find nothing to change
        // and end with 0, not 3.
        Outcome dry = RunConsole({"-C", "site", "--import", "text", "--dry-run"}, "");
        Outcome run = RunConsole({"-C", "site", "--import", "text"}, "");
        // Gives the write permission back, so that the scratch directory can be emptied and the
        // last dry run meets an ordinary place. The results are not looked at, since in some
        // places site/data does not exist.
        chmod("site", 0755);
        chmod("site/data", 0755);
        EXPECT_EQ(run.status, succeeds ? 0 : 1) << place.name << ": " << run.err;
        EXPECT_EQ(dry.status, succeeds ? 3 : 1) << place.name << ": " << dry.err;
        if (succeeds) {
            // Starts at "imported" to skip the line about making data/, which just some of the
            // places produce.
            EXPECT_EQ(run.out.substr(run.out.find("imported")),
                      "imported 1 record: 1 added, 0 changed, 0 removed\n") << place.name;
            // Compares two yes-or-no answers: the dry run says it would make data/ exactly where
            // the import says it made it.
            EXPECT_EQ(dry.out.rfind("make site/data/\n", 0) == 0,
                      run.out.rfind("made site/data/\n", 0) == 0) << place.name;
            EXPECT_EQ(RunConsole({"-C", "site", "--import", "text", "--dry-run"}, "").status, 0)
                << place.name << ": nothing left to change";
            continue;
        }
        // The same reason, from the dry run and the import alike.
        std::string reason = run.err.substr(0, run.err.rfind(": nothing imported"));
        EXPECT_EQ(dry.err, reason + ": the import would fail; nothing changed\n") << place.name;
        EXPECT_NE(reason.find("site/data"), std::string::npos) << reason;
        EXPECT_EQ(dry.out, "") << place.name;
    }
}

// FILE is taken relative to -C, and a FILE that is not there is named as
// the console looked for it.
TEST(ConsoleImport, TextIsTakenRelativeToTheDirectory) {
    ScratchDir dir;
    ASSERT_EQ(mkdir("site", 0755), 0);
    ASSERT_EQ(mkdir("site/data", 0755), 0);
    Touch("site/a.so");
    const std::string text = kHeader + "6001\tvision\ta.so\n" + End(1);
    plakor_test::WriteBytes("site/there.txt", Bytes(text.begin(), text.end()));
    // A good text in the directory the console is started from. Asked for with -C site it must not
    // be found, which shows that the starting directory is not tried as well.
    plakor_test::WriteBytes("here.txt", Bytes(text.begin(), text.end()));
    EXPECT_EQ(RunConsole({"-C", "site", "--import", "there.txt"}, "").status, 0);
    Outcome run = RunConsole({"-C", "site", "--import", "here.txt"}, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "plakor-console: cannot read 'site/here.txt': " +
                           std::string(std::strerror(ENOENT)) + "\n");
    // A command file given with -f follows the same rule and has the same message.
    Outcome script = RunConsole({"-C", "site", "-f", "here.txt"}, "");
    EXPECT_EQ(script.err, "plakor-console: cannot read 'site/here.txt': " +
                              std::string(std::strerror(ENOENT)) + "\n");
}

// A record whose plug-in file was away for a moment is dropped by the
// next change, and its file kept aside: the kept copy is exported with
// the record, and imported back.
TEST(ConsoleImport, KeptCopyIsExportedAndRestored) {
    ScratchDir dir;
    const Exported original = ThreeRecords();
    // Renamed and not deleted, so that the same plug-in file can come back later in the test.
    ASSERT_EQ(rename("b.so", "b.so.away"), 0);
    Touch("d.so");
    // The add loads two of the three records and writes them with its own. Record 6002 is then
    // gone from the registry and left in the kept copy alone.
    ASSERT_EQ(RunConsole({"-c", "add 0,d.so"}, "").status, 0);
    const std::string kept = "data/plakor.dat.kept-1";
    ASSERT_EQ(ReadBytes(kept), original.file);
    Outcome check = RunConsole({"--check"}, "");
    EXPECT_NE(check.out.find(kept + ": an earlier registry file that did not load whole, kept "
                             "when a change replaced it; plakor-console --export --from " +
                             kept + " shows its records\n"),
              std::string::npos) << check.out;

    // While b.so is away, the kept copy's record of it is a comment.
    Outcome away = RunConsole({"--export", "--from", kept}, "");
    // The dropped record is written as a comment with its reason above it. The text therefore
    // stays one that can be imported, and its end line counts the 2 real records.
    EXPECT_EQ(away.status, 0) << away.err;
    EXPECT_EQ(away.out, kHeader + "6001\tvision\ta.so\n"
                                  "# dropped: plug-in file missing:\n"
                                  "# 6002\tmotor\tb.so\n"
                                  "6003\trobot\tc.so\n" + End(2));
    ASSERT_EQ(rename("b.so.away", "b.so"), 0);
    // The same kept copy now gives all three records: whether a record is dropped is judged at the
    // time of the export, not when the copy was made.
    Outcome back = RunConsole({"--export", "--from=" + kept}, "");
    EXPECT_EQ(back.out, original.text);
    Outcome restored = RunConsole({"--import", "-"}, back.out);
    // b.so returns as the one added, and d.so, which the kept copy does not know, is the one
    // removed. That nothing counts as changed shows that d.so had not been given the identifier
    // 6002.
    EXPECT_EQ(restored.out, "imported 3 records: 1 added, 0 changed, 1 removed\n")
        << restored.err;
    EXPECT_EQ(RunConsole({"--export"}, "").out, original.text);

    Outcome missing = RunConsole({"--export", "--from", "data/plakor.dat.kept-9"}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "plakor-console: cannot read 'data/plakor.dat.kept-9': " +
                               std::string(std::strerror(ENOENT)) + "\n");
}

// Every byte a path may hold reads back as it was written, and no byte
// outside printable ASCII is written as it is.
TEST(ExportFormat, EveryPathByteRoundTrips) {
    // Starts at 1, because a NUL would end the path. An int counter can reach 256 and end the
    // loop, which an unsigned char could not.
    for (int c = 1; c < 256; ++c) {
        const char path[] = {'a', static_cast<char>(c), 'b', '\0'};
        const TDllInfo record = Record(DLL_TYPE_MOTOR, path, 6001);
        std::string line = console::FormatRecordLine(record);
        ASSERT_EQ(line.back(), '\n');
        // ParseRecordLine is given the line without its newline.
        line.pop_back();
        // The path is what follows the last tab. That holds for the path with a tab in it too,
        // since the tab is written as an escape. Reading the bytes as unsigned char keeps those
        // from 0x80 up from turning negative.
        for (unsigned char byte : line.substr(line.rfind('\t') + 1))
            EXPECT_TRUE(byte >= 0x20 && byte <= 0x7e) << c;
        TDllInfo back;
        std::string problem;
        // Control bytes are written as escapes like the others, but a line that holds one is
        // refused on reading: 0x1b gives kBad, while 0xff and the backslash, 0x5c, come back as
        // they were.
        const bool control = c < 0x20 || c == 0x7f;
        std::size_t count = 0;
        ASSERT_EQ(console::ParseRecordLine(line, &back, &count, &problem),
                  control ? console::LineKind::kBad : console::LineKind::kRecord)
            << c << ": " << problem;
        // A refused line has no record to compare.
        if (!control) {
            EXPECT_TRUE(plakor_test::SameRecord(back, record)) << c;
        }
    }
}

}  // namespace
