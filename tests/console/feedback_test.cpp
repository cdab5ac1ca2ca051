// What the console says when things go wrong: a change waiting for another
// process's lock, malformed settings, a wrong string key, commands mistyped
// at the prompt; and the completion of its options in bash.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/console_process.h"
#include "console/registry_files.h"
#include "lock_wait.h"
#include "plakor.h"
#include "test_util.h"

namespace {

using console_test::Outcome;
using console_test::RunConsole;
using console_test::Terminal;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// Terminal tests wait for this text to know that a command has finished, so it must match the
// console's prompt exactly, trailing space included.
constexpr const char* kPrompt = "plakor> ";

// Holds the lock every change takes on dir/data, as another process would
// (this test is another process than the console it runs).
class HeldLock {
public:
    // The directory must already exist: otherwise open gives -1 and the flock check below fails. A
    // flock lock belongs to the open file description, so without O_CLOEXEC a started child would
    // inherit the descriptor and could keep the lock alive after the destructor closes it here.
    explicit HeldLock(const std::string& data_dir)
        : fd_(open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // This is EXPECT because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    }
    // Closing the descriptor is what releases the lock; there is no separate LOCK_UN.
    ~HeldLock() { close(fd_); }
    // A copy would close the same descriptor twice, ending the lock early and perhaps closing an
    // unrelated file that had reused the number.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

// The pid is this test's own, since the test is the holder the console has to find. The directory
// is spelled as the console prints it, so callers pass "site/data/" with the slash even where the
// lock was taken on "site/data".
std::string WaitLine(const std::string& data_dir, int timeout_ms) {
    return "plakor-console: waiting for another process (pid " + std::to_string(getpid()) +
           ") to release its lock on " + data_dir + ": up to " + std::to_string(timeout_ms) +
           " ms, as PLAKOR_LOCK_TIMEOUT_MS sets; Ctrl-C stops waiting\n";
}

TEST(ConsoleLockWait, WaitIsSaidWhileItLasts) {
    ScratchDir dir;
    ASSERT_EQ(mkdir("site", 0755), 0);
    ASSERT_EQ(mkdir("site/data", 0755), 0);
    Touch("site/a.so");
    const std::string text = "# plakor registry export 2\n6001\tvision\ta.so\n# end: 1 record\n";
    HeldLock held("site/data");
    // Short enough for the wait to run out within the test; the same 700 must appear in the
    // expected line.
    const console_test::Environment env = {"PLAKOR_LOCK_TIMEOUT_MS=700"};
    Outcome add = RunConsole({"-C", "site", "-c", "add 0,a.so"}, "", ".", env);
    EXPECT_EQ(add.status, 1);
    // The whole of stderr is compared, so the waiting line must come first, once, followed by
    // nothing but the error.
    EXPECT_EQ(add.err, WaitLine("site/data/", 700) + "plakor-console:-c:1: error -979: " +
                           plakor_error_text(ERR_BUSY) + "\n");
    Outcome import = RunConsole({"-C", "site", "--import", "-"}, text, ".", env);
    EXPECT_EQ(import.status, 1);
    // rfind with position 0 can match only at the start, so this asks that stderr begins with the
    // waiting line and leaves the import's own error text open.
    EXPECT_EQ(import.err.rfind(WaitLine("site/data/", 700), 0), 0u) << import.err;
    // A change that waits for nothing says nothing.
    Outcome free_add = RunConsole({"-C", "site", "-c", "dir"}, "", ".", env);
    EXPECT_EQ(free_add.err, "");
}

// Ctrl-C at the prompt ends the wait; the terminal's ^C does not run into
// the message that follows.
TEST(ConsoleLockWait, CtrlCEndsTheWaitOnALineOfItsOwn) {
    ScratchDir dir;
    Touch("a.so");
    HeldLock held("data");
    // A full minute, so that the Ctrl-C typed below ends the wait before the limit does.
    Terminal terminal({}, dir.path(), {"PLAKOR_LOCK_TIMEOUT_MS=60000"});
    ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Screen();
    terminal.Type("add 0,a.so\r");
    // The key must not be sent before this message shows, or it could reach the console while it
    // is not yet waiting.
    ASSERT_TRUE(terminal.WaitFor("Ctrl-C stops waiting\r\n")) << terminal.Screen();
    terminal.Type("\x03");
    ASSERT_TRUE(terminal.WaitFor("the change was not made")) << terminal.Screen();
    ASSERT_TRUE(terminal.WaitFor(kPrompt, 2)) << terminal.Screen();
    const std::string& screen = terminal.Screen();
    std::size_t error = screen.find("error -979");
    ASSERT_NE(error, std::string::npos);
    // Had the echoed ^C run into the message, the character before "error" would be 'C' instead of
    // a newline.
    EXPECT_EQ(screen[error - 1], '\n') << screen;
    terminal.Type("quit\r");
    EXPECT_EQ(terminal.Finish(), 0);
}

TEST(ConsoleLockWait, HolderIsFoundInProcLocks) {
    // Lines in the layout of /proc/locks: the pid follows the access mode, then device and inode
    // as major:minor:inode. An arrow marks a process still waiting for the lock.
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 300 fe:00:77 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 100 fe:00:42 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 200 fe:00:77 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 400 08:01:77 0 EOF\n";
    // Inode 77 occurs three times: 300 is passed over as a POSIX lock, 200 as a mere waiter, which
    // leaves 400. The device is not compared, as 400 sits on 08:01 and the others on fe:00.
    EXPECT_EQ(console::LockHolderIn(locks, 77, 100), 400);
    EXPECT_EQ(console::LockHolderIn(locks, 42, 100), 0) << "our own lock";
    // The same line as above, but now the caller is pid 1, so holder 100 is reported; 0 stands for
    // no holder found.
    EXPECT_EQ(console::LockHolderIn(locks, 42, 1), 100);
    EXPECT_EQ(console::LockHolderIn(locks, 9, 1), 0);
    EXPECT_EQ(console::LockHolderIn("", 9, 1), 0);
}

// Every malformed setting is named, in every mode that starts the registry.
TEST(ConsoleStart, EveryMalformedSettingIsNamed) {
    const std::string timeout =
        "plakor-console: PLAKOR_LOCK_TIMEOUT_MS is malformed: it must be a number of "
        "milliseconds from 0 to 86400000\n";
    const std::string int_key =
        "plakor-console: PLAKOR_INT_KEY is malformed: it must be a decimal 32-bit integer\n";
    const std::string cannot = "plakor-console: cannot start the registry: error -1000: " +
                               std::string(plakor_error_text(ERR_INVALID_PARAM)) + "\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-c", "dir"}, {"--export"}, {"--import", "-"}, {"--edit"}}) {
        ScratchDir dir;
        // A well-formed export without records, so that --import has nothing but the settings to
        // fail on.
        const std::string text = "# plakor registry export 2\n# end: 0 records\n";
        Outcome one = RunConsole(args, text, ".", {"PLAKOR_LOCK_TIMEOUT_MS=soon"});
        EXPECT_EQ(one.err, timeout + cannot) << args[0];
        EXPECT_EQ(one.status, 1) << args[0];
        // 86400001 is one past the upper limit. Both settings are reported in a fixed order, the
        // integer key first although it is set last here, and the closing error appears once.
        Outcome two = RunConsole(args, text, ".",
                                 {"PLAKOR_LOCK_TIMEOUT_MS=86400001", "PLAKOR_INT_KEY=x"});
        EXPECT_EQ(two.err, int_key + timeout + cannot) << args[0];
    }
}

