// Registry operations and the library's lifecycle, through the exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "registry_file.h"
#include "result_codes.h"
#include "sys_calls.h"
#include "test_util.h"

namespace {

using plakor_test::LibraryTest;
using plakor_test::Record;
using plakor_test::SameRecord;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// No plakor_init runs here, so each export must refuse by itself. The outputs start from odd
// values such as 99 and "untouched", which tell a result the call wrote from one it left alone.
TEST(Lifecycle, EveryCallBeforeInit) {
    ScratchDir dir;
    TDllInfo info = Record(0, "a.so");
    Touch("a.so");
    EXPECT_EQ(plakor_deinit(), ERR_NOT_INITIALIZED);
    EXPECT_EQ(add_dll_info(&info), ERR_NOT_INITIALIZED);
    EXPECT_EQ(update_dll_info(&info), ERR_NOT_INITIALIZED);
    EXPECT_EQ(del_dll_info(6001), ERR_NOT_INITIALIZED);
    EXPECT_EQ(get_dll_info(6001, &info), ERR_NOT_INITIALIZED);
    // The list functions return a count, so before init they answer 0, which a caller can't tell
    // from an empty registry, while the calls around them return ERR_NOT_INITIALIZED.
    EXPECT_EQ(get_vision_dll_list(&info), 0);
    EXPECT_EQ(get_motor_dll_list(nullptr), 0);
    EXPECT_EQ(get_robot_dll_list(nullptr), 0);
    EXPECT_EQ(get_dll_list(0, &info, 1), 0);
    char out[64] = "untouched";
    size_t needed = 99;
    EXPECT_EQ(plakor_command("dir", out), ERR_NOT_INITIALIZED);
    EXPECT_EQ(plakor_command_n("dir", out, sizeof out, &needed), ERR_NOT_INITIALIZED);
    int status = 99;
    // The status form reports its refusal twice, as the return value and through status. By this
    // point needed is 0 instead of 99, while the text buffer still holds what the caller put
    // there.
    EXPECT_EQ(plakor_command_status("dir", out, sizeof out, &needed, &status),
              ERR_NOT_INITIALIZED);
    EXPECT_EQ(status, ERR_NOT_INITIALIZED);
    EXPECT_EQ(needed, 0u);
    EXPECT_STREQ(out, "untouched");
    size_t count = 99;
    // Unlike needed above, the count of an export is left as it was when the call is refused, and
    // so is the generation below.
    EXPECT_EQ(plakor_export(&info, 1, &count), ERR_NOT_INITIALIZED);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(plakor_import(&info, 1, nullptr), ERR_NOT_INITIALIZED);
    EXPECT_EQ(plakor_change_fd(), ERR_NOT_INITIALIZED);
    unsigned long generation = 99;
    EXPECT_EQ(plakor_generation(&generation), ERR_NOT_INITIALIZED);
    EXPECT_EQ(generation, 99u);
    // A refused call must leave no trace on disk either, not even an empty registry file.
    EXPECT_TRUE(plakor_test::ListDir("data").empty());
}

// A second plakor_init keeps the registry as it is, also one that lives in
// memory alone for want of data/; one deinit ends it.
TEST(Lifecycle, InitTwiceKeepsRecordsAndDeinitTwiceFails) {
    for (bool with_data_dir : {true, false}) {
        SCOPED_TRACE(with_data_dir ? "with data/" : "without data/");
        ScratchDir dir(with_data_dir);
        Touch("m.so");
        ASSERT_EQ(plakor_init(), 0);
        TDllInfo info = Record(1, "m.so");
        ASSERT_EQ(add_dll_info(&info), 0);
        EXPECT_EQ(plakor_init(), 0);
        TDllInfo back{};
        EXPECT_EQ(get_dll_info(info.id, &back), 0);
        EXPECT_TRUE(SameRecord(back, info));
        EXPECT_EQ(plakor_deinit(), 0);
        EXPECT_EQ(plakor_deinit(), ERR_NOT_INITIALIZED);
        EXPECT_EQ(get_dll_info(info.id, nullptr), ERR_NOT_INITIALIZED);
        ASSERT_EQ(plakor_init(), 0);
        // Only a saved record outlives the registry that made it.
        back = TDllInfo{};
        EXPECT_EQ(get_dll_info(info.id, &back), with_data_dir ? 0 : ERR_NOT_FOUND);
        EXPECT_STREQ(back.filepath, with_data_dir ? "m.so" : "");
        EXPECT_EQ(plakor_deinit(), 0);
    }
}

TEST_F(LibraryTest, EmptyRegistry) {
    // The record is filled beforehand so that a failed lookup can be seen to leave the caller's
    // copy alone.
    TDllInfo out = Record(2, "sentinel");
    EXPECT_EQ(get_vision_dll_list(nullptr), 0);
    EXPECT_EQ(get_dll_info(6001, &out), ERR_NOT_FOUND);
    EXPECT_STREQ(out.filepath, "sentinel");
    EXPECT_EQ(del_dll_info(6001), ERR_NOT_FOUND);
    // The registry file comes into being with the first change. Init, reads and a delete that
    // finds nothing don't create it.
    EXPECT_FALSE(plakor_test::Exists("data/plakor.dat"));
}

TEST_F(LibraryTest, AddAssignsIdsAndCopiesOut) {
    Touch("v.so");
    // The 777 is there to be ignored: add picks the identifier itself, 6001 in an empty registry,
    // and writes it back into the caller's record.
    TDllInfo info = Record(0, "v.so", 777);
    ASSERT_EQ(add_dll_info(&info), 0);
    EXPECT_EQ(info.id, 6001);
    TDllInfo back{};
    ASSERT_EQ(get_dll_info(6001, &back), 0);
    EXPECT_TRUE(SameRecord(back, info));

    // The next identifier is the largest one held plus one, with no counter kept aside: after 6002
    // is deleted the largest is 6001, so the following add gets 6002 again.
    int second = Add(1, "m.so");
    EXPECT_EQ(second, 6002);
    ASSERT_EQ(del_dll_info(second), 0);
    EXPECT_EQ(Add(2, "r.so"), 6002);  // the largest identifier is handed out again
}

TEST_F(LibraryTest, AddRejections) {
    Touch("a.so");
    // These files must exist, or a rejection could come from the missing file instead of the bytes
    // in its name.
    for (const char* path : {"a\n6099    vision    f.so", "a\x1b[2J.so", "a\x7f.so", "a\t.so"})
        Touch(path);
    // A path has to name a file: "data" is a directory and is answered like a missing file, as is
    // the empty path. A kind outside 0 to 2 is an invalid parameter although a.so exists.
    struct Case {
        TDllInfo info;
        int result;
    } cases[] = {
        {Record(-1, "a.so"), ERR_INVALID_PARAM},
        {Record(3, "a.so"), ERR_INVALID_PARAM},
        {Record(0, "missing.so"), ERR_FILE_NOT_EXIST},
        {Record(0, "data"), ERR_FILE_NOT_EXIST},
        {Record(0, ""), ERR_FILE_NOT_EXIST},
        // Control bytes, even in the name of an existing file.
        {Record(0, "a\n6099    vision    f.so"), ERR_INVALID_PARAM},
        {Record(1, "a\x1b[2J.so"), ERR_INVALID_PARAM},
        {Record(2, "a\x7f.so"), ERR_INVALID_PARAM},
        {Record(2, "a\t.so"), ERR_INVALID_PARAM},
    };
    for (Case& c : cases) {
        // A rejected add must not hand out an identifier, so the caller's id is compared before
        // and after.
        int id_before = c.info.id;
        EXPECT_EQ(add_dll_info(&c.info), c.result) << c.info.filepath;
        EXPECT_EQ(c.info.id, id_before);
    }
    EXPECT_EQ(add_dll_info(nullptr), ERR_INVALID_PARAM);
    // With every byte of filepath set to 'a' there is no terminator within the array. Add has to
    // notice this from the array's size and can't treat the path as a C string first.
    TDllInfo unterminated = Record(0, "a.so");
    std::memset(unterminated.filepath, 'a', sizeof unterminated.filepath);
    EXPECT_EQ(add_dll_info(&unterminated), ERR_INVALID_PARAM);
    EXPECT_EQ(get_vision_dll_list(nullptr), 0);
}

TEST_F(LibraryTest, DuplicateKindAndPath) {
    Add(0, "a.so");
    // Kind and path together make a record unique. The same path under another kind is accepted,
    // and so is "A.so" beside "a.so", because paths are compared byte for byte.
    TDllInfo again = Record(0, "a.so");
    EXPECT_EQ(add_dll_info(&again), ERR_ALREADY_EXISTS);
    EXPECT_EQ(again.id, 0);
    TDllInfo other_kind = Record(1, "a.so");
    EXPECT_EQ(add_dll_info(&other_kind), 0);
    TDllInfo other_case = Record(0, "A.so");
    Touch("A.so");
    EXPECT_EQ(add_dll_info(&other_case), 0);
}

TEST_F(LibraryTest, Update) {
    int a = Add(0, "a.so");
    int b = Add(1, "b.so");
    Touch("c.so");
    TDllInfo to_b = Record(1, "b.so", a);
    EXPECT_EQ(update_dll_info(&to_b), ERR_ALREADY_EXISTS);
    // Two errors apply here: 9999 is unknown and the pair of kind 1 and b.so belongs to another
    // record. The taken pair is reported first; the next case has a free pair, so only the unknown
    // identifier is left to report.
    TDllInfo unknown_taken = Record(1, "b.so", 9999);
    EXPECT_EQ(update_dll_info(&unknown_taken), ERR_ALREADY_EXISTS);
    TDllInfo unknown = Record(2, "c.so", 9999);
    EXPECT_EQ(update_dll_info(&unknown), ERR_NOT_FOUND);
    TDllInfo bad_kind = Record(3, "c.so", a);
    EXPECT_EQ(update_dll_info(&bad_kind), ERR_INVALID_PARAM);
    TDllInfo missing = Record(2, "gone.so", a);
    EXPECT_EQ(update_dll_info(&missing), ERR_FILE_NOT_EXIST);
    Touch("c\x1b.so");
    TDllInfo escape = Record(2, "c\x1b.so", a);
    EXPECT_EQ(update_dll_info(&escape), ERR_INVALID_PARAM);
    TDllInfo unterminated = Record(2, "c.so", a);
    std::memset(unterminated.filepath, 'c', sizeof unterminated.filepath);
    EXPECT_EQ(update_dll_info(&unterminated), ERR_INVALID_PARAM);
    EXPECT_EQ(update_dll_info(nullptr), ERR_INVALID_PARAM);

    // The rejected updates must have left record a usable. This one changes both kind and path
    // under the same identifier, so the record leaves the vision list and appears in the robot
    // list, while b stays as it was.
    TDllInfo moved = Record(2, "c.so", a);
    ASSERT_EQ(update_dll_info(&moved), 0);
    TDllInfo back{};
    ASSERT_EQ(get_dll_info(a, &back), 0);
    EXPECT_TRUE(SameRecord(back, moved));
    EXPECT_EQ(get_dll_info(b, &back), 0);
    EXPECT_EQ(back.type, 1);
    EXPECT_EQ(get_vision_dll_list(nullptr), 0);
    EXPECT_EQ(get_robot_dll_list(nullptr), 1);
}

TEST_F(LibraryTest, ListsPerKindInOrder) {
    // The kinds are added interleaved, so a list has to pick out its own records and still keep
    // the order in which they were added.
    Add(1, "m1.so");
    Add(0, "v1.so");
    Add(1, "m2.so");
    Add(1, "m3.so");
    TDllInfo motors[3];
    // A null buffer asks for the count alone, which is how a caller learns how large an array the
    // unbounded form needs.
    ASSERT_EQ(get_motor_dll_list(nullptr), 3);
    ASSERT_EQ(get_motor_dll_list(motors), 3);
    EXPECT_STREQ(motors[0].filepath, "m1.so");
    EXPECT_STREQ(motors[2].filepath, "m3.so");
    EXPECT_EQ(get_vision_dll_list(motors), 1);
    EXPECT_STREQ(motors[0].filepath, "v1.so");
    EXPECT_EQ(get_robot_dll_list(motors), 0);
}

TEST_F(LibraryTest, BoundedListNeverWritesPastCapacity) {
    Add(1, "m1.so");
    Add(1, "m2.so");
    Add(1, "m3.so");
    TDllInfo buf[4];
    // Filling the bytes with 0x7e makes an entry that was never written show an id of 0x7e7e7e7e.
    std::memset(buf, 0x7e, sizeof buf);
    // The return value is the number of records there are, not the number copied: with capacity 2
    // and three motors it is 3, entries 0 and 1 are filled and entry 2 keeps its pattern.
    EXPECT_EQ(get_dll_list(1, buf, 2), 3);
    EXPECT_STREQ(buf[1].filepath, "m2.so");
    EXPECT_EQ(buf[2].id, 0x7e7e7e7e);
    // A null buffer, a zero capacity and a negative one are all plain requests for the count, not
    // errors.
    EXPECT_EQ(get_dll_list(1, nullptr, 5), 3);
    EXPECT_EQ(get_dll_list(1, buf, 0), 3);
    EXPECT_EQ(get_dll_list(1, buf, -4), 3);
    EXPECT_EQ(get_dll_list(1, buf, 4), 3);
    EXPECT_STREQ(buf[2].filepath, "m3.so");
    EXPECT_EQ(buf[3].id, 0x7e7e7e7e);
    // An unknown kind is an error here and isn't reported as an empty list.
    EXPECT_EQ(get_dll_list(3, buf, 4), ERR_INVALID_PARAM);
    EXPECT_EQ(get_dll_list(-1, buf, 4), ERR_INVALID_PARAM);
}

// A result code as plakor.h defines it: "#define NAME VALUE", or an
// enumerator "NAME = VALUE", named PLAKOR_OK or ERR_*.
struct HeaderCode {
    std::string name;
    std::string value_text;  // as written, its comment left out
    int value;
    bool readable;  // value_text is a decimal integer, maybe in parentheses
};

// Every result code of the header at path, read from its text rather than
// from the library, so that a code added there without a text is caught.
std::vector<HeaderCode> ResultCodesOf(const char* path) {
    const std::regex macro(R"(^\s*#\s*define\s+(PLAKOR_OK|ERR_\w+)\s+(.*)$)");
    const std::regex enumerator(R"(^\s*(PLAKOR_OK|ERR_\w+)\s*=\s*([^,]*),?.*$)");
    const std::regex comment(R"(\s*(/\*.*|//.*)$)");
    const std::regex integer(R"(^\(?\s*(-?[0-9]+)\s*\)?$)");
    std::vector<HeaderCode> codes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch found;
        if (!std::regex_match(line, found, macro) && !std::regex_match(line, found, enumerator))
            continue;
        HeaderCode code{found[1], std::regex_replace(found[2].str(), comment, ""), 0, false};
        std::smatch number;
        if (std::regex_match(code.value_text, number, integer)) {
            code.value = std::stoi(number[1]);
            code.readable = true;
        }
        codes.push_back(code);
    }
    return codes;
}

