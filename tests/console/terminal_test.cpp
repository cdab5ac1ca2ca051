// plakor-console at a pseudo-terminal, typed at as an operator would.
#include <gtest/gtest.h>

#include <string>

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
constexpr bool kLineEditing = PLAKOR_CONSOLE_LINE_EDITING != 0;

// Types a line and waits for the prompt that follows its output.
void Enter(Terminal& terminal, const std::string& line) {
    int prompts = Occurrences(terminal.Screen(), kPrompt);
    terminal.Type(line + "\r");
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
    terminal.Type("del 6001");
    ASSERT_TRUE(terminal.WaitFor("del 6001"));
    int prompts = Occurrences(terminal.Screen(), kPrompt);
    terminal.Type(kCtrlC);
    ASSERT_TRUE(terminal.WaitFor(kPrompt, prompts + 1)) << terminal.Screen();
    Enter(terminal, "dir 6001");
    EXPECT_TRUE(terminal.WaitFor("list info:")) << terminal.Screen();
    EXPECT_EQ(Occurrences(terminal.Screen(), "dll delete success."), 0);
    EXPECT_EQ(Occurrences(terminal.Screen(), "param must is dll id."), 0);

    terminal.Type("quit\r");
    EXPECT_EQ(terminal.Finish(), 0) << terminal.Screen();
}

TEST(ConsoleTerminal, CtrlDOnAnEmptyLineLeaves) {
    ScratchDir dir;
    Terminal terminal({"-C", dir.path()}, "/");
    ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Screen();
    Enter(terminal, "bogus");
    terminal.Type(kCtrlD);
    // The failed command still counts at the end.
    EXPECT_EQ(terminal.Finish(), 1) << terminal.Screen();
}

}  // namespace