// A wrong string key leaves the header valid and every path noise.
TEST(ConsoleCheck, WrongStringKeyIsHinted) {
    ScratchDir dir;
    for (const char* path : {"plugins/camera.so", "plugins/arm.so", "plugins/grip.so"})
        Touch(path);
    // The registry is written by this process, without the key that the first check below is
    // given.
    console_test::WriteRegistry({Record(0, "plugins/camera.so", 6001),
                                 Record(1, "plugins/arm.so", 6002),
                                 Record(2, "plugins/grip.so", 6003)});
    const std::string hint = "hint: most paths read as noise, not as file names: is "
                             "PLAKOR_STRING_KEY right?";
    Outcome wrong = RunConsole({"--check"}, "", ".", {"PLAKOR_STRING_KEY=not-the-key"});
    EXPECT_NE(wrong.out.find(hint), std::string::npos) << wrong.out;
    EXPECT_EQ(wrong.status, 1);
    // Plug-in files gone with their names intact are no reason for it.
    unlink("plugins/camera.so");
    // Two of three files are now missing, so the check still fails, but the stored paths read as
    // names and the hint must stay away.
    unlink("plugins/arm.so");
    Outcome gone = RunConsole({"--check"}, "");
    EXPECT_EQ(gone.out.find("hint:"), std::string::npos) << gone.out;
    EXPECT_EQ(gone.status, 1);
}