bool HasUpperCase(const char* text) {
    for (const char* p = text; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') return true;
    }
    return false;
}

TEST(ErrorText, EveryCodeHasItsText) {
    const std::vector<HeaderCode> codes = ResultCodesOf(PLAKOR_PUBLIC_HEADER);
    ASSERT_FALSE(codes.empty()) << "no result code read from " << PLAKOR_PUBLIC_HEADER;
    const std::string fallback = plakor_error_text(12345);
    std::map<std::string, std::string> code_of_text;
    std::set<int> values;
    for (const HeaderCode& code : codes) {
        SCOPED_TRACE(code.name);
        ASSERT_TRUE(code.readable) << "value not a number: " << code.value_text;
        EXPECT_TRUE(values.insert(code.value).second) << "value repeated: " << code.value;
        const char* text = plakor_error_text(code.value);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(text, fallback);
        const auto taken = code_of_text.emplace(text, code.name);
        EXPECT_TRUE(taken.second) << "same text as " << taken.first->second << ": " << text;
        // That one is the text the commands register, capital and all.
        const bool capital_allowed = code.name == "ERR_INVALID_COMMAND";
        EXPECT_TRUE(capital_allowed || !HasUpperCase(text)) << text;
    }
    EXPECT_EQ(codes.size(), plakor::kResultCodeCount);
    for (const plakor::ResultCode& entry : plakor::kResultCodes) {
        const auto named = std::find_if(codes.begin(), codes.end(),
                                        [&](const HeaderCode& c) { return c.name == entry.name; });
        ASSERT_NE(named, codes.end()) << entry.name << " is not in the header";
        EXPECT_EQ(named->value, entry.code) << entry.name;
    }
    EXPECT_STREQ(plakor_error_text(ERR_INVALID_COMMAND), "Invalid command.");
    EXPECT_EQ(values.count(12345) + values.count(-1), 0u);
    EXPECT_STREQ(plakor_error_text(12345), plakor_error_text(-1));
    EXPECT_EQ(code_of_text.count(fallback), 0u);
}

