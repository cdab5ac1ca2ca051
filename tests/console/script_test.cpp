// The console at work on scripts, -c and -C, its statuses and error lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "console/console_process.h"
#include "console/registry_files.h"
#include "texts.h"
#include "plakor.h"
#include "registry_file.h"
#include "test_util.h"

namespace {

using console_test::Outcome;
using console_test::RunConsole;
using plakor_test::Exists;
using plakor_test::ScratchDir;
using plakor_test::Touch;


// Ids are handed out from 6001 in the order of the adds. The blank line and the indented comment
// give no output, and the second add runs although blanks and a carriage return surround it.
TEST(ConsoleScript, RunsStandardInputUntilQuit) {
    ScratchDir dir;
    Touch("plugins/cam.so");
    Touch("plugins/arm.so");
    Outcome run = RunConsole({},
                             "add 0,plugins/cam.so\n"
                             "\n"
                             "   # a comment\n"
                             "  add 2,plugins/arm.so  \r\n"
                             "dir\n"
                             "quit\n"
                             "del 6001\n");
    EXPECT_EQ(run.out,
              "dll add success.\n"
              "dll add success.\n"
              "list size = 2, all list info:\n"
              "6001    vision    plugins/cam.so\n"
              "6002    robot     plugins/arm.so\n"
              "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // A second run reads the registry the first one saved. Had the del after quit been carried
    // out, dir 6001 would fail as an unknown id and the status would be 1.
    EXPECT_EQ(RunConsole({"-c", "dir 6001"}, "").status, 0) << "del ran after quit";
}

// A listing of an empty registry is no failure, and the add that stops at the end of input still
// runs. A reader that acted only on a newline would lose that add without a message.
TEST(ConsoleScript, LastLineWithoutNewlineRuns) {
    ScratchDir dir;
    Touch("m.so");
    Outcome run = RunConsole({}, "dir 1\nadd 1,m.so");
    EXPECT_EQ(run.out, "list size = 0, all list info:\n\ndll add success.\n");
    EXPECT_EQ(run.status, 0);
}

// Case, blanks and a carriage return do not matter to a leave word. The add that follows is there
// as evidence: a successful add creates data/plakor.dat, so the absent file shows that the script
// stopped.
TEST(ConsoleScript, LeaveWordsStopTheScript) {
    for (const char* word : {"quit", "exit", "  QUIT  ", "Exit\r"}) {
        ScratchDir dir;
        Touch("x.so");
        Outcome run = RunConsole({}, std::string(word) + "\nadd 0,x.so\n");
        EXPECT_EQ(run.out, "") << word;
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_FALSE(Exists("data/plakor.dat")) << word;
    }
}

// "plakor-console:SOURCE:LINE: error CODE: TEXT", with a detail when given.
std::string At(const std::string& source, int line, int code, const std::string& detail = "") {
    // At("-c", 2, ERR_NOT_FOUND) gives "plakor-console:-c:2: error ", the code's number, its text
    // and a newline. The text comes from plakor_error_text, so the cases follow the library's
    // wording.
    std::string text = "plakor-console:" + source + ":" + std::to_string(line) + ": error " +
                       std::to_string(code) + ": " + plakor_error_text(code);
    return text + (detail.empty() ? "" : " (" + detail + ")") + "\n";
}

// kScriptCases is built from these two strings at start-up, and objects of one source file are
// initialised in the order of their definitions, so both must stay above the table. Below it, they
// would be read before they are constructed.
const std::string kEmptyListing = "list size = 0, all list info:\n\n";
const std::string kTooLong = "the line is longer than 255 characters";

// Each run starts in a fresh directory with data/, a.so and script.txt
// ("dir", "del 6001", "dir").
struct ScriptCase {
    std::string name;
    std::vector<std::string> args;
    // Standard input of the run, filled even where it must stay unread: "script file" passes "dir
    // 6001" here, yet its output comes from script.txt alone.
    std::string input;
    std::string out;
    std::string err;
    int status;
};

const std::vector<ScriptCase> kScriptCases = {
    // Every message that rejects a change fails the run, as a negative result does.
    {"type error", {"-c", "add 5,a.so"}, "", "dll type error.\n", At("-c", 1, ERR_INVALID_PARAM),
     1},
    {"kind not a number", {"-c", "add a,a.so"}, "", "frist param must is dll type.\n",
     At("-c", 1, ERR_INVALID_PARAM), 1},
    {"id not a number", {"-c", "update x,0,a.so"}, "", "frist param must is dll id.\n",
     At("-c", 1, ERR_INVALID_PARAM), 1},
    {"second not a kind", {"-c", "update 6001,y,a.so"}, "", "second param must is dll type.\n",
     At("-c", 1, ERR_INVALID_PARAM), 1},
    {"del not an id", {"-c", "del x"}, "", "param must is dll id.\n",
     At("-c", 1, ERR_INVALID_PARAM), 1},
    {"path too long", {"-c", "add 1," + std::string(32, 'p')}, "",
     "dll path len must less than 32.\n", At("-c", 1, ERR_INVALID_PARAM), 1},
    {"path missing", {"-c", "add 0,missing.so"}, "", "dll path not exist.\n",
     At("-c", 1, ERR_FILE_NOT_EXIST), 1},
    {"unknown word", {"-c", "frobnicate"}, "", "", At("-c", 1, ERR_INVALID_COMMAND), 1},
    {"quit with words", {"-c", "quit now"}, "", "", At("-c", 1, ERR_INVALID_COMMAND), 1},
    {"unknown id", {"-c", "dir 9999"}, "", "invalid param.\n", At("-c", 1, ERR_NOT_FOUND), 1},
    {"malformed", {"-c", "dir x"}, "", "", At("-c", 1, ERR_INVALID_PARAM), 1},
    {"help succeeds", {"-c", "add ?", "-c", "dir"}, "",
     std::string(plakor::kAddHelp) + kEmptyListing,
     "", 0},
    {"second -c named", {"-c", "dir", "-c", "del 6001", "-c", "dir"}, "",
     kEmptyListing + kEmptyListing, At("-c", 2, ERR_NOT_FOUND), 1},
    // Scripts name the source and the line.
    {"stdin line", {}, "dir\n\n# note\ndel 6001\ndir\n", kEmptyListing + kEmptyListing,
     At("<stdin>", 4, ERR_NOT_FOUND), 1},
    {"rejection in a script", {}, "add 0,missing.so\nadd 0,a.so\n",
     "dll path not exist.\ndll add success.\n", At("<stdin>", 1, ERR_FILE_NOT_EXIST), 1},
    {"script file", {"-f", "script.txt"}, "dir 6001\n", kEmptyListing + kEmptyListing,
     At("script.txt", 2, ERR_NOT_FOUND), 1},
    {"script file by long option", {"--file=script.txt"}, "", kEmptyListing + kEmptyListing,
     At("script.txt", 2, ERR_NOT_FOUND), 1},
    {"missing script file", {"-f", "nowhere.txt"}, "", "",
     "plakor-console: cannot read 'nowhere.txt': No such file or directory\n", 1},
    // --bail stops at the first failure, whatever kind it is.
    {"bail", {"--bail"}, "dir\ndel 6001\ndir\n", kEmptyListing, At("<stdin>", 2, ERR_NOT_FOUND), 1},
    {"bail on a rejection", {"--bail"}, "add 7,a.so\ndir\n", "dll type error.\n",
     At("<stdin>", 1, ERR_INVALID_PARAM), 1},
    {"bail with -c", {"--bail", "-c", "del 6001", "-c", "dir"}, "", "",
     At("-c", 1, ERR_NOT_FOUND), 1},
    {"bail with -f", {"--bail", "-f", "script.txt"}, "", kEmptyListing,
     At("script.txt", 2, ERR_NOT_FOUND), 1},
    {"bail, all well", {"--bail"}, "add 0,a.so\ndir 6001\n",
     "dll add success.\nlist info:\n6001    vision    a.so\n", "", 0},
    // --echo shows each command before its result.
    {"echo", {"--echo"}, "  dir  \n# skipped\nquit\n", "dir\n" + kEmptyListing + "quit\n", "", 0},
    {"echo -c", {"--echo", "-c", "del 6001"}, "", "del 6001\n", At("-c", 1, ERR_NOT_FOUND), 1},
    // Lines the library could not take are rejected by the console.
    {"long line", {}, "dir " + std::string(300, '1') + "\ndir\n", kEmptyListing,
     At("<stdin>", 1, ERR_INVALID_PARAM, kTooLong), 1},
    {"long line last", {}, "dir\n?" + std::string(10000, 'x'), kEmptyListing,
     At("<stdin>", 2, ERR_INVALID_PARAM, kTooLong), 1},
    {"255 characters", {}, "?" + std::string(254, 'x') + "\n", plakor::kMainHelp, "", 0},
    {"256 characters", {}, "?" + std::string(255, 'x') + "\n", "",
     At("<stdin>", 1, ERR_INVALID_PARAM, kTooLong), 1},
    {"blanks around do not count", {}, std::string(500, ' ') + "dir" + std::string(500, ' ') + "\n",
     kEmptyListing, "", 0},
    {"long comment", {}, "#" + std::string(1000, 'c') + "\ndir\n", kEmptyListing, "", 0},
    {"blanks inside count", {}, "dir" + std::string(300, ' ') + "1\n", "",
     At("<stdin>", 1, ERR_INVALID_PARAM, kTooLong), 1},
    {"long line with --bail", {"--bail"}, std::string(300, 'x') + "\ndir\n", "",
     At("<stdin>", 1, ERR_INVALID_PARAM, kTooLong), 1},
    {"NUL byte", {}, std::string("add 0,a.so\ndel 6001") + '\0' + " junk\ndir 6001\n",
     "dll add success.\nlist info:\n6001    vision    a.so\n",
     At("<stdin>", 2, ERR_INVALID_PARAM, "the line holds a NUL byte"), 1},
};

TEST(ConsoleScript, StatusesAndErrorLines) {
    for (const ScriptCase& c : kScriptCases) {
        // A new directory for each case, since several add a.so: a record left over from one case
        // would change the listings and ids of the next.
        ScratchDir dir;
        Touch("a.so");
        plakor_test::WriteBytes("script.txt", {'d', 'i', 'r', '\n', 'd', 'e', 'l', ' ', '6', '0',
                                               '0', '1', '\n', 'd', 'i', 'r', '\n'});
        Outcome run = RunConsole(c.args, c.input);
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
    }
}

TEST(ConsoleScript, EndlessLineIsNotKept) {
    // /dev/zero is one line that never ends; --bail stops at its first byte.
    ScratchDir dir;
    console_test::Streams zero;
    // The device has no end, so a run without --bail would go on reading for ever, and a console
    // that gathered the whole line before judging it would grow without limit.
    zero.input_file = "/dev/zero";
    Outcome run = RunConsole({"--bail"}, "", ".", {}, zero);
    EXPECT_EQ(run.err, At("<stdin>", 1, ERR_INVALID_PARAM, "the line holds a NUL byte"));
    EXPECT_EQ(run.status, 1);
    // 64 MB without a newline, then a command: read through and skipped.
    std::string huge(64 << 20, 'x');
    huge += "\ndir\n";
    Outcome skipped = RunConsole({}, huge);
    EXPECT_EQ(skipped.out, kEmptyListing);
    EXPECT_EQ(skipped.err, At("<stdin>", 1, ERR_INVALID_PARAM, kTooLong));
}

TEST(ConsoleScript, LostOutputFailsTheRun) {
    ScratchDir dir;
    console_test::Streams full;
    // Writes to /dev/full fail with ENOSPC. Buffered output may meet that error only when it is
    // flushed, so a run that ignored its last flush would report success for output nobody got.
    full.output_file = "/dev/full";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-c", "dir"}, {"--check"}, {"--help"}, {}}) {
        Outcome run = RunConsole(args, "dir\n", ".", {}, full);
        EXPECT_EQ(run.status, 1) << (args.empty() ? "script" : args[0]);
        EXPECT_NE(run.err.find("cannot write the output: No space left on device"),
                  std::string::npos) << run.err;
    }
    // A reader gone with SIGPIPE ignored: the write fails with EPIPE.
    console_test::Streams gone;
    gone.output_closed = true;
    // With the default action SIGPIPE would end the process at the write, before it could print a
    // message or choose its status.
    gone.ignore_sigpipe = true;
    std::string script;
    for (int i = 0; i < 50; ++i) script += "dir\n";
    Outcome run = RunConsole({}, script, ".", {}, gone);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(console_test::Occurrences(run.err, "cannot write the output: Broken pipe"), 1)
        << run.err;
}

TEST(ConsoleOptions, CommandsRunInOrderAndStandardInputIsLeftUnread) {
    ScratchDir dir;
    Touch("a.so");
    // The short and the long form of the option share one sequence, so the dir sees the record the
    // add made. The del waiting on standard input would remove that record; the later dir 6001
    // succeeds because it was not read.
    Outcome run = RunConsole({"-c", "add 0,a.so", "--command=dir"}, "del 6001\n");
    EXPECT_EQ(run.out,
              "dll add success.\n"
              "list size = 1, all list info:\n"
              "6001    vision    a.so\n"
              "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(RunConsole({"-c", "dir 6001"}, "").status, 0);
}

TEST(ConsoleOptions, DirectoryOptionChoosesTheRegistry) {
    ScratchDir dir;
    // site/inner gets a data/ of its own, as without one the console saves no changes. p.so is
    // created there and not in the scratch directory, so the add succeeds only if paths are
    // resolved in the directory chosen with -C.
    mkdir("site", 0755);
    mkdir("site/inner", 0755);
    mkdir("site/inner/data", 0755);
    Touch("site/inner/p.so");
    // Each -C is taken from the one before, as make does.
    Outcome add = RunConsole({"-C", "site", "-C", "inner", "-c", "add 0,p.so"}, "");
    EXPECT_EQ(add.out, "dll add success.\n");
    EXPECT_TRUE(Exists("site/inner/data/plakor.dat"));
    EXPECT_FALSE(Exists("data/plakor.dat"));
    const std::string record = "list info:\n6001    vision    p.so\n";
    EXPECT_EQ(RunConsole({"-Csite/inner", "-c", "dir 6001"}, "").out, record);
    EXPECT_EQ(RunConsole({"--directory=site/inner"}, "dir 6001\n").out, record);

    Outcome missing = RunConsole({"-C", "nowhere", "-c", "dir"}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("nowhere"), std::string::npos) << missing.err;
}

TEST(ConsoleOptions, UsageMistakesExitWithTwo) {
    // An unknown option, three options without their argument, a stray word, and --check together
    // with a command. The "dir" on standard input would print a listing if a run went ahead, which
    // is why the output must be empty.
    const std::vector<std::vector<std::string>> mistakes = {
        {"--bogus"}, {"-C"}, {"-c"}, {"--directory"}, {"stray"}, {"--check", "-c", "dir"},
    };
    ScratchDir dir;
    for (const std::vector<std::string>& args : mistakes) {
        Outcome run = RunConsole(args, "dir\n");
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    }
}

TEST(ConsoleOptions, HelpAndVersion) {
    Outcome help = RunConsole({"--help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: plakor-console", 0), 0u) << help.out;
    Outcome version = RunConsole({"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')),
              std::string("plakor-console ") + PLAKOR_CONSOLE_VERSION);
}

TEST(ConsoleOptions, ManualPageCarriesTheBuildAndEveryOption) {
    std::vector<unsigned char> bytes = plakor_test::ReadBytes(PLAKOR_CONSOLE_MANPAGE);
    std::string page(bytes.begin(), bytes.end());
    std::string title = page.substr(0, page.find('\n'));
    EXPECT_NE(title.find(std::string("\"plakor ") + PLAKOR_CONSOLE_VERSION + "\""),
              std::string::npos) << title;
    EXPECT_EQ(title.find("@"), std::string::npos) << title;
    EXPECT_EQ(title.find("\"\""), std::string::npos) << "no date: " << title;
    // Every option --help names, written the roff way ("\-\-bail").
    std::string help = RunConsole({"--help"}, "").out;
    // An option starts at a dash after a space and ends before a space, comma, equals sign,
    // bracket or newline. From " -f, --file=X" the loop takes "-f" and then "--file": searching
    // again from at + 1 finds the next one on the same line.
    for (std::size_t at = help.find(" -"); at != std::string::npos; at = help.find(" -", at + 1)) {
        std::size_t end = help.find_first_of(" ,=[]\n", at + 1);
        std::string option = help.substr(at + 1, end - at - 1);
        std::string roff;
        for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(page.find(roff), std::string::npos) << option;
    }
    for (const char* topic : {"PLAKOR_HISTORY", "XDG_STATE_HOME", "EXIT STATUS", "SEE ALSO",
                              ".BI dir \" KIND\"", ".BI dir \" ID\"", ".BI add \" KIND\" , PATH",
                              ".BI update \" ID\" , KIND , PATH", ".BI del \" ID\""})
        EXPECT_NE(page.find(topic), std::string::npos) << topic;
}

TEST(ConsoleStart, MalformedKeyIsNamedAndStopsBeforeAnyCommand) {
    struct Case {
        std::string setting;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"PLAKOR_INT_KEY=twelve", "plakor-console: PLAKOR_INT_KEY is malformed"},
        {"PLAKOR_COUNT_KEY=99999999999", "plakor-console: PLAKOR_COUNT_KEY is malformed"},
        {"PLAKOR_STRING_KEY=", "plakor-console: PLAKOR_STRING_KEY is malformed"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"-c", "add 0,a.so"}, {"--check"}}) {
            ScratchDir dir;
            // With a.so in place the add would succeed under well-formed keys, which is what gives
            // the check for an absent data/plakor.dat its meaning.
            Touch("a.so");
            Outcome run = RunConsole(args, "", ".", {c.setting});
            EXPECT_EQ(run.status, 1) << c.setting << " " << args[0];
            EXPECT_EQ(run.out, "") << c.setting << " " << args[0];
            EXPECT_EQ(run.err.rfind(c.named, 0), 0u) << run.err;
            EXPECT_EQ(console_test::Occurrences(run.err, "is malformed"), 1) << run.err;
            EXPECT_FALSE(Exists("data/plakor.dat")) << c.setting << " " << args[0];
        }
    }
}

