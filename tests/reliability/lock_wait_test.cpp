// A change's wait for the directory lock: its setting, and how it fails, gives up or stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "plakor.h"
#include "manage.h"
#include "directory_lock.h"
#include "sys_calls.h"
#include "host_process.h"
#include "test_util.h"

namespace {

using plakor_reliability::ChildSucceeded;
using plakor_reliability::InHost;
using plakor_reliability::Problem;
using plakor_test::Exists;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// Holds the directory lock of data/ in a child until its pipe closes.
struct LockHolder {
    pid_t pid = -1;
    int release = -1;
};

LockHolder HoldLock() {
    int gate[2], held[2];
    LockHolder holder;
    if (pipe(gate) != 0 || pipe(held) != 0) return holder;
    holder.pid = fork();
    if (holder.pid == 0) {
        close(gate[1]);
        close(held[0]);
        int fd = open("data", O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        (void)!write(held[1], "h", 1);
        char byte;
        (void)!read(gate[0], &byte, 1);
        _exit(0);
    }
    close(gate[0]);
    close(held[1]);
    char byte;
    if (read(held[0], &byte, 1) != 1) holder.pid = -1;
    close(held[0]);
    holder.release = gate[1];
    return holder;
}

bool Release(const LockHolder& holder) {
    close(holder.release);
    return ChildSucceeded(holder.pid);
}

// A setting of the lock wait: set for one scope.
class LockTimeout {
public:
    explicit LockTimeout(const char* value) { setenv("PLAKOR_LOCK_TIMEOUT_MS", value, 1); }
    ~LockTimeout() { unsetenv("PLAKOR_LOCK_TIMEOUT_MS"); }
    LockTimeout(const LockTimeout&) = delete;
    LockTimeout& operator=(const LockTimeout&) = delete;
};

// flock refused, as some network file systems refuse it on a directory.
class NoFlock : public plakor::SysCalls {
public:
    int Flock(int, int) override {
        errno = ENOLCK;
        return -1;
    }
};

// Where the lock cannot be taken, a change fails with ERR_SAVE_FAILED and
// errno says why; nothing is written.
TEST(LockWait, ALockThatCannotBeTakenFailsTheChangeWithErrnoSet) {
    ScratchDir dir;
    Touch("a.so");
    NoFlock sys;
    CManage registry(plakor::CipherKeys(), sys);
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    errno = 0;
    EXPECT_EQ(registry.AddDllInfo(&info), ERR_SAVE_FAILED);
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_FALSE(Exists("data/plakor.dat"));
}

// Another process holds the lock for longer than a change waits: the
// change returns ERR_BUSY once the setting's wait is over, and well before
// the default's would be (a bound loose enough for a loaded machine, which
// tells the setting from the default); it changes nothing, and succeeds
// once the lock is free.  The holder is stopped, as in a debugger.
TEST(LockWait, ChangeGivesUpOnALockHeldTooLong) {
    constexpr long kWellBeforeTheDefaultMs = plakor::kDefaultLockTimeoutMs / 2;
    struct Case {
        const char* setting;
        long wait_ms;
    };
    for (const Case& c : {Case{"50", 50}, Case{"0", 0}}) {
        SCOPED_TRACE(std::string("PLAKOR_LOCK_TIMEOUT_MS=") + c.setting);
        ScratchDir dir;
        Touch("a.so");
        LockTimeout setting(c.setting);
        ASSERT_EQ(plakor_init(), PLAKOR_OK);
        LockHolder holder = HoldLock();
        ASSERT_GT(holder.pid, 0);
        kill(holder.pid, SIGSTOP);
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(add_dll_info(&info), ERR_BUSY);
        const long waited_ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count());
        EXPECT_GE(waited_ms, c.wait_ms);
        EXPECT_LT(waited_ms, kWellBeforeTheDefaultMs);
        EXPECT_EQ(plakor_command_n("add 0,a.so", nullptr, 0, nullptr), ERR_BUSY);
        EXPECT_EQ(get_vision_dll_list(nullptr), 0);
        EXPECT_FALSE(Exists("data/plakor.dat"));
        kill(holder.pid, SIGCONT);
        ASSERT_TRUE(Release(holder));
        EXPECT_EQ(add_dll_info(&info), PLAKOR_OK);
        EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
    }
}

// A SIGTERM pending while the caller blocks it ends the wait at once,
// whatever the setting.
TEST(LockWait, PendingSigtermEndsTheWait) {
    ScratchDir dir;
    Touch("a.so");
    LockTimeout setting("600000");
    std::string problem = InHost([] {
        if (plakor_init() != PLAKOR_OK) return std::string("init failed");
        LockHolder holder = HoldLock();
        if (holder.pid < 0) return std::string("no holder");
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        std::thread([] {
            usleep(20000);
            kill(getpid(), SIGTERM);
        }).detach();
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        int result = add_dll_info(&info);
        Release(holder);
        if (result != ERR_BUSY) return Problem("the add", result);
        return std::string();
    });
    EXPECT_EQ(problem, "");
    EXPECT_FALSE(Exists("data/plakor.dat"));
}

TEST(LockWait, MalformedSettingFailsInit) {
    ScratchDir dir;
    for (const char* value : {"", "x", "-1", "10ms", " 5", "99999999999", "86400001"}) {
        SCOPED_TRACE(std::string("\"") + value + "\"");
        LockTimeout setting(value);
        EXPECT_EQ(plakor_init(), ERR_INVALID_PARAM);
        EXPECT_EQ(get_dll_info(6001, nullptr), ERR_NOT_INITIALIZED);
    }
    for (const char* value : {"0", "250", "86400000"}) {
        SCOPED_TRACE(value);
        LockTimeout setting(value);
        EXPECT_EQ(plakor_init(), PLAKOR_OK);
        EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
    }
}

#ifdef PLAKOR_CONSOLE_PATH
// Whether process pid runs the console and blocks SIGTERM: the console does
// so only inside a call of the library.  (A child between fork and exec may
// show other masks.)
bool ConsoleBlocksSigterm(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream comm(proc + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "plakor-console") return false;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// Waits until the console has blocked SIGTERM for a while, as it does
// through a change's wait for the lock, and not only for a moment; gives
// up after 20 s (a console that never got there fails the checks after).
void AwaitConsoleInLockWait(pid_t pid) {
    for (int steady = 0, tries = 0; steady < 10 && tries < 10000; ++tries) {
        steady = ConsoleBlocksSigterm(pid) ? steady + 1 : 0;
        usleep(2000);
    }
}

// The console told to stop while its change waits for the lock: it says
// the change was not made and exits with a failure, and the change is not
// made once the lock is free either.
TEST(LockWait, ConsoleStopsWaitingAtSigterm) {
    ScratchDir dir;
    Touch("a.so");
    LockHolder holder = HoldLock();
    ASSERT_GT(holder.pid, 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t console = fork();
    if (console == 0) {
        dup2(out[1], STDERR_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        setenv("PLAKOR_LOCK_TIMEOUT_MS", "600000", 1);
        execl(PLAKOR_CONSOLE_PATH, PLAKOR_CONSOLE_PATH, "-c", "add 0,a.so", "-c", "dir",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    AwaitConsoleInLockWait(console);
    kill(console, SIGTERM);
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(console, &status, 0), console);
    ASSERT_TRUE(Release(holder));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(text.find("error -979"), std::string::npos) << text;
    EXPECT_NE(text.find("the change was not made"), std::string::npos) << text;
    EXPECT_EQ(text.find("list size"), std::string::npos) << "the run went on: " << text;
    EXPECT_FALSE(Exists("data/plakor.dat"));
}
#endif

}  // namespace