TEST(Version, IsTheOneTheBuildWasConfiguredWith) {
    EXPECT_STREQ(plakor_version(), PLAKOR_PROJECT_VERSION);
}

// Identifiers at the ceiling: a registry whose largest identifier is
// 60000 reuses the smallest free one, and says when none is left.
class Ceiling : public ::testing::Test {
protected:
    ScratchDir dir_;
};

// Writes the registry file directly, since an add would choose the identifiers itself. Every
// plug-in file is created as well, because loading drops a record whose file is missing. The keys
// are the default ones, as the CManage objects of these tests are made without any.
void WriteFile(const std::vector<TDllInfo>& records) {
    for (const TDllInfo& r : records) Touch(r.filepath);
    plakor_test::WriteBytes("data/plakor.dat",
                            plakor::EncodeImage(records, plakor::CipherKeys()));
}

TEST_F(Ceiling, TakesSmallestFreeIdentifier) {
    // The largest identifier plus one would be 60001, past the ceiling, so the search goes back to
    // the gaps. 6001 and 6002 are taken, though not side by side in the file, which leaves 6003.
    WriteFile({Record(0, "a.so", 6001), Record(0, "b.so", 60000), Record(0, "c.so", 6002)});
    CManage registry;
    EXPECT_EQ(plakor::NextIdOf(*registry.Snapshot()), 6003);
    TDllInfo info = Record(1, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&info), 0);
    EXPECT_EQ(info.id, 6003);
}

