// The console at work on scripts, -c and -C, its statuses and error lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "console/console_process.h"
#include "console/registry_files.h"
#include "plakor.h"
#include "test_util.h"

namespace {

using console_test::Outcome;
using console_test::RunConsole;
using plakor_test::Exists;
using plakor_test::ScratchDir;
using plakor_test::Touch;

std::string ErrorLine(int code) {
    return "error " + std::to_string(code) + ": " + plakor_error_text(code) + "\n";
}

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
    EXPECT_EQ(RunConsole({"-c", "dir 6001"}, "").status, 0) << "del ran after quit";
}

TEST(ConsoleScript, LastLineWithoutNewlineRuns) {
    ScratchDir dir;
    Touch("m.so");
    Outcome run = RunConsole({}, "dir 1\nadd 1,m.so");
    EXPECT_EQ(run.out, "list size = 0, all list info:\n\ndll add success.\n");
    EXPECT_EQ(run.status, 0);
}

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

TEST(ConsoleErrors, NegativeResultsGoToStandardErrorAndFailTheRun) {
    struct Case {
        std::string command;
        std::string out;
        int code;
    };
    const std::vector<Case> cases = {
        {"frobnicate", "", ERR_INVALID_COMMAND},
        {"quit now", "", ERR_INVALID_COMMAND},
        {"dir 9999", "invalid param.\n", ERR_NOT_FOUND},
        {"del 6001", "", ERR_NOT_FOUND},
        {"dir x", "", ERR_INVALID_PARAM},
        {"dir " + std::string(300, '1'), "", ERR_INVALID_PARAM},
        // A message about bad arguments is a success of the command.
        {"add 0,absent.so", "dll path not exist.\n", 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        Outcome run = RunConsole({"-c", c.command}, "");
        EXPECT_EQ(run.out, c.out) << c.command;
        EXPECT_EQ(run.err, c.code < 0 ? ErrorLine(c.code) : "") << c.command;
        EXPECT_EQ(run.status, c.code == 0 ? 0 : 1) << c.command;
    }
}

TEST(ConsoleErrors, OneFailureAmongSuccessesFailsTheRun) {
    ScratchDir dir;
    const std::string listing = "list size = 0, all list info:\n\n";
    Outcome by_option = RunConsole({"-c", "dir", "-c", "bogus", "-c", "dir"}, "");
    Outcome by_script = RunConsole({}, "dir\nbogus\ndir\n");
    for (const Outcome& run : {by_option, by_script}) {
        EXPECT_EQ(run.out, listing + listing);
        EXPECT_EQ(run.err, ErrorLine(ERR_INVALID_COMMAND));
        EXPECT_EQ(run.status, 1);
    }
}

TEST(ConsoleOptions, CommandsRunInOrderAndStandardInputIsLeftUnread) {
    ScratchDir dir;
    Touch("a.so");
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

TEST(ConsoleStart, MalformedKeyStopsBeforeAnyCommand) {
    ScratchDir dir;
    Touch("a.so");
    Outcome run = RunConsole({"-c", "add 0,a.so"}, "", ".", {"PLAKOR_INT_KEY=twelve"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(ErrorLine(ERR_INVALID_PARAM)), std::string::npos) << run.err;
    EXPECT_FALSE(Exists("data/plakor.dat"));
}

TEST(ConsoleListing, ThousandsOfRecordsPrintWhole) {
    ScratchDir dir;
    std::vector<TDllInfo> records;
    for (int i = 0; i < 5000; ++i) {
        std::string path = "plugins/p" + std::to_string(i) + ".so";
        Touch(path);
        records.push_back(plakor_test::Record(i % 3, path, 6001 + i));
    }
    console_test::WriteRegistry(records);
    const std::string listing = console_test::LibraryText("dir");
    ASSERT_EQ(listing.rfind("list size = 5000, all list info:\n", 0), 0u);
    ASSERT_NE(listing.find("11000    motor     plugins/p4999.so\n"), std::string::npos);
    // Twice in one run: the grown buffer serves the second listing too.
    Outcome run = RunConsole({}, "dir\ndir 2\ndir\n");
    EXPECT_EQ(run.out, listing + console_test::LibraryText("dir 2") + listing);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

}  // namespace