// What the console says before the first command about saving and loading.
TEST(ConsoleStart, WarnsWhatWillHappen) {
    const std::string hint = "; see plakor-console --check\n";
    struct Case {
        std::string name;
        bool data_dir;
        std::vector<TDllInfo> records;  // written to data/plakor.dat when not empty
        // Reaches the console's run but not WriteRegistry, which enciphers with this process's
        // keys. That is how "wrong int key" gets a file written under one key and read under
        // another.
        console_test::Environment env;
        std::string warning;
    };
    // A record whose file does not exist is dropped at loading: a.so is touched in each case and
    // gone.so is not, hence "1 of 2".
    const std::vector<Case> cases = {
        {"no data/", false, {}, {},
         "plakor-console: data/ is missing: changes will not be saved (mkdir data keeps them)\n"},
        {"all loads", true, {plakor_test::Record(0, "a.so", 6001)}, {}, ""},
        {"one dropped", true,
         {plakor_test::Record(0, "a.so", 6001), plakor_test::Record(1, "gone.so", 6002)}, {},
         "plakor-console: 1 of 2 records loaded" + hint},
        {"wrong int key", true, {plakor_test::Record(0, "a.so", 6001)}, {"PLAKOR_INT_KEY=12345"},
         std::string("plakor-console: 0 records loaded: the header of data/plakor.dat is "
                     "invalid (") +
             plakor::HeaderVerdictText(plakor::HeaderVerdict::kBadLengthField) +
             ": is PLAKOR_INT_KEY right?)" + hint},
    };
    for (const Case& c : cases) {
        ScratchDir dir(c.data_dir);
        Touch("a.so");
        if (!c.records.empty()) console_test::WriteRegistry(c.records);
        // Both ways of giving commands must print the same warning. "dir 0" succeeds on an empty
        // list too, so status 0 shows that a warning is not a failure.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"-c", "dir 0"}, {}}) {
            Outcome run = RunConsole(args, "dir 0\n", ".", c.env);
            EXPECT_EQ(run.err, c.warning) << c.name;
            EXPECT_EQ(run.status, 0) << c.name;
        }
    }
    ScratchDir dir(false);
    plakor_test::WriteBytes("data", {'x'});
    EXPECT_EQ(RunConsole({"-c", "dir"}, "").err,
              "plakor-console: data is not a directory: changes will not be saved (move it "
              "away, then mkdir data)\n");
}

