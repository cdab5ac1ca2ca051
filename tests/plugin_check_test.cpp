// The existence tests of a load, run in parallel: the same verdicts, in
// the same order, as the serial path; held records taken as present; a
// thread that cannot start leaves its tests to the caller.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "plakor.h"
#include "loader.h"
#include "paths.h"
#include "plugin_check.h"
#include "sys_calls.h"
#include "registry_file.h"
#include "test_util.h"

namespace {

using plakor::DecodedRecord;
using plakor::RecordVerdict;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// Enough records for kMaxTestThreads threads.
constexpr int kRecords = static_cast<int>(plakor::kTestsPerThread * plakor::kMaxTestThreads) + 77;

std::string PathOf(int index) {
    char path[32];
    std::snprintf(path, sizeof path, "plugins/p%05d.so", index);
    return path;
}

// Counts thread starts; the start numbered fail_at (from 1) fails.
class CountingSysCalls : public plakor::SysCalls {
public:
    explicit CountingSysCalls(int fail_at = 0) : fail_at_(fail_at) {}
    int StartThread(pthread_t* thread, void* (*start)(void*), void* arg) override {
        if (++starts_ == fail_at_) return EAGAIN;
        return SysCalls::StartThread(thread, start, arg);
    }
    int starts() const { return starts_; }

private:
    int fail_at_;
    int starts_ = 0;
};

// kRecords records whose files exist, every 97th of them with a verdict
// of its own (a bad kind, identifier or path) that no test may change.
class LoadVerdictsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const RecordVerdict own[] = {RecordVerdict::kBadKind, RecordVerdict::kBadId,
                                     RecordVerdict::kBadPath};
        for (int i = 0; i < kRecords; ++i) {
            Touch(PathOf(i));
            DecodedRecord record;
            record.info = plakor_test::Record(i % 3, PathOf(i), 6001 + i);
            if (i % 97 == 5) record.verdict = own[(i / 97) % 3];
            records_.push_back(record);
        }
    }

    void RemoveFiles(const std::function<bool(int)>& removed) {
        for (int i = 0; i < kRecords; ++i)
            if (removed(i)) {
                ASSERT_EQ(std::remove(PathOf(i).c_str()), 0);
            }
    }

    // What a serial load makes of each record, held records aside.
    std::vector<RecordVerdict> Serial(const std::vector<TDllInfo>* held) const {
        std::vector<RecordVerdict> verdicts;
        for (const DecodedRecord& record : records_) {
            bool is_held = false;
            if (held != nullptr)
                for (const TDllInfo& info : *held)
                    is_held = is_held || plakor_test::SameRecord(info, record.info);
            verdicts.push_back(
                record.verdict == RecordVerdict::kOk && is_held
                    ? RecordVerdict::kOk
                    : plakor::LoadVerdict(plakor::PosixSysCalls(), AT_FDCWD, record));
        }
        return verdicts;
    }

    ScratchDir dir_;
    std::vector<DecodedRecord> records_;
};

struct HeldCase {
    const char* name;
    std::function<bool(int)> removed;  // which plug-in files are gone
    std::function<bool(int)> held;     // which records the process holds
    // Changes a held copy; a copy that differs from its record in id,
    // kind or path does not spare that record its test.
    std::function<void(TDllInfo*)> change;
};

const HeldCase kHeldCases[] = {
    {"none removed", [](int) { return false; }, nullptr, nullptr},
    {"some removed", [](int i) { return i % 5 == 1 || i > kRecords - 40; }, nullptr, nullptr},
    {"all removed", [](int) { return true; }, nullptr, nullptr},
    {"held records of removed files are present", [](int) { return true; },
     [](int i) { return i % 2 == 0; }, nullptr},
    {"held and others removed", [](int i) { return i % 3 != 2; },
     [](int i) { return i < kRecords / 2; }, nullptr},
    {"held with another path are tested", [](int) { return true; }, [](int) { return true; },
     [](TDllInfo* info) { info->filepath[8] = 'q'; }},
    {"held with another kind are tested", [](int i) { return i % 2 == 0; },
     [](int) { return true; }, [](TDllInfo* info) { info->type = (info->type + 1) % 3; }},
    {"held with another identifier are tested", [](int i) { return i % 4 != 0; },
     [](int) { return true; }, [](TDllInfo* info) { info->id += 1; }},
};

// Every case gives the serial path's verdicts, in order, whether the
// tests run in the caller alone, in four threads or in as many as this
// machine's processors allow.
TEST_F(LoadVerdictsTest, ParallelTestsGiveTheSerialVerdicts) {
    for (const HeldCase& c : kHeldCases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kRecords; ++i) Touch(PathOf(i));
        RemoveFiles(c.removed);
        std::vector<TDllInfo> held;
        for (int i = 0; c.held && i < kRecords; ++i) {
            if (!c.held(i)) continue;
            held.push_back(records_[static_cast<std::size_t>(i)].info);
            if (c.change) c.change(&held.back());
        }
        const std::vector<TDllInfo>* held_ptr = c.held ? &held : nullptr;
        const std::vector<RecordVerdict> expected = Serial(held_ptr);

        CountingSysCalls serial, parallel, default_count;
        EXPECT_EQ(plakor::LoadVerdicts(serial, AT_FDCWD, records_, held_ptr, 1), expected);
        EXPECT_EQ(serial.starts(), 0);
        EXPECT_EQ(plakor::LoadVerdicts(parallel, AT_FDCWD, records_, held_ptr, 4), expected);
        EXPECT_EQ(plakor::LoadVerdicts(default_count, AT_FDCWD, records_, held_ptr), expected);
        if (c.held == nullptr) {
            EXPECT_EQ(parallel.starts(), 3);
        }
    }
}

