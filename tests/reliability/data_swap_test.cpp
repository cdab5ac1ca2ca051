// data/ moved away or swapped for a copy while hosts run: no acknowledged change is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "held_call.h"
#include "plakor.h"
#include "manage.h"
#include "sys_calls.h"
#include "host_process.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

using plakor_reliability::ChildSucceeded;
using plakor_reliability::FileLoadsWhole;
using plakor_reliability::InvariantsHold;
using plakor_reliability::kAlarmSeconds;
using plakor_test::Exists;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// data/ moved away while the host runs: its changes fail and nothing is
// written anywhere, neither in the moved directory nor in a new data/.
TEST(DataDir, ChangesFailOnceDataIsGone) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    ASSERT_EQ(plakor_init(), PLAKOR_OK);
    TDllInfo first = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(add_dll_info(&first), PLAKOR_OK);
    const std::vector<unsigned char> before = plakor_test::ReadBytes("data/plakor.dat");
    ASSERT_EQ(rename("data", "moved"), 0);
    TDllInfo second = Record(DLL_TYPE_MOTOR, "b.so");
    EXPECT_EQ(add_dll_info(&second), ERR_SAVE_FAILED);
    EXPECT_EQ(del_dll_info(first.id), ERR_SAVE_FAILED);
    EXPECT_FALSE(Exists("data"));
    EXPECT_EQ(plakor_test::ReadBytes("moved/plakor.dat"), before);
    EXPECT_EQ(plakor_test::ListDir("moved").size(), 1u);
    EXPECT_EQ(get_dll_info(first.id, nullptr), PLAKOR_OK);
    EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
}

// Holds the first fsync of this registry's save until Release(): the new
// file is written, not yet renamed into place.
class HeldFsync : public plakor::SysCalls {
public:
    int Fsync(int fd) override {
        gate_.Hold();
        return SysCalls::Fsync(fd);
    }
    void WaitHeld() { gate_.WaitHeld(); }
    void Release() { gate_.Release(); }

private:
    plakor_reliability::HeldCall gate_;
};

// data/ swapped for a copy without its lock while a save is held in its
// fsync: the save lands in the directory moved away, so the change fails
// and is not read back, and the registry is what the new data/ holds.
TEST(DataDir, ChangeSavedWhileDataIsSwappedWithoutTheLockFails) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    {
        CManage first;
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        ASSERT_EQ(first.AddDllInfo(&info), PLAKOR_OK);
    }
    const std::vector<unsigned char> before = plakor_test::ReadBytes("data/plakor.dat");
    HeldFsync sys;
    CManage registry(plakor::CipherKeys(), sys);
    int result = PLAKOR_OK;
    std::thread saver([&registry, &result] {
        TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
        result = registry.AddDllInfo(&info);
    });
    sys.WaitHeld();
    EXPECT_EQ(mkdir("copy", 0755), 0);
    plakor_test::WriteBytes("copy/plakor.dat", before);
    EXPECT_EQ(rename("data", "moved"), 0);
    EXPECT_EQ(rename("copy", "data"), 0);
    sys.Release();
    saver.join();
    EXPECT_EQ(result, ERR_SAVE_FAILED);
    EXPECT_EQ(registry.GetMotorDllList(nullptr), 0) << "the failed add is read back";
    EXPECT_EQ(registry.GetVisionDllList(nullptr), 1);
    EXPECT_EQ(plakor_test::ReadBytes("data/plakor.dat"), before);
}

// How an operator replaces data/ with a copy of it while hosts run, under
// the directory lock.
enum class Swap { kExchange, kMoveAside, kSymlink };

// Replaces data (the directory or the link) with a copy of what it holds,
// holding the lock on the directory it names meanwhile.
bool SwapData(Swap how, int round) {
    int fd = open("data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return false;
    const std::string copy = "copy" + std::to_string(round);
    bool ok = mkdir(copy.c_str(), 0755) == 0;
    if (ok && Exists("data/plakor.dat"))
        plakor_test::WriteBytes(copy + "/plakor.dat", plakor_test::ReadBytes("data/plakor.dat"));
    switch (how) {
        case Swap::kExchange:
            ok = ok && renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, "data", RENAME_EXCHANGE) == 0;
            break;
        case Swap::kMoveAside:
            ok = ok && rename("data", ("old" + std::to_string(round)).c_str()) == 0 &&
                 rename(copy.c_str(), "data") == 0;
            break;
        case Swap::kSymlink:
            ok = ok && symlink(copy.c_str(), "data.new") == 0 && rename("data.new", "data") == 0;
            break;
    }
    close(fd);
    return ok;
}

