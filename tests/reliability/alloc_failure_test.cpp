// Allocation failures: every allocation a call makes is made to fail in
// turn, counted by a replaced operator new.  Whatever fails, the call
// returns 0 with its change made and saved, or ERR_OUT_OF_MEMORY with
// nothing changed in memory or on disk; nothing escapes the interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "plakor.h"
#include "paths.h"
#include "manage.h"
#include "registry_file.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

// Allocations counted since Arm; the one numbered fail_at throws.
long g_fail_at = 0;
long g_count = 0;

void* Allocate(std::size_t size) {
    if (g_fail_at != 0 && ++g_count == g_fail_at) throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void Arm(long fail_at) {
    g_count = 0;
    g_fail_at = fail_at;
}

// Stops failing; true when the allocation numbered fail_at was reached.
bool Disarm() {
    bool reached = g_fail_at != 0 && g_count >= g_fail_at;
    g_fail_at = 0;
    return reached;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using plakor_reliability::FileLoadsWhole;
using plakor_reliability::Snapshot;
using plakor_reliability::Take;
using plakor_reliability::TakeExported;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using Bytes = std::vector<unsigned char>;

struct Call {
    const char* name;
    std::function<int()> run;
};

std::vector<Call> Calls() {
    return {
        {"add",
         [] {
             TDllInfo info = Record(DLL_TYPE_ROBOT, "new/e.so");
             return add_dll_info(&info);
         }},
        {"update",
         [] {
             TDllInfo info = Record(DLL_TYPE_VISION, "new/e.so", 6002);
             return update_dll_info(&info);
         }},
        {"delete", [] { return del_dll_info(6002); }},
        {"command add", [] { return plakor_command("add 1,new/e.so", nullptr); }},
        {"command update",
         [] {
             char out[PLAKOR_TEXT_MAX];
             return plakor_command("update 6001,2,new/e.so", out);
         }},
        {"command del",
         [] {
             size_t needed = 0;
             char out[PLAKOR_TEXT_MAX];
             return plakor_command_n("del 6003", out, sizeof out, &needed);
         }},
        {"import",
         [] {
             const TDllInfo records[] = {Record(DLL_TYPE_ROBOT, "new/e.so", 6010),
                                         Record(DLL_TYPE_VISION, "a.so", 6001)};
             return plakor_import(records, 2, nullptr);
         }},
    };
}

// Starting file: either whole or with a dropped record, so that the
// first save also keeps it aside.
Bytes WriteStartingFile(bool whole, const plakor::CipherKeys& keys = plakor::CipherKeys()) {
    std::vector<TDllInfo> records = {Record(DLL_TYPE_VISION, "a.so", 6001),
                                     Record(DLL_TYPE_MOTOR, "b.so", 6002),
                                     Record(DLL_TYPE_ROBOT, "c.so", 6003)};
    for (const TDllInfo& r : records) Touch(r.filepath);
    Touch("new/e.so");
    if (!whole) records.push_back(Record(DLL_TYPE_MOTOR, "gone.so", 6004));
    Bytes image = plakor::EncodeImage(records, keys);
    plakor_test::WriteBytes(plakor::kDataFile, image);
    return image;
}

// Runs call with allocation fail_at failing; false when the call made
// fewer allocations than that.
bool RunFailingAt(const Call& call, bool whole, long fail_at) {
    SCOPED_TRACE(std::string(call.name) + (whole ? "" : ", file not whole") +
                 ", failing allocation " + std::to_string(fail_at));
    ScratchDir dir;
    Bytes start = WriteStartingFile(whole);
    EXPECT_EQ(plakor_init(), PLAKOR_OK);
    Snapshot before = TakeExported();

    Arm(fail_at);
    int result = call.run();
    bool reached = Disarm();

    Snapshot after = TakeExported();
    EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
    CManage fresh;
    EXPECT_EQ(Take(fresh), after) << "memory and file differ; result " << result;
    if (!reached) {
        EXPECT_EQ(result, PLAKOR_OK);
        return false;
    }
    if (result != PLAKOR_OK) {
        EXPECT_EQ(result, ERR_OUT_OF_MEMORY);
        EXPECT_EQ(after, before) << "result " << result;
        if (whole) {
            EXPECT_EQ(ReadBytes(plakor::kDataFile), start);
        }
    }
    EXPECT_TRUE(plakor_reliability::StrayFiles().empty());
    return true;
}

// The starting file of each run.  An enum rather than a bool: gtest's
// ::testing::Bool() fills a std::vector<bool>, whose bit copy gcc 12 takes
// for a read of uninitialised memory at -O3 (-Wmaybe-uninitialized).
enum class StartingFile { kWhole, kNotWhole };

class AllocationFailure : public ::testing::TestWithParam<StartingFile> {};

TEST_P(AllocationFailure, EveryFailingAllocationOfAChangeIsUndoneOrStands) {
    const bool whole = GetParam() == StartingFile::kWhole;
    for (const Call& call : Calls()) {
        long fail_at = 1;
        while (RunFailingAt(call, whole, fail_at) && !HasFailure()) ++fail_at;
        EXPECT_GT(fail_at, 2) << call.name;
    }
}

INSTANTIATE_TEST_SUITE_P(StartingFile, AllocationFailure,
                         ::testing::Values(StartingFile::kWhole, StartingFile::kNotWhole),
                         [](const ::testing::TestParamInfo<StartingFile>& info) {
                             return info.param == StartingFile::kWhole ? "Whole" : "NotWhole";
                         });

// plakor_init under every failing allocation: 0, or ERR_OUT_OF_MEMORY
// with the library uninitialised; never an exception.
TEST(AllocationFailureAtInit, InitFailsCleanlyOrLoadsEverything) {
    ScratchDir dir;
    // A key too long to be kept without allocating.
    plakor::CipherKeys keys;
    keys.string_key = "a string key longer than any short string";
    WriteStartingFile(true, keys);
    setenv("PLAKOR_STRING_KEY", keys.string_key.c_str(), 1);
    for (long fail_at = 1;; ++fail_at) {
        SCOPED_TRACE("failing allocation " + std::to_string(fail_at));
        Arm(fail_at);
        int result = plakor_init();
        bool reached = Disarm();
        if (result == PLAKOR_OK) {
            EXPECT_EQ(get_dll_info(6003, nullptr), PLAKOR_OK);
            EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
        } else {
            EXPECT_EQ(result, ERR_OUT_OF_MEMORY);
            EXPECT_EQ(plakor_deinit(), ERR_NOT_INITIALIZED);
        }
        if (!reached || HasFailure()) break;
    }
    unsetenv("PLAKOR_STRING_KEY");
}

// The description of a code is found without allocating.
TEST(AllocationFailureAtInit, ErrorTextNeedsNoMemory) {
    Arm(1);
    const char* text = plakor_error_text(ERR_INVALID_COMMAND);
    EXPECT_FALSE(Disarm());
    EXPECT_STREQ(text, "Invalid command.");
}

// A read after another process's change, under every failing allocation
// of its reload: ERR_OUT_OF_MEMORY (the list functions too), or the new
// record; never the old list as if it were the registry's.
TEST(AllocationFailureAtRead, ReadWhoseReloadRunsOutOfMemoryReportsIt) {
    ScratchDir dir;
    WriteStartingFile(false, plakor::CipherKeys());
    ASSERT_EQ(plakor_init(), PLAKOR_OK);
    for (long fail_at = 1;; ++fail_at) {
        SCOPED_TRACE("failing allocation " + std::to_string(fail_at));
        const std::string path = "other" + std::to_string(fail_at) + ".so";
        Touch(path);
        TDllInfo added = Record(DLL_TYPE_ROBOT, path);
        {
            CManage other;
            ASSERT_EQ(other.AddDllInfo(&added), PLAKOR_OK);
        }
        Arm(fail_at);
        int result = get_dll_info(added.id, nullptr);
        bool reached = Disarm();
        if (result != PLAKOR_OK) {
            EXPECT_EQ(result, ERR_OUT_OF_MEMORY);
            Arm(fail_at);
            int count = get_robot_dll_list(nullptr);
            Disarm();
            EXPECT_EQ(count, ERR_OUT_OF_MEMORY);
        }
        EXPECT_EQ(get_dll_info(added.id, nullptr), PLAKOR_OK);
        if (!reached || HasFailure()) break;
    }
    EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
}

}  // namespace
