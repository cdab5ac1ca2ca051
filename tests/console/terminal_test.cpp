// plakor-console at a pseudo-terminal, typed at as an operator would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/console_process.h"
#include "test_util.h"

namespace {

using console_test::Occurrences;
using console_test::Terminal;
using plakor_test::ScratchDir;
using plakor_test::Touch;

constexpr const char* kPrompt = "plakor> ";
constexpr const char* kUpArrow = "\x1b[A";
constexpr const char* kCtrlC = "\x03";
constexpr const char* kCtrlD = "\x04";
constexpr const char* kCtrlR = "\x12";
constexpr bool kLineEditing = PLAKOR_CONSOLE_LINE_EDITING != 0;

// Types keys once line editing has the terminal: libedit writes its
// prompt before it sets the terminal up, and the terminal's own editing
// would take a Ctrl-D or Ctrl-R typed in between.
void TypeAtPrompt(Terminal& terminal, const std::string& keys) {
    if (kLineEditing) {
        ASSERT_TRUE(terminal.WaitForRawMode()) << terminal.Screen();
    }
    terminal.Type(keys);
}

// Types a line and waits for the prompt that follows its output.
void Enter(Terminal& terminal, const std::string& line) {
    int prompts = Occurrences(terminal.Screen(), kPrompt);
    TypeAtPrompt(terminal, line + "\r");
    ASSERT_TRUE(terminal.WaitFor(kPrompt, prompts + 1)) << terminal.Screen();
}

TEST(ConsoleTerminal, RecallsWithUpArrowDropsLineOnCtrlCAndQuits) {
    ScratchDir dir;
    Touch("plugins/cam.so");
    Terminal terminal({}, dir.path());
    ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Screen();

    Enter(terminal, "add 0,plugins/cam.so");
    ASSERT_TRUE(terminal.WaitFor("dll add success."));
    Enter(terminal, "dir");
    ASSERT_EQ(Occurrences(terminal.Screen(), "6001    vision    plugins/cam.so"), 1);
    if (kLineEditing) {
        Enter(terminal, kUpArrow);  // brings "dir" back
        ASSERT_EQ(Occurrences(terminal.Screen(), "6001    vision    plugins/cam.so"), 2)
            << terminal.Screen();
    }

    // A half-typed line that Ctrl-C must drop, not join to the next one.
    TypeAtPrompt(terminal, "del 6001");
    ASSERT_TRUE(terminal.WaitFor("del 6001"));
    int prompts = Occurrences(terminal.Screen(), kPrompt);
    TypeAtPrompt(terminal, kCtrlC);
    ASSERT_TRUE(terminal.WaitFor(kPrompt, prompts + 1)) << terminal.Screen();
    Enter(terminal, "dir 6001");
    EXPECT_TRUE(terminal.WaitFor("list info:")) << terminal.Screen();
    EXPECT_EQ(Occurrences(terminal.Screen(), "dll delete success."), 0);
    EXPECT_EQ(Occurrences(terminal.Screen(), "param must is dll id."), 0);

    TypeAtPrompt(terminal, "quit\r");
    EXPECT_EQ(terminal.Finish(), 0) << terminal.Screen();
}

TEST(ConsoleTerminal, CtrlDOnAnEmptyLineLeavesOnAFreshRow) {
    ScratchDir dir;
    Terminal terminal({"-C", dir.path()}, "/");
    ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Screen();
    Enter(terminal, "bogus");
    TypeAtPrompt(terminal, kCtrlD);
    // An operator saw the failure; leaving is still a success.
    EXPECT_EQ(terminal.Finish(), 0) << terminal.Screen();
    const std::string& screen = terminal.Screen();
    std::string after_prompt = screen.substr(screen.rfind(kPrompt) + std::strlen(kPrompt));
    EXPECT_NE(after_prompt.find('\n'), std::string::npos) << screen;
}

TEST(ConsoleTerminal, SaysAtStartThatChangesWillNotBeSaved) {
    ScratchDir dir(false);
    Terminal terminal({}, dir.path());
    ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Screen();
    EXPECT_EQ(Occurrences(terminal.Screen(), "data/ is missing: changes will not be saved"), 1)
        << terminal.Screen();
    TypeAtPrompt(terminal, "quit\r");
    EXPECT_EQ(terminal.Finish(), 0);
}

std::string FileText(const std::string& path) {
    std::vector<unsigned char> bytes = plakor_test::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// One session at a terminal: each line entered in turn, then quit.
void Session(const ScratchDir& dir, const std::vector<std::string>& lines,
             const console_test::Environment& env = {}) {
    Terminal terminal({}, dir.path(), env);
    ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Screen();
    for (const std::string& line : lines) Enter(terminal, line);
    TypeAtPrompt(terminal, "quit\r");
    EXPECT_EQ(terminal.Finish(), 0) << terminal.Screen();
}

TEST(ConsoleTerminal, HistoryIsRecalledAfterARestart) {
    if (!kLineEditing) GTEST_SKIP() << "built without libedit";
    ScratchDir dir;
    Touch("plugins/cam.so");
    Session(dir, {"add 0,plugins/cam.so", "dir 6001", "dir 6001"});
    const std::string file = dir.path() + "/.local/state/plakor/history";
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The repeated line is kept once; quit is a line like any other.
    EXPECT_EQ(FileText(file), "add 0,plugins/cam.so\ndir 6001\nquit\n");

    Terminal terminal({}, dir.path());
    ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Screen();
    Enter(terminal, std::string(kUpArrow) + kUpArrow);  // past "quit" to "dir 6001"
    EXPECT_EQ(Occurrences(terminal.Screen(), "6001    vision    plugins/cam.so"), 1)
        << terminal.Screen();
    Enter(terminal, std::string(kCtrlR) + "dir 6");  // searched back
    EXPECT_EQ(Occurrences(terminal.Screen(), "6001    vision    plugins/cam.so"), 2)
        << terminal.Screen();
    // Each line is in the file as soon as it is entered (the searched one
    // equals the one before it): a killed console
    // (the terminal's end) keeps it.
    Enter(terminal, "dir 1");
    EXPECT_EQ(FileText(file), "add 0,plugins/cam.so\ndir 6001\nquit\ndir 6001\ndir 1\n");
}

TEST(ConsoleTerminal, HistoryFileIsChosenBySettingsAndBounded) {
    if (!kLineEditing) GTEST_SKIP() << "built without libedit";
    struct Case {
        std::string setting;  // "NAME=VALUE", VALUE under the directory; empty: none
        std::string file;     // relative to the directory; empty: none is written
    };
    const std::vector<Case> cases = {
        {"", ".local/state/plakor/history"},
        {"XDG_STATE_HOME=state", "state/plakor/history"},
        {"PLAKOR_HISTORY=mine", "mine"},
        {"PLAKOR_HISTORY=", ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        console_test::Environment env;
        std::size_t equals = c.setting.find('=');
        if (equals != std::string::npos) {
            std::string value = c.setting.substr(equals + 1);
            env.push_back(c.setting.substr(0, equals + 1) +
                          (value.empty() ? "" : dir.path() + "/" + value));
        }
        Session(dir, {"dir"}, env);
        for (const char* place : {".local/state/plakor/history", "state/plakor/history", "mine"})
            EXPECT_EQ(plakor_test::Exists(place), c.file == place) << c.setting << ": " << place;
    }

    // An older, longer file is cut back to the newest 1,000 lines.
    ScratchDir dir;
    std::string old;
    for (int i = 0; i < 1500; ++i) old += "dir " + std::to_string(i) + "\n";
    const std::string file = dir.path() + "/h";
    plakor_test::WriteBytes(file, std::vector<unsigned char>(old.begin(), old.end()));
    Session(dir, {"dir"}, {"PLAKOR_HISTORY=" + file});
    std::string kept = FileText(file);
    EXPECT_EQ(Occurrences(kept, "\n"), 1000);
    EXPECT_EQ(kept.rfind("dir 502\n", 0), 0u) << kept.substr(0, 40);
    EXPECT_EQ(kept.substr(kept.size() - 9), "dir\nquit\n");
}

TEST(ConsoleTerminal, TabCompletesWordsPathsAndIdentifiers) {
    if (!kLineEditing) GTEST_SKIP() << "built without libedit";
    ScratchDir dir;
    Touch("plugins/camera.so");
    mkdir("plugins/more", 0755);
    ASSERT_EQ(mkfifo("plugins/cpipe", 0644), 0);  // neither file nor directory: not offered
    Terminal terminal({}, dir.path());
    ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Screen();
    Enter(terminal, "ad\t0,pl\tc\t");  // add 0,plugins/camera.so
    EXPECT_TRUE(terminal.WaitFor("dll add success.")) << terminal.Screen();
    Enter(terminal, "di\t60\t");  // dir 6001
    EXPECT_TRUE(terminal.WaitFor("list info:")) << terminal.Screen();
    // Two words begin with "d": both are shown, and the line is kept.
    TypeAtPrompt(terminal, "d\t");
    EXPECT_TRUE(terminal.WaitFor("del  dir")) << terminal.Screen();
    Enter(terminal, "el 6\t");  // del 6001
    EXPECT_TRUE(terminal.WaitFor("dll delete success.")) << terminal.Screen();
    // The kinds after "add ", the identifiers after "update ".
    TypeAtPrompt(terminal, "add \t");
    EXPECT_TRUE(terminal.WaitFor("0,  1,  2,")) << terminal.Screen();
    Enter(terminal, "2,plugins/ca\t");
    EXPECT_TRUE(terminal.WaitFor("dll add success.", 2)) << terminal.Screen();
    Enter(terminal, "update 6\t1,plugins/c\t");  // update 6001,1,plugins/camera.so
    EXPECT_TRUE(terminal.WaitFor("dll update success.")) << terminal.Screen();
    TypeAtPrompt(terminal, "quit\r");
    EXPECT_EQ(terminal.Finish(), 0);
}

}  // namespace