// Four writer processes add, and delete some of their adds, while the
// operator swaps data/ for a copy again and again, holding its lock: a
// change that waited for the old directory locks the new one, so every
// change succeeds, every acknowledged change is in the final file and no
// identifier is given twice.  Only a move aside leaves a moment without
// data/, and a change that starts just then fails, as while data/ is gone.
void ExpectNothingLostWhileSwapping(Swap how) {
    ScratchDir dir;
    if (how == Swap::kSymlink) {
        ASSERT_EQ(rename("data", "copy-first"), 0);
        ASSERT_EQ(symlink("copy-first", "data"), 0);
    }
    constexpr int kWriters = 4;
    constexpr int kAdds = 150;
    for (int w = 0; w < kWriters; ++w)
        for (int n = 0; n < kAdds; ++n) Touch("w" + std::to_string(w) + "/" + std::to_string(n));
    // Each writer has loaded the registry before the first swap.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<std::pair<pid_t, int>> writers;
    for (int w = 0; w < kWriters; ++w) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            close(ready[0]);
            alarm(kAlarmSeconds);
            CManage registry;
            (void)!write(ready[1], "r", 1);
            close(ready[1]);
            std::string kept;
            for (int n = 0; n < kAdds; ++n) {
                TDllInfo info = Record(n % 3, "w" + std::to_string(w) + "/" + std::to_string(n));
                int result = registry.AddDllInfo(&info);
                if (result != PLAKOR_OK) {  // not acknowledged: may be anywhere
                    kept += "add " + std::to_string(result) + "\n";
                    continue;
                }
                if (n % 4 == 3) {
                    result = registry.DelDllInfo(info.id);
                    if (result == PLAKOR_OK) continue;
                    kept += "del " + std::to_string(result) + "\n";
                }
                kept += std::to_string(info.id) + "\n";
            }
            (void)!write(fds[1], kept.data(), kept.size());
            _exit(0);
        }
        close(fds[1]);
        writers.emplace_back(pid, fds[0]);
    }
    close(ready[1]);
    char byte;
    for (int w = 0; w < kWriters; ++w) ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    int swaps = 0;
    for (int round = 0; round < 40; ++round) {
        if (SwapData(how, round)) ++swaps;
        usleep(2000);
    }
    std::set<int> expected;
    int acknowledged = 0;
    std::vector<std::string> failed;
    for (auto& writer : writers) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(writer.second, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        close(writer.second);
        EXPECT_TRUE(ChildSucceeded(writer.first));
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("add ", 0) == 0 || line.rfind("del ", 0) == 0) {
                failed.push_back(line);
                continue;
            }
            expected.insert(std::atoi(line.c_str()));
            ++acknowledged;
        }
    }
    EXPECT_EQ(swaps, 40);
    if (how == Swap::kMoveAside) {
        for (const std::string& line : failed)
            EXPECT_EQ(line.substr(4), std::to_string(ERR_SAVE_FAILED)) << line;
    } else {
        EXPECT_EQ(failed, std::vector<std::string>()) << "changes failed across a swap";
    }
    EXPECT_EQ(static_cast<int>(expected.size()), acknowledged) << "an identifier given twice";
    EXPECT_GT(acknowledged, 0);
    std::vector<TDllInfo> on_disk;
    ASSERT_TRUE(FileLoadsWhole(&on_disk));
    EXPECT_TRUE(InvariantsHold(on_disk));
    std::set<int> kept;
    for (const TDllInfo& r : on_disk) kept.insert(r.id);
    EXPECT_EQ(kept, expected);
}

TEST(DataDir, NothingLostWhileDataIsExchangedForACopy) {
    ExpectNothingLostWhileSwapping(Swap::kExchange);
}

TEST(DataDir, NothingLostWhileDataIsMovedAsideForACopy) {
    ExpectNothingLostWhileSwapping(Swap::kMoveAside);
}

TEST(DataDir, NothingLostWhileTheDataLinkIsPointedAtACopy) {
    ExpectNothingLostWhileSwapping(Swap::kSymlink);
}

}  // namespace
