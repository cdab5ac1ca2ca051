// The change descriptor and the generation: every committed change, of
// this process or another, by the library or by hand, wakes the
// descriptor and moves the generation; a change that fails moves
// nothing; without inotify the generation still tells by polling.
// Waits are hang guards only: a wake-up is awaited for seconds, and
// "not readable" is asked of a descriptor just drained, with no wait.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plakor.h"
#include "background_close.h"
#include "command.h"
#include "manage.h"
#include "paths.h"
#include "registry_file.h"
#include "sys_calls.h"
#include "held_call.h"
#include "registry_check.h"
#include "test_util.h"
#ifdef PLAKOR_CONSOLE_PATH
#include "console/console_process.h"
#endif

namespace {

using plakor_reliability::WaitReadable;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

constexpr int kHangGuardMs = 20000;

// Runs body in a forked process: true when it returned true there.
bool InAnotherProcess(const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool AddElsewhere(const std::string& path) {
    return InAnotherProcess([path] {
        Touch(path);
        CManage other;
        TDllInfo info = Record(DLL_TYPE_MOTOR, path);
        return other.AddDllInfo(&info) == PLAKOR_OK;
    });
}

int RecordCount(CManage& registry) {
    int n = 0;
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type)
        n += registry.GetDllList(type, nullptr);
    return n;
}

// The registry file of records written under tmp_name, with its plug-in
// files, for an operator to move in by rename as one restoring a copy does.
void PrepareFile(const std::vector<TDllInfo>& records, const std::string& tmp_name) {
    for (const TDllInfo& r : records) Touch(r.filepath);
    Touch(tmp_name);  // and its directory
    plakor_test::WriteBytes(tmp_name, plakor::EncodeImage(records, plakor::CipherKeys()));
}

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

// A host watching one directory: its registry, descriptor and the
// generation it last saw.
class Watching : public ::testing::Test {
protected:
    explicit Watching(bool with_data_dir = true) : dir_(with_data_dir) {}
    void SetUp() override {
        fd_ = registry_.ChangeFd();
        ASSERT_GE(fd_, 0) << std::strerror(errno);
        seen_ = registry_.Generation();
        ASSERT_FALSE(WaitReadable(fd_, 0)) << "a fresh descriptor woke";
    }
    // Takes the wake-ups of what the test made so far (plug-in files, a
    // directory beside data/), each of which wakes the descriptor by
    // itself: only what follows can wake it then.
    void Settle() {
        seen_ = registry_.Generation();
        EXPECT_FALSE(WaitReadable(fd_, 0)) << "readable after the generation was read";
    }
    // The descriptor woke, the generation moved, and reading it drained
    // the descriptor.
    ::testing::AssertionResult WokeAndMoved() {
        if (!WaitReadable(fd_, kHangGuardMs))
            return ::testing::AssertionFailure() << "the descriptor did not wake";
        unsigned long now = registry_.Generation();
        if (now == seen_) return ::testing::AssertionFailure() << "the generation stayed";
        seen_ = now;
        if (WaitReadable(fd_, 0))
            return ::testing::AssertionFailure() << "reading the generation left it readable";
        return ::testing::AssertionSuccess();
    }