// At the ceiling, with identifiers in rising order: the one deleted is
// handed out again, and the add after it takes one that no record holds.
TEST_F(Ceiling, ReusedIdentifierIsNotHandedOutTwice) {
    WriteFile({Record(0, "a.so", 6001), Record(0, "b.so", 6002), Record(0, "c.so", 6003),
               Record(0, "d.so", 60000)});
    CManage registry;
    ASSERT_EQ(registry.DelDllInfo(6001), 0);
    Touch("e.so");
    Touch("f.so");
    TDllInfo reused = Record(1, "e.so");
    ASSERT_EQ(registry.AddDllInfo(&reused), 0);
    EXPECT_EQ(reused.id, 6001);
    TDllInfo next = Record(1, "f.so");
    ASSERT_EQ(registry.AddDllInfo(&next), 0);
    EXPECT_EQ(next.id, 6004);
    std::vector<TDllInfo> all(5);
    ASSERT_EQ(registry.GetDllList(0, all.data(), 5), 3);
    ASSERT_EQ(registry.GetDllList(1, all.data() + 3, 2), 2);
    std::set<int> ids;
    for (const TDllInfo& r : all) ids.insert(r.id);
    EXPECT_EQ(ids, (std::set<int>{6001, 6002, 6003, 6004, 60000}));
}

