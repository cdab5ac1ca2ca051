// Hosts that close or reuse the descriptors the library keeps: daemons that
// close every descriptor after start-up, dup2 over them, or start with 0-2
// closed. The library never reads, writes or closes a host's file on a
// number it once had, loses no acknowledged change, and reports what it
// can no longer do.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "sys_calls.h"
#include "host_process.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

using plakor_reliability::ChildSucceeded;
using plakor_reliability::FileLoadsWhole;
using plakor_reliability::InHost;
using plakor_reliability::Problem;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

std::set<int> OpenDescriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

// A host file with known bytes, to see that the library leaves it alone.
constexpr char kHostBytes[] = "the host's own file\n";

int OpenHostFile(const std::string& name) {
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, kHostBytes, sizeof kHostBytes - 1);
        lseek(fd, 0, SEEK_SET);
    }
    return fd;
}

// What went wrong with the host files on fds: closed, read from (their
// offset moved) or written to.
std::string HostFilesTouched(const std::vector<int>& fds) {
    std::string report;
    for (int fd : fds) {
        if (fcntl(fd, F_GETFD) < 0) {
            report += "the library closed host descriptor " + std::to_string(fd) + "\n";
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;  // a directory of the host's
        if (lseek(fd, 0, SEEK_CUR) != 0)
            report += "the library read or wrote host descriptor " + std::to_string(fd) + "\n";
        char bytes[64] = {};
        if (pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof kHostBytes - 1) ||
            std::memcmp(bytes, kHostBytes, sizeof kHostBytes - 1) != 0)
            report += "the library wrote into host descriptor " + std::to_string(fd) + "\n";
    }
    return report;
}

// Another process's add to the registry of the current directory.
bool AddInAnotherProcess(const char* path) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(plakor_reliability::kAlarmSeconds);
        // A registry of its own, not the one the fork left it.
        plakor_deinit();
        if (plakor_init() != PLAKOR_OK) _exit(1);
        TDllInfo info = Record(DLL_TYPE_ROBOT, path);
        _exit(add_dll_info(&info) == PLAKOR_OK ? 0 : 1);
    }
    return ChildSucceeded(pid);
}

// How a host takes the numbers of the library's descriptors: given the
// numbers the library holds, it closes them and opens its own things.
// Returns the host's descriptors on them.
using Takeover = std::function<std::vector<int>(const std::set<int>& library)>;

std::vector<int> CloseAllThenOpenFiles(const std::set<int>& library) {
    for (int fd : library) close(fd);
    std::vector<int> host;
    for (std::size_t i = 0; i < library.size(); ++i)
        host.push_back(OpenHostFile("host-" + std::to_string(i)));
    return host;
}

std::vector<int> CloseAllThenOpendir(const std::set<int>& library) {
    for (int fd : library) close(fd);
    std::vector<int> host;
    for (std::size_t i = 0; i < library.size(); ++i) {
        DIR* dir = opendir(".");  // kept open for the rest of the host's run
        if (dir != nullptr) host.push_back(dirfd(dir));
    }
    return host;
}

std::vector<int> CloseAllThenOpenAnotherRegistry(const std::set<int>& library) {
    for (int fd : library) close(fd);
    std::vector<int> host;
    for (std::size_t i = 0; i < library.size(); ++i)
        host.push_back(open("../other", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return host;
}

std::vector<int> Dup2HostFiles(const std::set<int>& library) {
    std::vector<int> host;
    int i = 0;
    for (int fd : library) {
        int file = OpenHostFile("host-" + std::to_string(i++));
        dup2(file, fd);
        close(file);
        host.push_back(fd);
    }
    return host;
}

// Runs a host in reg/ that inits, watches for changes and adds, then lets
// takeover take the library's descriptors, and goes on: another process
// adds, the host reads, adds and deinits. Every call either works on the
// registry of reg/ or fails; none touches a host file; nothing
// acknowledged is lost.
std::string RunHostWhoseDescriptorsAreTaken(const Takeover& takeover) {
    return InHost([&takeover] {
        if (chdir("reg") != 0) return std::string("chdir failed\n");
        const std::set<int> before = OpenDescriptors();
        if (plakor_init() != PLAKOR_OK) return std::string("init failed\n");
        std::string report;
        std::vector<int> acknowledged;
        for (const char* path : {"p/a.so", "p/b.so", "p/c.so"}) {
            TDllInfo info = Record(DLL_TYPE_VISION, path);
            if (add_dll_info(&info) == PLAKOR_OK) acknowledged.push_back(info.id);
        }
        if (plakor_change_fd() < 0) report += "no change descriptor\n";
        unsigned long generation = 0;
        plakor_generation(&generation);
        std::set<int> library;
        for (int fd : OpenDescriptors())
            if (before.count(fd) == 0) library.insert(fd);
        if (library.empty()) return report + "the library keeps no descriptor\n";
        const std::vector<int> host = takeover(library);

        if (!AddInAnotherProcess("p/d.so")) report += "the other process's add failed\n";
        // A read either sees the other process's add or fails.
        const int robots = get_robot_dll_list(nullptr);
        if (robots >= 0 && robots != 1)
            report += "a read succeeded without the other process's add\n";
        plakor_generation(&generation);
        for (const char* path : {"p/e.so", "p/f.so"}) {
            TDllInfo info = Record(DLL_TYPE_MOTOR, path);
            if (add_dll_info(&info) == PLAKOR_OK) acknowledged.push_back(info.id);
        }
        plakor_deinit();
        report += HostFilesTouched(host);

        std::vector<TDllInfo> on_disk;
        if (!FileLoadsWhole(&on_disk)) report += "reg/data/plakor.dat does not load whole\n";
        std::set<int> ids;
        for (const TDllInfo& record : on_disk) ids.insert(record.id);
        for (int id : acknowledged)
            if (ids.count(id) == 0) report += "acknowledged record " + std::to_string(id) +
                                              " is not in the file\n";
        if (ids.size() != acknowledged.size() + 1)
            report += std::to_string(ids.size()) + " records in the file, " +
                      std::to_string(acknowledged.size()) + " acknowledged and one other\n";
        struct stat st;
        if (stat("../other/data/plakor.dat", &st) == 0)
            report += "changes went to another directory's registry\n";
        return report;
    });
}

class DescriptorsTaken : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"reg", "reg/data", "reg/p", "other", "other/data", "other/p"})
            ASSERT_EQ(mkdir(sub, 0755), 0);
        for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
            Touch(std::string("reg/p/") + name + ".so");
            Touch(std::string("other/p/") + name + ".so");
        }
    }
    ScratchDir dir_;
};