    ScratchDir dir_;
    CManage registry_;
    int fd_ = -1;
    unsigned long seen_ = 0;
};

TEST_F(Watching, AnotherProcessesAddWakesTheHost) {
    ASSERT_TRUE(AddElsewhere("other/a.so"));
    EXPECT_TRUE(WokeAndMoved());
    EXPECT_EQ(RecordCount(registry_), 1);
    ASSERT_TRUE(AddElsewhere("other/b.so"));
    EXPECT_TRUE(WokeAndMoved()) << "the second change";
    EXPECT_EQ(RecordCount(registry_), 2);
}

TEST_F(Watching, ThisProcessesChangesWakeTheHost) {
    Touch("a.so");
    Settle();
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(registry_.AddDllInfo(&info), PLAKOR_OK);
    EXPECT_TRUE(WokeAndMoved()) << "add";
    std::string text;
    ASSERT_EQ(plakor::Command(registry_, "del 6001", &text), PLAKOR_OK);
    EXPECT_TRUE(WokeAndMoved()) << "del command";
    const TDllInfo restored[] = {Record(DLL_TYPE_ROBOT, "a.so", 6100)};
    std::size_t bad = 0;
    ASSERT_EQ(registry_.ImportDllList(restored, 1, &bad), PLAKOR_OK);
    EXPECT_TRUE(WokeAndMoved()) << "import";
}

// The file a change replaced is closed later, off the caller's thread:
// that close must not wake the host after it has taken the change.
TEST_F(Watching, ClosingTheReplacedFileWakesNobody) {
    Touch("a.so");
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(registry_.AddDllInfo(&info), PLAKOR_OK);
    EXPECT_TRUE(WokeAndMoved()) << "add";
    info.type = DLL_TYPE_MOTOR;
    ASSERT_EQ(registry_.UpdateDllInfo(&info), PLAKOR_OK);  // replaces the added file
    EXPECT_TRUE(WokeAndMoved()) << "update";
    plakor::FinishBackgroundCloses();
    EXPECT_FALSE(WaitReadable(fd_, 0)) << "the close of the replaced file woke the host";
}

// The file written in data/ itself, or in a directory beside it, and
// moved into place.
TEST_F(Watching, FileMovedInByHandWakesTheHost) {
    int id = 6007;
    for (const char* written_as : {"data/restore.tmp", "staging/plakor.dat"}) {
        SCOPED_TRACE(written_as);
        PrepareFile({Record(DLL_TYPE_VISION, "r/a.so", id)}, written_as);
        Settle();
        ASSERT_EQ(std::rename(written_as, plakor::kDataFile), 0);
        EXPECT_TRUE(WokeAndMoved());
        TDllInfo out;
        EXPECT_EQ(registry_.GetDllInfo(id, &out), PLAKOR_OK);
        ++id;
    }
}

// data/ itself replaced by another directory: the new one is watched
// from then on.
TEST_F(Watching, DataDirectoryReplacedByHandWakesTheHostAndIsWatched) {
    ASSERT_EQ(mkdir("restored", 0755), 0);
    Touch("r/a.so");
    plakor_test::WriteBytes("restored/plakor.dat",
                            plakor::EncodeImage({Record(DLL_TYPE_VISION, "r/a.so", 6007)},
                                                plakor::CipherKeys()));
    Settle();
    ASSERT_EQ(std::rename("data", "data.old"), 0);
    ASSERT_EQ(std::rename("restored", "data"), 0);
    EXPECT_TRUE(WokeAndMoved());
    EXPECT_EQ(RecordCount(registry_), 1);
    ASSERT_TRUE(AddElsewhere("other/a.so"));
    EXPECT_TRUE(WokeAndMoved()) << "a change in the new data/";
    EXPECT_EQ(RecordCount(registry_), 2);
}

class WatchingWithoutDataDir : public Watching {
protected:
    WatchingWithoutDataDir() : Watching(false) {}
};

// Without data/, changes live in this process's memory alone and still
// wake it; data/ made later is watched.
TEST_F(WatchingWithoutDataDir, InMemoryChangesAndALaterDataDirWakeTheHost) {
    Touch("a.so");
    Settle();
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(registry_.AddDllInfo(&info), PLAKOR_OK);
    EXPECT_TRUE(WokeAndMoved()) << "in memory";
    ASSERT_EQ(mkdir("data", 0755), 0);
    ASSERT_TRUE(WaitReadable(fd_, kHangGuardMs)) << "data/ made";
    seen_ = registry_.Generation();
    ASSERT_TRUE(AddElsewhere("other/b.so"));
    EXPECT_TRUE(WokeAndMoved()) << "a change in the new data/";
}

// Holds the first sync of a directory, the save's after its rename,
// until Release().
class HeldDirectorySync : public plakor::SysCalls {
public:
    int Fsync(int fd) override {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) gate_.Hold();
        return SysCalls::Fsync(fd);
    }
    void WaitHeld() { gate_.WaitHeld(); }
    void Release() { gate_.Release(); }

private:
    plakor_reliability::HeldCall gate_;
};