TEST_F(Ceiling, FullRegistry) {
    std::vector<TDllInfo> records;
    // Fills the range: 60000 - 6001 + 1 = 54000 records. Neighbouring identifiers share a file
    // under different kinds, so the pairs stay unique: 6003, 6004 and 6005 all use p2001, with
    // kinds 0, 1 and 2.
    for (int id = 6001; id <= 60000; ++id)
        records.push_back(Record(id % 3, "p" + std::to_string(id / 3), id));
    WriteFile(records);
    CManage registry;
    ASSERT_EQ(registry.GetVisionDllList(nullptr) + registry.GetMotorDllList(nullptr) +
                  registry.GetRobotDllList(nullptr),
              54000);
    Touch("new.so");
    TDllInfo info = Record(1, "new.so");
    // The refusal leaves id at 0, so the same record can be offered again once a delete has made
    // room. The only free identifier is then 30000, in the middle of the range.
    EXPECT_EQ(registry.AddDllInfo(&info), ERR_REGISTRY_FULL);
    EXPECT_EQ(info.id, 0);
    ASSERT_EQ(registry.DelDllInfo(30000), 0);
    ASSERT_EQ(registry.AddDllInfo(&info), 0);
    EXPECT_EQ(info.id, 30000);
}

TEST_F(LibraryTest, ThreadsLeaveExactlyWhatSucceeded) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            Touch("t" + std::to_string(t) + "_" + std::to_string(i) + ".so");
    Touch("shared.so");
    std::mutex mutex;
    std::set<int> alive;
    std::atomic<int> shared_adds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int> mine;
            for (int i = 0; i < kPerThread; ++i) {
                TDllInfo info =
                    Record(t % 3, "t" + std::to_string(t) + "_" + std::to_string(i) + ".so");
                ASSERT_EQ(add_dll_info(&info), 0);
                mine.push_back(info.id);
                TDllInfo shared = Record(0, "shared.so");
                if (add_dll_info(&shared) == 0) {
                    shared_adds++;
                    std::lock_guard<std::mutex> hold(mutex);
                    alive.insert(shared.id);
                }
                TDllInfo back{};
                ASSERT_EQ(get_dll_info(info.id, &back), 0);
                EXPECT_STREQ(back.filepath, info.filepath);
                if (i % 4 == 1) {
                    info.type = (info.type + 1) % 3;
                    ASSERT_EQ(update_dll_info(&info), 0);
                }
                if (i % 3 == 2) {
                    ASSERT_EQ(del_dll_info(mine.front()), 0);
                    mine.erase(mine.begin());
                }
                TDllInfo some[8];
                get_dll_list(i % 3, some, 8);
            }
            std::lock_guard<std::mutex> hold(mutex);
            alive.insert(mine.begin(), mine.end());
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared_adds.load(), 1);
    int total = get_vision_dll_list(nullptr) + get_motor_dll_list(nullptr) +
                get_robot_dll_list(nullptr);
    EXPECT_EQ(total, static_cast<int>(alive.size()));
    for (int id : alive) EXPECT_EQ(get_dll_info(id, nullptr), 0) << id;
    Restart();
    for (int id : alive) EXPECT_EQ(get_dll_info(id, nullptr), 0) << id;
}