// Two held copies share an identifier; the one equal to the record
// counts.
TEST_F(LoadVerdictsTest, HeldRecordFoundAmongOthersOfItsIdentifier) {
    RemoveFiles([](int) { return true; });
    TDllInfo other = records_[10].info;
    other.type = (other.type + 1) % 3;
    const std::vector<TDllInfo> held = {records_[20].info, other, records_[10].info, other};
    std::vector<RecordVerdict> verdicts =
        plakor::LoadVerdicts(plakor::PosixSysCalls(), AT_FDCWD, records_, &held);
    EXPECT_EQ(verdicts[10], RecordVerdict::kOk);
    EXPECT_EQ(verdicts[20], RecordVerdict::kOk);
    EXPECT_EQ(verdicts[11], RecordVerdict::kFileMissing);
    EXPECT_EQ(verdicts, Serial(&held));
}

// When a thread cannot be started, no further one is tried and the
// caller runs what the missing threads would have run.
TEST_F(LoadVerdictsTest, ThreadThatCannotStartLeavesItsTestsToTheCaller) {
    RemoveFiles([](int i) { return i % 7 == 3; });
    const std::vector<RecordVerdict> expected = Serial(nullptr);
    for (int fail_at : {1, 2, static_cast<int>(plakor::kMaxTestThreads) - 1}) {
        SCOPED_TRACE("thread start " + std::to_string(fail_at) + " fails");
        CountingSysCalls sys(fail_at);
        EXPECT_EQ(plakor::LoadVerdicts(sys, AT_FDCWD, records_, nullptr, 64), expected);
        EXPECT_EQ(sys.starts(), fail_at);
    }
}

// Few tests stay in the calling thread.
TEST_F(LoadVerdictsTest, SmallRegistryStartsNoThread) {
    RemoveFiles([](int i) { return i % 2 == 0; });
    records_.resize(2 * plakor::kTestsPerThread - 1);
    CountingSysCalls sys;
    EXPECT_EQ(plakor::LoadVerdicts(sys, AT_FDCWD, records_, nullptr, 64), Serial(nullptr));
    EXPECT_EQ(sys.starts(), 0);
}

TEST(TestThreadCount, OneThreadPerShareCappedByProcessorsAndMaximum) {
    const std::size_t share = plakor::kTestsPerThread;
    const std::size_t max = plakor::kMaxTestThreads;
    struct Case {
        std::size_t tests;
        unsigned cpus;
        std::size_t threads;
    } cases[] = {
        {0, 8, 1},          {2 * share - 1, 8, 1}, {2 * share, 8, 2},
        {5 * share, 8, 5},  {54000, 64, max},      {54000, 2, 2},
        {54000, 1, 1},      {54000, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plakor::TestThreadCount(c.tests, c.cpus), c.threads)
            << c.tests << " tests, " << c.cpus << " processors";
}

// A load with held records keeps what is held and present, in file order.
TEST_F(LoadVerdictsTest, LoadRegistryTakesHeldRecordsAsPresent) {
    std::vector<TDllInfo> infos;
    for (const DecodedRecord& record : records_)
        if (record.verdict == RecordVerdict::kOk) infos.push_back(record.info);
    plakor::CipherKeys keys;
    plakor_test::WriteBytes(plakor::kDataFile, plakor::EncodeImage(infos, keys));
    RemoveFiles([](int i) { return i % 3 == 0; });
    std::vector<TDllInfo> held;
    for (std::size_t i = 0; i < infos.size(); i += 2) held.push_back(infos[i]);

    plakor::LoadedRegistry loaded = plakor::LoadRegistry(plakor::PosixSysCalls(), keys, &held);
    std::vector<TDllInfo> expected;
    for (std::size_t i = 0; i < infos.size(); ++i)
        if (i % 2 == 0 || plakor_test::Exists(infos[i].filepath)) expected.push_back(infos[i]);
    ASSERT_EQ(loaded.records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(plakor_test::SameRecord(loaded.records[i], expected[i])) << i;
    EXPECT_FALSE(loaded.whole);
    EXPECT_FALSE(loaded.damaged);

    held = infos;
    loaded = plakor::LoadRegistry(plakor::PosixSysCalls(), keys, &held);
    EXPECT_EQ(loaded.records.size(), infos.size());
    EXPECT_TRUE(loaded.whole);
}

}  // namespace