// This process's change wakes the descriptor by itself, not through the
// file events of its save: a host that took those while the save was
// still going on is woken again when the change is committed.
TEST(ChangeNotice, OwnChangeWakesTheHostOnceItsFileEventsWereTaken) {
    ScratchDir dir;
    Touch("a.so");
    HeldDirectorySync sys;
    CManage registry(plakor::CipherKeys(), sys);
    const int fd = registry.ChangeFd();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const unsigned long seen = registry.Generation();
    int result = -1;
    std::thread saver([&registry, &result] {
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        result = registry.AddDllInfo(&info);
    });
    sys.WaitHeld();
    EXPECT_TRUE(WaitReadable(fd, kHangGuardMs)) << "the save's rename";
    EXPECT_EQ(registry.Generation(), seen) << "the change was seen before its save ended";
    EXPECT_FALSE(WaitReadable(fd, 0)) << "readable after the generation was read";
    sys.Release();
    saver.join();
    EXPECT_EQ(result, PLAKOR_OK);
    EXPECT_TRUE(WaitReadable(fd, kHangGuardMs)) << "the committed change did not wake the host";
    EXPECT_NE(registry.Generation(), seen);
}

// A failing SysCalls: every rename fails, so no save goes through.
class NoRename : public plakor::SysCalls {
public:
    int Renameat(int, const char*, int, const char*, unsigned) override {
        errno = EIO;
        return -1;
    }
};

TEST(ChangeNotice, FailedChangesMoveNothing) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    NoRename sys;
    {
        CManage writer;
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        ASSERT_EQ(writer.AddDllInfo(&info), PLAKOR_OK);
    }
    CManage registry(plakor::CipherKeys(), sys);
    ASSERT_GE(registry.ChangeFd(), 0);
    const unsigned long before = registry.Generation();
    TDllInfo missing = Record(DLL_TYPE_VISION, "gone.so");
    TDllInfo taken = Record(DLL_TYPE_VISION, "a.so");
    TDllInfo fresh = Record(DLL_TYPE_MOTOR, "b.so");
    const TDllInfo twice[] = {Record(0, "b.so", 6001), Record(1, "b.so", 6001)};
    const TDllInfo restore[] = {Record(0, "b.so", 6001)};
    std::size_t bad = 0;
    EXPECT_EQ(registry.AddDllInfo(&missing), ERR_FILE_NOT_EXIST);
    EXPECT_EQ(registry.AddDllInfo(&taken), ERR_ALREADY_EXISTS);
    EXPECT_EQ(registry.DelDllInfo(6999), ERR_NOT_FOUND);
    EXPECT_EQ(registry.ImportDllList(twice, 2, &bad), ERR_INVALID_PARAM);
    EXPECT_EQ(registry.AddDllInfo(&fresh), ERR_SAVE_FAILED);
    EXPECT_EQ(registry.ImportDllList(restore, 1, &bad), ERR_SAVE_FAILED);
    EXPECT_EQ(registry.Generation(), before);
    EXPECT_EQ(RecordCount(registry), 1);
}

// Each call that makes the descriptor failing in turn: the call says so,
// leaves no descriptor open, and the generation still moves by polling.
class FailingNotice : public plakor::SysCalls {
public:
    explicit FailingNotice(std::string failing) : failing_(std::move(failing)) {}
    int InotifyInit(int flags) override {
        return Fails("inotify_init1") ? -1 : SysCalls::InotifyInit(flags);
    }
    int InotifyAddWatch(int fd, const char* path, std::uint32_t mask) override {
        // The watch of the registry's directory, as opposed to data/'s.
        const std::string watched = path;
        const bool base = watched.size() < 4 || watched.compare(watched.size() - 4, 4, "data") != 0;
        return Fails("inotify_add_watch of the base") && base
                   ? -1
                   : SysCalls::InotifyAddWatch(fd, path, mask);
    }
    int EpollCreate(int flags) override {
        return Fails("epoll_create1") ? -1 : SysCalls::EpollCreate(flags);
    }
    int EpollCtl(int epfd, int op, int fd, struct epoll_event* event) override {
        return Fails("epoll_ctl") ? -1 : SysCalls::EpollCtl(epfd, op, fd, event);
    }
    int EventFd(unsigned int initval, int flags) override {
        return Fails("eventfd") ? -1 : SysCalls::EventFd(initval, flags);
    }

private:
    bool Fails(const char* name) {
        if (failing_ != name) return false;
        errno = name == std::string("inotify_init1") ? ENOSYS : EMFILE;
        return true;
    }
    std::string failing_;
};