// The rules of add, update and delete over a plain list, one record after
// another, as a reference for the registry's decisions.
class ReferenceList {
public:
    // Mirrors the order of the registry's add: the duplicate check comes before an identifier is
    // chosen, so a refused add leaves info as it was. Starting from 6000 gives 6001 on an empty
    // list. The ceiling isn't modelled, since 2000 steps can't take the identifiers past 8000.
    int Add(TDllInfo* info) {
        for (const TDllInfo& r : list_)
            if (SamePair(r, *info)) return ERR_ALREADY_EXISTS;
        int m = 6000;
        for (const TDllInfo& r : list_) m = std::max(m, r.id);
        info->id = m + 1;
        list_.push_back(*info);
        return 0;
    }
    // The pair is looked up before the identifier, so a pair held by another record wins over an
    // unknown identifier. A record put back onto its own pair succeeds unchanged. A real change is
    // made in place, which keeps the order of the list.
    int Update(const TDllInfo& info) {
        for (const TDllInfo& r : list_)
            if (SamePair(r, info)) return r.id != info.id ? ERR_ALREADY_EXISTS : 0;
        for (TDllInfo& r : list_)
            if (r.id == info.id) {
                r = info;
                return 0;
            }
        return ERR_NOT_FOUND;
    }
    int Del(int id) {
        for (auto it = list_.begin(); it != list_.end(); ++it)
            if (it->id == id) {
                // Erasing keeps the order of the records behind. It also invalidates the iterator,
                // so the function returns at once; identifiers are unique and there is nothing
                // more to find.
                list_.erase(it);
                return 0;
            }
        return ERR_NOT_FOUND;
    }
    const std::vector<TDllInfo>& list() const { return list_; }

private:
    // The registry's rule for duplicates: same kind and same path bytes, whatever the identifiers.
    // Both paths must be terminated.
    static bool SamePair(const TDllInfo& a, const TDllInfo& b) {
        return a.type == b.type && std::strcmp(a.filepath, b.filepath) == 0;
    }
    // New records go to the end with the largest identifier plus one, and updates change neither
    // place nor identifier, so identifiers rise along the list.
    std::vector<TDllInfo> list_;
};

