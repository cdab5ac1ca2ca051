// The generation: it moves when a change committed, and only then, and a
// call never waits for another thread's load of the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "manage.h"
#include "paths.h"
#include "sys_calls.h"
#include "test_util.h"

namespace {

using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// Holds the reads of the registry file by the thread that arms it until
// Release(), once armed.
class StalledReads : public plakor::SysCalls {
public:
    ssize_t Read(int fd, void* buf, std::size_t size) override {
        Stall();
        return SysCalls::Read(fd, buf, size);
    }
    ssize_t Pread(int fd, void* buf, std::size_t size, off_t offset) override {
        Stall();
        return SysCalls::Pread(fd, buf, size, offset);
    }
    void Arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = std::this_thread::get_id();
    }
    void WaitStalled() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stalled_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void Stall() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (armed_ != std::this_thread::get_id()) return;
        stalled_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread::id armed_;
    bool stalled_ = false;
    bool released_ = false;
};

// A change of this process catching up with another's file holds the
// reload mutex across its load: a generation asked meanwhile returns.
TEST(Generation, DoesNotWaitForAChangeLoadingAnotherProcesssFile) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    StalledReads sys;
    CManage registry(plakor::CipherKeys(), sys);
    const unsigned long before = registry.Generation();
    {
        CManage other;
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        ASSERT_EQ(other.AddDllInfo(&info), PLAKOR_OK);
    }
    int added = PLAKOR_OK;
    std::thread change([&] {
        sys.Arm();
        TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
        added = registry.AddDllInfo(&info);
    });
    sys.WaitStalled();
    auto asked = std::async(std::launch::async, [&] { return registry.Generation(); });
    const bool returned = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    sys.Release();
    change.join();
    EXPECT_TRUE(returned) << "the generation waited for the change's load";
    EXPECT_EQ(asked.get(), before);  // that load was not published yet
    EXPECT_EQ(added, PLAKOR_OK);
    EXPECT_NE(registry.Generation(), before);
}

// A file that another process touched, or replaced with the same records,
// is no change.
TEST(Generation, StaysWhenTheFileChangesButNotItsRecords) {
    ScratchDir dir;
    Touch("a.so");
    CManage registry;
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&info), PLAKOR_OK);
    CManage other;
    unsigned long seen = registry.Generation();
    // A new ctime, the same bytes.
    ASSERT_EQ(chmod(plakor::kDataFile, 0640), 0);
    EXPECT_EQ(registry.Generation(), seen);
    // A new file with the same records: an update that changes nothing
    // saves nothing, so write one by hand.
    std::vector<unsigned char> bytes = plakor_test::ReadBytes(plakor::kDataFile);
    plakor_test::WriteBytes("data/copy", bytes);
    ASSERT_EQ(rename("data/copy", plakor::kDataFile), 0);
    EXPECT_EQ(registry.Generation(), seen);
    TDllInfo got;
    EXPECT_EQ(registry.GetDllInfo(info.id, &got), PLAKOR_OK);
    // A real change still moves it.
    ASSERT_EQ(other.DelDllInfo(info.id), PLAKOR_OK);
    EXPECT_NE(registry.Generation(), seen);
}

}  // namespace