TEST(ConsoleStart, WhatIsNotARegistryFileIsNamed) {
    {
        ScratchDir dir;
        // A FIFO opened for reading in the usual blocking way waits until a writer opens it, and
        // none does here, so the run would hang rather than fail.
        ASSERT_EQ(mkfifo("data/plakor.dat", 0644), 0);  // must not block the start
        Outcome run = RunConsole({"-c", "dir"}, "");
        EXPECT_EQ(run.err, "plakor-console: 0 records loaded: data/plakor.dat is not a "
                           "regular file; see plakor-console --check\n");
        EXPECT_EQ(run.status, 0);
    }
    // A file that exists but cannot be opened stops the console, naming why.
    ScratchDir dir;
    // The target is resolved from the link's own directory, data/, so the link points to itself.
    ASSERT_EQ(symlink("plakor.dat", "data/plakor.dat"), 0);  // a loop: ELOOP
    Outcome run = RunConsole({"-c", "dir"}, "");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("plakor-console: cannot read data/plakor.dat: ") +
                           std::strerror(ELOOP) +
                           "\nplakor-console: cannot start the registry: error -981: " +
                           plakor_error_text(ERR_LOAD_FAILED) + "\n");
    EXPECT_EQ(run.status, 1);
}

TEST(ConsoleListing, ControlBytesOfAPathAreShownEscaped) {
    ScratchDir dir;
    const std::string clear_screen = "e\x1b[2Jx.so";
    // Printed raw, the newline would begin a row that looks like a record with id 6009. At 24
    // characters the path stays under the limit of 32 that add enforces.
    const std::string forged = "a\n6009    robot     f.so";
    // The files must exist under these very names, or their records would be dropped at loading
    // and not listed.
    Touch(clear_screen);
    Touch(forged);
    Touch("plain.so");
    console_test::WriteRegistry({plakor_test::Record(0, clear_screen, 6001),
                                 plakor_test::Record(1, forged, 6002),
                                 plakor_test::Record(2, "plain.so", 6003)});
    Outcome run = RunConsole({"-c", "dir", "-c", "dir 6002", "-c", "dir 0"}, "");
    EXPECT_EQ(run.out,
              "list size = 3, all list info:\n"
              "6001    vision    e\\x1b[2Jx.so\n"
              "6002    motor     a\\x0a6009    robot     f.so\n"
              "6003    robot     plain.so\n"
              "\n"
              "list info:\n"
              "6002    motor     a\\x0a6009    robot     f.so\n"
              "list size = 1, all list info:\n"
              "6001    vision    e\\x1b[2Jx.so\n"
              "\n");
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST(ConsoleListing, ThousandsOfRecordsPrintWhole) {
    ScratchDir dir;
    std::vector<TDllInfo> records;
    // Kinds cycle through 0, 1 and 2 and ids run from 6001, so the last record, i = 4999, has kind
    // 4999 % 3 = 1, printed as motor, and id 11000. The listing is searched for that row below.
    for (int i = 0; i < 5000; ++i) {
        std::string path = "plugins/p" + std::to_string(i) + ".so";
        Touch(path);
        records.push_back(plakor_test::Record(i % 3, path, 6001 + i));
    }
    console_test::WriteRegistry(records);
    const std::string listing = console_test::LibraryText("dir");
    // ASSERT, not EXPECT: this listing is the standard the console is compared with, so a short
    // one must stop the test before it can match an equally short output.
    ASSERT_EQ(listing.rfind("list size = 5000, all list info:\n", 0), 0u);
    ASSERT_NE(listing.find("11000    motor     plugins/p4999.so\n"), std::string::npos);
    // Twice in one run: the grown buffer serves the second listing too.
    Outcome run = RunConsole({}, "dir\ndir 2\ndir\n");
    // The middle listing holds the 1666 records of kind 2 (i = 2, 5, up to 4997) and is shorter
    // than its neighbours, so bytes left in the buffer from the first would show up in it.
    EXPECT_EQ(run.out, listing + console_test::LibraryText("dir 2") + listing);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

}  // namespace