// Asks for the count, then fills an array of that size, so nothing may change the registry between
// the two calls. The type must be 0, 1 or 2, as an error code would be taken for a count.
std::vector<TDllInfo> KindList(CManage& registry, int type) {
    std::vector<TDllInfo> records(static_cast<std::size_t>(registry.GetDllList(type, nullptr)));
    registry.GetDllList(type, records.data(), static_cast<int>(records.size()));
    return records;
}

// Long runs of adds, updates and deletes over a few hundred pairs, as the
// list grows to hundreds of records, shrinks to a few and grows again:
// every result, identifier and list is the reference's.  Updates move
// records to free pairs and back onto their own, deletes free pairs that
// later adds take again, and deletes near the front move every record
// after them.
class DecisionsAgainstReference : public ::testing::TestWithParam<bool> {};

TEST_P(DecisionsAgainstReference, EveryResultAndListIsTheReferences) {
    const bool saved = GetParam();
    ScratchDir dir(saved);
    // 150 paths under three kinds make 450 pairs, few enough that adds and updates often run into
    // a pair already taken.
    constexpr int kPaths = 150;
    for (int n = 0; n < kPaths; ++n) Touch("p/" + std::to_string(n) + ".so");
    CManage registry;
    ReferenceList reference;
    const std::uint32_t seed = plakor_test::TestSeed();
    SCOPED_TRACE(plakor_test::SeedNote(seed));
    std::mt19937 random(seed);
    // Gives 0 to n - 1, so n must be at least 1.
    auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    // An empty list, or one draw in ten, gives an arbitrary identifier from 6000 to 7999, which
    // may be unknown and so reaches the not-found results. Testing for the empty list first also
    // keeps pick from being called with 0 below.
    auto some_id = [&]() {
        const std::vector<TDllInfo>& list = reference.list();
        if (list.empty() || pick(10) == 0) return 6000 + pick(2000);
        // Mostly near the front, so that a delete moves the records after it.
        const int size = static_cast<int>(list.size());
        return list[static_cast<std::size_t>(pick(pick(2) == 0 ? std::min(4, size) : size))].id;
    };
    auto some_record = [&](int id) {
        return Record(pick(3), "p/" + std::to_string(pick(kPaths)) + ".so", id);
    };
    // Percentages of adds and of updates; the rest are deletes.
    const struct Phase { int adds, updates, steps; } phases[] = {
        {75, 15, 500}, {10, 20, 500}, {60, 25, 400}, {30, 40, 600}};
    int step = 0;
    for (const Phase& phase : phases) {
        // The saved variant runs a fifth of each phase, 400 steps in place of 2000. The step
        // number runs on across phases, so a message names one point of the whole run.
        for (int i = 0; i < (saved ? phase.steps / 5 : phase.steps); ++i, ++step) {
            const int roll = pick(100);
            // The roll is 0 to 99. In the first phase 0 to 74 adds, 75 to 89 updates and 90 to 99
            // deletes.
            if (roll < phase.adds) {
                // Add writes the identifier into its argument, so each side gets a copy of its
                // own. After a refusal both must still be 0, which the second check covers as
                // well.
                TDllInfo mine = some_record(0), theirs = mine;
                ASSERT_EQ(registry.AddDllInfo(&mine), reference.Add(&theirs)) << "step " << step;
                ASSERT_EQ(mine.id, theirs.id) << "step " << step;
            } else if (roll < phase.adds + phase.updates) {
                const int id = some_id();
                // Now and then back onto the record's own pair.
                TDllInfo info = some_record(id);
                // If id came out as an unknown one, no record matches and info keeps its random
                // pair.
                if (pick(4) == 0)
                    for (const TDllInfo& r : reference.list())
                        if (r.id == id) info = r;
                ASSERT_EQ(registry.UpdateDllInfo(&info), reference.Update(info)) << "step " << step;
            } else {
                const int id = some_id();
                ASSERT_EQ(registry.DelDllInfo(id), reference.Del(id)) << "step " << step;
            }
        }
        // The full lists are compared at the end of a phase. Order counts too, so a record moved
        // to the wrong place is found even when every result code agreed.
        for (int type = 0; type < 3; ++type) {
            std::vector<TDllInfo> expected;
            for (const TDllInfo& r : reference.list())
                if (r.type == type) expected.push_back(r);
            const std::vector<TDllInfo> got = KindList(registry, type);
            ASSERT_EQ(got.size(), expected.size()) << "kind " << type << " after step " << step;
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_TRUE(SameRecord(got[i], expected[i])) << "kind " << type << " at " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SavedOrInMemory, DecisionsAgainstReference, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Saved" : "InMemory";
                         });

}  // namespace

