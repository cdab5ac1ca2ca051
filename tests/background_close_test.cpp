// Closing the descriptors of replaced files off the caller's thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "plakor.h"
#include "background_close.h"
#include "paths.h"
#include "registry_file.h"
#include "test_util.h"

namespace {

using plakor::FinishBackgroundCloses;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Hands fd over as the file it is now.
void CloseReleasedFile(int fd) {
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    plakor::CloseReleasedFile(fd, st.st_dev, st.st_ino, fcntl(fd, F_GETFL));
}

// Opens count descriptors of one file, then unlinks it when asked.
std::vector<int> OpenMany(const char* path, int count, bool unlink_it) {
    Touch(path);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(open(path, O_RDONLY));
    if (unlink_it) std::remove(path);
    return fds;
}

TEST(BackgroundClose, AFileStillNamedIsClosedAtOnce) {
    ScratchDir dir;
    for (int fd : OpenMany("named.so", 3, false)) {
        ASSERT_GE(fd, 0);
        CloseReleasedFile(fd);
        EXPECT_FALSE(IsOpen(fd)) << fd;
    }
}

// Descriptors of an unlinked file are all closed once the closes are
// finished, those handed over while the thread runs and after it ended.
TEST(BackgroundClose, UnlinkedFilesAreAllClosedByTheFinish) {
    ScratchDir dir;
    for (int round = 0; round < 2; ++round) {
        std::vector<int> fds = OpenMany("gone.so", 200, true);
        for (int fd : fds) {
            ASSERT_GE(fd, 0);
            CloseReleasedFile(fd);
        }
        FinishBackgroundCloses();
        for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << fd;
    }
    FinishBackgroundCloses();  // with no thread: returns at once
}

// A child forked while closes are queued has no closing thread: it closes
// what it inherited queued (all but the one the parent's thread may have
// been closing), and its own closes at once.
TEST(BackgroundClose, AForkedChildClosesAtOnce) {
    ScratchDir dir;
    std::vector<int> fds = OpenMany("gone.so", 50, true);
    for (int fd : fds) CloseReleasedFile(fd);
    pid_t child = fork();
    if (child == 0) {
        alarm(20);
        std::vector<int> own = OpenMany("child.so", 10, true);
        for (int fd : own) {
            CloseReleasedFile(fd);
            if (IsOpen(fd)) _exit(1);
        }
        FinishBackgroundCloses();
        int inherited_open = 0;
        for (int fd : fds) inherited_open += IsOpen(fd);
        _exit(inherited_open <= 1 ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    FinishBackgroundCloses();
    for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << fd;
}

// Whether a thread of this process is named name (as ps and top show it).
bool HasThreadNamed(const std::string& name) {
    bool found = false;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string line;
            found = found || (std::getline(comm, line) && line == name);
        }
        closedir(tasks);
    }
    return found;
}

// A thread joined may stay listed for a moment while the kernel reaps it.
bool ThreadGoesAway(const std::string& name) {
    for (int tries = 0; tries < 5000; ++tries) {
        if (!HasThreadNamed(name)) return true;
        usleep(1000);
    }
    return false;
}

// A read that follows a replacement of the file lets go of the old file
// through the closing thread, and plakor_deinit ends that thread.
TEST(BackgroundClose, TheRegistrysClosingThreadEndsAtDeinit) {
    ScratchDir dir;
    FinishBackgroundCloses();  // no thread of an earlier test
    ASSERT_TRUE(ThreadGoesAway("plakor-close"));
    Touch("a.so");
    Touch("b.so");
    ASSERT_EQ(plakor_init(), PLAKOR_OK);
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(add_dll_info(&info), PLAKOR_OK);
    plakor_test::WriteBytes("data/next.dat",
                            plakor::EncodeImage({Record(DLL_TYPE_MOTOR, "b.so", 6002)},
                                                plakor::CipherKeys()));
    ASSERT_EQ(std::rename("data/next.dat", plakor::kDataFile), 0);
    TDllInfo out;
    EXPECT_EQ(get_dll_info(6002, &out), PLAKOR_OK);
    EXPECT_TRUE(HasThreadNamed("plakor-close"));
    EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
    EXPECT_TRUE(ThreadGoesAway("plakor-close"));
}

// A number the host closed and used for a file of its own is the host's:
// handing the old file's descriptor over leaves it open.
TEST(BackgroundClose, ANumberTheHostReusedIsLeftOpen) {
    ScratchDir dir;
    Touch("ours.so");
    Touch("theirs.so");
    int fd = open("ours.so", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    const int flags = fcntl(fd, F_GETFL);
    int theirs = open("theirs.so", O_RDONLY);
    ASSERT_EQ(dup2(theirs, fd), fd);
    close(theirs);
    plakor::CloseReleasedFile(fd, st.st_dev, st.st_ino, flags);
    FinishBackgroundCloses();
    EXPECT_TRUE(IsOpen(fd));
    close(fd);
}

// The signals the thread named name blocks, as /proc shows them (bit n-1
// for signal n); false when no such thread runs.
bool BlockedByThread(const std::string& name, unsigned long long* blocked) {
    bool found = false;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            const std::string task = std::string("/proc/self/task/") + entry->d_name;
            std::ifstream comm(task + "/comm");
            std::string line;
            if (entry->d_name[0] == '.' || !std::getline(comm, line) || line != name) continue;
            std::ifstream status(task + "/status");
            while (std::getline(status, line))
                if (line.rfind("SigBlk:", 0) == 0) {
                    *blocked = std::stoull(line.substr(7), nullptr, 16);
                    found = true;
                }
        }
        closedir(tasks);
    }
    return found;
}

// The closing thread blocks every signal, so that the host's signals go
// to the host's own threads, even when the thread that starts it blocks none.
TEST(BackgroundClose, TheClosingThreadBlocksEverySignal) {
    ScratchDir dir;
    FinishBackgroundCloses();  // no thread of an earlier test
    ASSERT_TRUE(ThreadGoesAway("plakor-close"));
    sigset_t none, previous;
    sigemptyset(&none);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &previous), 0);
    const int fd = OpenMany("gone.so", 1, true)[0];
    CloseReleasedFile(fd);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // A thread only just made may block everything for a moment while the
    // C library starts it: the close shows that it runs with its own mask.
    for (int tries = 0; tries < 5000 && IsOpen(fd); ++tries) usleep(1000);
    ASSERT_FALSE(IsOpen(fd)) << "the closing thread did not close the file";
    unsigned long long blocked = 0;
    ASSERT_TRUE(BlockedByThread("plakor-close", &blocked)) << "no closing thread started";
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        // SIGKILL and SIGSTOP cannot be blocked, and the C library keeps
        // the signals just below SIGRTMIN for itself.
        if (signal == SIGKILL || signal == SIGSTOP || (signal > SIGSYS && signal < SIGRTMIN))
            continue;
        EXPECT_TRUE((blocked >> (signal - 1)) & 1) << "signal " << signal << " not blocked";
    }
    FinishBackgroundCloses();
}

}  // namespace