TEST_F(DescriptorsTaken, ClosedAndReusedForHostFiles) {
    EXPECT_EQ(RunHostWhoseDescriptorsAreTaken(CloseAllThenOpenFiles), "");
}

TEST_F(DescriptorsTaken, ClosedAndReusedForTheSameDirectory) {
    EXPECT_EQ(RunHostWhoseDescriptorsAreTaken(CloseAllThenOpendir), "");
}

TEST_F(DescriptorsTaken, ClosedAndReusedForAnotherRegistrysDirectory) {
    EXPECT_EQ(RunHostWhoseDescriptorsAreTaken(CloseAllThenOpenAnotherRegistry), "");
}

TEST_F(DescriptorsTaken, HostFilesDup2dOverThem) {
    EXPECT_EQ(RunHostWhoseDescriptorsAreTaken(Dup2HostFiles), "");
}

// The registry's directory lost and not to be found again by its path
// (moved away meanwhile): reads and changes fail with ERR_DESCRIPTOR_LOST,
// never answer with the list they had.
TEST_F(DescriptorsTaken, LostForGoodFailsEveryCall) {
    std::string problem = InHost([] {
        if (chdir("reg") != 0) return std::string("chdir failed\n");
        const std::set<int> before = OpenDescriptors();
        if (plakor_init() != PLAKOR_OK) return std::string("init failed\n");
        TDllInfo info = Record(DLL_TYPE_VISION, "p/a.so");
        if (add_dll_info(&info) != PLAKOR_OK) return std::string("the add failed\n");
        std::set<int> library;
        for (int fd : OpenDescriptors())
            if (before.count(fd) == 0) library.insert(fd);
        const std::vector<int> host = CloseAllThenOpenFiles(library);
        if (rename("../reg", "../moved") != 0) return std::string("rename failed\n");
        std::string report;
        TDllInfo got;
        int result = get_dll_info(info.id, &got);
        if (result != ERR_DESCRIPTOR_LOST) report += Problem("a read", result);
        result = get_vision_dll_list(nullptr);
        if (result != ERR_DESCRIPTOR_LOST) report += Problem("a list", result);
        TDllInfo next = Record(DLL_TYPE_MOTOR, "p/b.so");
        result = add_dll_info(&next);
        if (result != ERR_DESCRIPTOR_LOST && result != ERR_FILE_NOT_EXIST)
            report += Problem("an add", result);
        plakor_deinit();
        report += HostFilesTouched(host);
        return report;
    });
    EXPECT_EQ(problem, "");
}

// A host started with 0, 1 and 2 closed: the library takes none of them,
// so a later open of the host's own standard streams gets them.
TEST_F(DescriptorsTaken, NoneBelowThreeWhenTheStandardStreamsAreClosed) {
    std::string problem = InHost([] {
        if (chdir("reg") != 0) return std::string("chdir failed\n");
        int report_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
        for (int fd = 0; fd < 3; ++fd) close(fd);
        std::string report;
        if (plakor_init() != PLAKOR_OK) report += "init failed\n";
        TDllInfo info = Record(DLL_TYPE_VISION, "p/a.so");
        if (add_dll_info(&info) != PLAKOR_OK) report += "the add failed\n";
        if (plakor_change_fd() < 3) report += "the change descriptor is below 3\n";
        unsigned long generation;
        plakor_generation(&generation);
        for (int fd = 0; fd < 3; ++fd)
            if (fcntl(fd, F_GETFD) >= 0)
                report += "the library took descriptor " + std::to_string(fd) + "\n";
        plakor_deinit();
        close(report_fd);
        return report;
    });
    EXPECT_EQ(problem, "");
}

// A change descriptor that could not watch data/ (the inotify watch quota
// used up after the registry's directory took the last watch) would never
// wake for another process's change: it is refused instead.
TEST(ChangeDescriptor, RefusedWhenDataCannotBeWatched) {
    ScratchDir dir;  // with data/
    struct QuotaSysCalls : plakor::SysCalls {
        int InotifyAddWatch(int fd, const char* path, std::uint32_t mask) override {
            const std::string name = path;
            if (name.size() >= 5 && name.compare(name.size() - 5, 5, "/data") == 0) {
                errno = ENOSPC;
                return -1;
            }
            return SysCalls::InotifyAddWatch(fd, path, mask);
        }
    } sys;
    CManage registry(plakor::CipherKeys(), sys);
    errno = 0;
    EXPECT_EQ(registry.ChangeFd(), ERR_NOTIFY_UNAVAILABLE);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_GE(registry.ChangeFd(), ERR_NOTIFY_UNAVAILABLE);  // a later call tries again
}

}  // namespace