TEST(ConsoleTerminal, PromptSaysWhatLoadedAndPointsToHelp) {
    ScratchDir dir;
    Touch("a.so");
    console_test::WriteRegistry({Record(0, "a.so", 6001)});
    Terminal terminal({}, dir.path());
    ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Screen();
    const std::string editing = PLAKOR_CONSOLE_LINE_EDITING != 0 ? "on" : "off";
    EXPECT_NE(terminal.Screen().find(": 1 record loaded, line editing " + editing +
                                     "; type ? for help, quit to leave."),
              std::string::npos) << terminal.Screen();
    struct Typed {
        const char* line;
        const char* hint;
    };
    // Some hints are cut before their closing bracket, because each is looked up as a substring of
    // the screen.
    const std::vector<Typed> typed = {
        {"help", "(type ? for the list of commands)"},
        {"add", "(the form is add KIND,PATH, as in add 0,plugins/camera.so (KIND 0 vision, "
                "1 motor, 2 robot); add ? tells more)"},
        {"update 6001", "(the form is update ID,KIND,PATH"},
        {"del", "(the form is del ID, as in del 6001; del ? tells more)"},
        {"dir x", "(the form is dir, dir KIND (0, 1 or 2) or dir ID"},
    };
    // The first prompt has been seen already, and the screen keeps earlier output; the first
    // command therefore waits for prompt 2, the next for prompt 3.
    int prompts = 1;
    for (const Typed& t : typed) {
        if (PLAKOR_CONSOLE_LINE_EDITING != 0) {
            // With line editing built in, typing waits until the console has switched the terminal
            // to raw mode, so the keys reach its editor.
            ASSERT_TRUE(terminal.WaitForRawMode());
        }
        terminal.Type(std::string(t.line) + "\r");
        ASSERT_TRUE(terminal.WaitFor(kPrompt, ++prompts)) << terminal.Screen();
        EXPECT_NE(terminal.Screen().find(t.hint), std::string::npos) << t.line;
    }
    terminal.Type("quit\r");
    EXPECT_EQ(terminal.Finish(), 0);
}

// Runs the completion function of the installed script on the words
// typed so far, and returns what it offers, one a line.
std::string Completions(const std::vector<std::string>& words) {
    // Stands in for bash's own completion call by setting COMP_WORDS and COMP_CWORD by hand. The
    // last word is the one being completed: for two words COMP_CWORD is 1. Words go between single
    // quotes and so must not contain one.
    std::string script = "source '" + std::string(PLAKOR_CONSOLE_COMPLETION) +
                         "' && COMP_WORDS=(";
    for (const std::string& word : words) script += "'" + word + "' ";
    script += ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
              " && _plakor_console && printf '%s\\n' \"${COMPREPLY[@]}\"";
    // popen hands the command to sh, so the script is quoted a second time: each ' becomes '\'',
    // which closes the quote, adds a literal quote and reopens it.
    std::string quoted = "'";
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    FILE* pipe = popen(("bash -c " + quoted + "'").c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
    return out;
}

TEST(ConsoleCompletion, EveryOptionCompletesInBash) {
    ScratchDir dir;
    EXPECT_EQ(Completions({"plakor-console", "--ch"}), "--check\n");
    std::string all = Completions({"plakor-console", "-"});
    std::string help = RunConsole({"--help"}, "").out;
    // Takes every word of the help that starts with a dash after a space. In " -x, --long=V" the
    // first match ends at the comma and gives -x; the search resumes one character on and gives
    // --long, cut at the equals sign.
    for (std::size_t at = help.find(" -"); at != std::string::npos; at = help.find(" -", at + 1)) {
        std::size_t end = help.find_first_of(" ,=[]\n", at + 1);
        std::string option = help.substr(at + 1, end - at - 1);
        // The newline keeps an option from passing merely as the beginning of a longer one.
        EXPECT_NE(all.find(option + "\n"), std::string::npos) << option;
    }
    mkdir("site", 0755);
    Touch("text.txt");
    // What is offered depends on the word before: a directory after -C, a file after --import, a
    // console command after -c.
    EXPECT_EQ(Completions({"plakor-console", "-C", "si"}), "site\n");
    EXPECT_EQ(Completions({"plakor-console", "--import", "te"}), "text.txt\n");
    EXPECT_EQ(Completions({"plakor-console", "-c", "u"}), "update\n");
}

}  // namespace