namespace {

// Fails every pread, so that a save cannot copy records from the file it
// replaces and encodes them all instead.
class NoPread : public plakor::SysCalls {
public:
    // Sets errno as a real failing pread would. The other calls are inherited and work, so the
    // save itself can still succeed.
    ssize_t Pread(int, void*, std::size_t, off_t) override {
        errno = EIO;
        return -1;
    }
};

// A save writes its image in pieces that end inside records, copying the
// records a change did not touch and encoding the others: the file is
// byte for byte the image of the list, whether the copies succeed or not.
TEST(SavedImage, LargeRegistryIsWrittenExactlyInPieces) {
    // Both rounds expect the same bytes and differ only in how the save gets at the unchanged
    // records.
    for (const bool copies_fail : {false, true}) {
        SCOPED_TRACE(copies_fail ? "copies fail" : "copies succeed");
        ScratchDir dir;
        std::vector<TDllInfo> list;
        for (int i = 0; i < 2500; ++i) {
            list.push_back(Record(i % 3, "p/" + std::to_string(i) + ".so", 6001 + i));
            Touch(list.back().filepath);
        }
        const plakor::CipherKeys keys;
        plakor_test::WriteBytes("data/plakor.dat", plakor::EncodeImage(list, keys));
        NoPread failing;
        // Both choices are objects that outlive the statement, so sys refers to failing itself and
        // not to a copy cut down to the base class. It is declared before the registry, which uses
        // it until its end.
        plakor::SysCalls& sys = copies_fail ? failing : plakor::PosixSysCalls();
        CManage registry(keys, sys);
        // Index 1500 holds identifier 7501. Its new pair is free although p/1234.so is in use:
        // 1234 % 3 = 1, so that file is registered under kind 1 and not 2.
        TDllInfo moved = Record(2, "p/1234.so", 6001 + 1500);
        list[1500] = moved;
        ASSERT_EQ(registry.UpdateDllInfo(&moved), PLAKOR_OK);
        EXPECT_EQ(plakor_test::ReadBytes("data/plakor.dat"), plakor::EncodeImage(list, keys));
        // The update left every record in its place, but this delete moves those after index 700
        // forward by one, so copied records no longer sit where they were in the old file.
        ASSERT_EQ(registry.DelDllInfo(6001 + 700), PLAKOR_OK);
        list.erase(list.begin() + 700);
        EXPECT_EQ(plakor_test::ReadBytes("data/plakor.dat"), plakor::EncodeImage(list, keys));
        Touch("p/new.so");
        TDllInfo added = Record(0, "p/new.so");
        // The add fills in the identifier, 8501 after the largest, 8500, so the record joins the
        // expected list only afterwards. Its save starts from the file that the delete before it
        // wrote.
        ASSERT_EQ(registry.AddDllInfo(&added), PLAKOR_OK);
        list.push_back(added);
        EXPECT_EQ(plakor_test::ReadBytes("data/plakor.dat"), plakor::EncodeImage(list, keys));
    }
}

}  // namespace