TEST(ChangeNotice, WithoutTheDescriptorTheGenerationStillMoves) {
    for (const char* failing : {"epoll_create1", "inotify_init1", "eventfd",
                                "inotify_add_watch of the base", "epoll_ctl"}) {
        SCOPED_TRACE(failing);
        ScratchDir dir;
        FailingNotice sys(failing);
        CManage registry(plakor::CipherKeys(), sys);
        const std::size_t open_before = OpenDescriptors();
        errno = 0;
        EXPECT_EQ(registry.ChangeFd(), ERR_NOTIFY_UNAVAILABLE);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(OpenDescriptors(), open_before) << "a descriptor was left open";
        const unsigned long before = registry.Generation();
        ASSERT_TRUE(AddElsewhere("other/a.so"));
        EXPECT_NE(registry.Generation(), before);
    }
}

TEST(ChangeNotice, OneDescriptorClosedOnExecAndWithTheRegistry) {
    ScratchDir dir;
    int fd = -1;
    {
        CManage registry;
        fd = registry.ChangeFd();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(registry.ChangeFd(), fd);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

#ifdef PLAKOR_CONSOLE_PATH
// A host's poll loop through the exports, woken by an operator's add
// made with plakor-console in another process.
TEST(ChangeNotice, HostIsWokenByTheConsolesAdd) {
    ScratchDir dir;
    Touch("plugins/cam.so");
    ASSERT_EQ(plakor_init(), PLAKOR_OK);
    const int fd = plakor_change_fd();
    ASSERT_GE(fd, 0);
    unsigned long seen = 0, now = 0;
    ASSERT_EQ(plakor_generation(&seen), PLAKOR_OK);
    EXPECT_EQ(plakor_generation(nullptr), ERR_INVALID_PARAM);
    console_test::Outcome add = console_test::RunConsole({"-c", "add 0,plugins/cam.so"}, "");
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_TRUE(WaitReadable(fd, kHangGuardMs));
    ASSERT_EQ(plakor_generation(&now), PLAKOR_OK);
    EXPECT_NE(now, seen);
    EXPECT_EQ(get_vision_dll_list(nullptr), 1);
    EXPECT_FALSE(WaitReadable(fd, 0));
    EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
}
#endif

// The descriptor watches the registry of the directory current when the
// registry was made, also when the host has changed directory since.
TEST(ChangeNotice, WatchesTheRegistryOfTheInitDirectoryAfterChdir) {
    ScratchDir dir;
    CManage registry;
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    ASSERT_EQ(chdir("elsewhere"), 0);
    const int fd = registry.ChangeFd();
    ASSERT_GE(fd, 0);
    registry.Generation();
    plakor_test::WriteBytes("../data/restored.dat",
                            plakor::EncodeImage({Record(0, "a.so", 6001)}, plakor::CipherKeys()));
    ASSERT_EQ(std::rename("../data/restored.dat", "../data/plakor.dat"), 0);
    EXPECT_TRUE(WaitReadable(fd, kHangGuardMs)) << "a file moved into the registry's data/";
    ASSERT_EQ(chdir(".."), 0);
}

// A child forked without exec has a descriptor of its own: what it reads
// of the registry takes no wake-up of its parent's.
TEST(ChangeNotice, AForkedChildTakesNoWakeUpOfItsParent) {
    ScratchDir dir;
    CManage registry;
    const int fd = registry.ChangeFd();
    ASSERT_GE(fd, 0);
    const unsigned long seen = registry.Generation();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        char byte;
        bool ok = read(go[0], &byte, 1) == 1 && registry.ChangeFd() >= 0;
        registry.Generation();
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(AddElsewhere("b.so"));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(go[0]);
    close(go[1]);
    EXPECT_TRUE(WaitReadable(fd, kHangGuardMs)) << "the child took the parent's wake-up";
    EXPECT_NE(registry.Generation(), seen);
}

}  // namespace
