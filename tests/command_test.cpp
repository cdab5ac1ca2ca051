// The operator's text commands: exact texts, results and bounded output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "texts.h"
#include "registry_file.h"
#include "escape.h"
#include "plakor.h"
#include "test_util.h"

namespace {

using plakor_test::LibraryTest;
using plakor_test::Touch;

// Marks a row whose command leaves the buffer alone, which differs from writing an empty string.
// EveryTextAndResult compares against it before looking at the output, so it must never equal a
// real expected text.
const std::string kNone = "<no text>";
// The default of Case::status. A row that leaves its status out gets this marker, and the test
// then expects the status to equal the returned result.
constexpr int kAsResult = 1;

// A registry holding 6001 (motor, m.so) and 6002 (robot, r.so).
class CommandTest : public LibraryTest {
protected:
    // x.so and "a, b.so" exist on disk but are not registered, so rows can add them or update to
    // them. The control-byte names exist too, so a refusal of one cannot be put down to a missing
    // file.
    void SetUp() override {
        LibraryTest::SetUp();
        Add(1, "m.so");
        Add(2, "r.so");
        Touch("x.so");
        Touch("a, b.so");
        for (const std::string& path : kControlPaths) Touch(path);
    }
    // Existing files whose names would forge a listing line or drive a
    // terminal.
    static const std::vector<std::string> kControlPaths;
};

// The names carry a newline followed by a made-up record line, an escape sequence that clears the
// screen, a tab, a DEL and a byte 0x01. Each hex escape is followed by a character that is no hex
// digit, which keeps the compiler from reading it as part of the escape.
const std::vector<std::string> CommandTest::kControlPaths = {
    "n\n6099    vision    f.so", "e\x1b[2J.so", "t\t.so", "d\x7f.so", "c\x01.so"};

// The kind is padded to ten columns, so paths line up under "vision" as well as under "motor" and
// "robot". The empty last line belongs to a list; the answer for a single identifier has none.
const std::string kListing =
    "list size = 2, all list info:\n"
    "6001    motor     m.so\n"
    "6002    robot     r.so\n"
    "\n";

// result and status differ when a command answers a mistake in words: "add 5,x.so" returns 0 and
// writes its message, while the status carries ERR_INVALID_PARAM.
struct Case {
    std::string line;
    int result;
    std::string text;  // kNone: the command writes nothing
    // What plakor_command_status reports: a rejection's code, or (kAsResult)
    // the result itself.
    int status = kAsResult;
};

// One character over the longest path, which has 31. No such file exists, so the rows using it
// also show that the length is tested before the file is looked for.
const std::string kLong(32, 'p');

// The rows also fix the order of the tests. A control byte is refused before the kind ("add
// 7,c\x01.so" gets no text, unlike "add 5,x.so") and before the file's existence ("gone\x1b.so").
// Kind and path together must be unique, so "add 0,m.so" succeeds beside motor m.so, and updating
// 6001 to its own values is no duplicate. The last four rows set the longest line at 255
// characters: "del ", 247 zeros and "6001" pass, one more zero fails.
const Case kCases[] = {
    {"", ERR_INVALID_PARAM, kNone},
    {"?", 0, plakor::kMainHelp},
    {"?dir", 0, plakor::kMainHelp},
    {"dir", 0, kListing},
    {"DIR", 0, kListing},
    {"Dir ", 0, kListing},
    {"dir ?", 0, plakor::kDirHelp},
    {"dir 1", 0, "list size = 1, all list info:\n6001    motor     m.so\n\n"},
    {"dir 0", 0, "list size = 0, all list info:\n\n"},
    {"dir 6002", 0, "list info:\n6002    robot     r.so\n"},
    {"dir 9", ERR_NOT_FOUND, "invalid param.\n"},
    {"dir x", ERR_INVALID_PARAM, kNone},
    {"dir 99999999999", ERR_INVALID_PARAM, kNone},
    {"dir  1", ERR_INVALID_PARAM, kNone},
    {"quit", ERR_INVALID_COMMAND, kNone},
    {"list", ERR_INVALID_COMMAND, kNone},
    {" dir", ERR_INVALID_COMMAND, kNone},
    {"add", ERR_INVALID_PARAM, kNone},
    {"add ", ERR_INVALID_PARAM, kNone},
    {"add ?", 0, plakor::kAddHelp},
    {"add 5,x.so", 0, "dll type error.\n", ERR_INVALID_PARAM},
    {"add -1,x.so", 0, "dll type error.\n", ERR_INVALID_PARAM},
    {"add a,x.so", 0, "frist param must is dll type.\n", ERR_INVALID_PARAM},
    {"add ,x.so", 0, "frist param must is dll type.\n", ERR_INVALID_PARAM},
    {"add 1", ERR_INVALID_PARAM, kNone},
    {"add 1,", ERR_INVALID_PARAM, kNone},
    {"add 1," + kLong, 0, "dll path len must less than 32.\n", ERR_INVALID_PARAM},
    {"add 1,nofile.so", 0, "dll path not exist.\n", ERR_FILE_NOT_EXIST},
    {"add 1,data", 0, "dll path not exist.\n", ERR_FILE_NOT_EXIST},
    {"add 1,m.so", ERR_ALREADY_EXISTS, kNone},
    {"add 0,m.so", 0, "dll add success.\n"},
    {"ADD 0,a, b.so", 0, "dll add success.\n"},
    {"update", ERR_INVALID_PARAM, kNone},
    {"update ?", 0, plakor::kUpdateHelp},
    {"update x,1,m.so", 0, "frist param must is dll id.\n", ERR_INVALID_PARAM},
    {"update 6001", ERR_INVALID_PARAM, kNone},
    {"update 6001,1", ERR_INVALID_PARAM, kNone},
    {"update 6001,y,m.so", 0, "second param must is dll type.\n", ERR_INVALID_PARAM},
    {"update 6001,3,m.so", 0, "dll type error.\n", ERR_INVALID_PARAM},
    {"update 6001,1," + kLong, 0, "dll path len must less than 32.\n", ERR_INVALID_PARAM},
    {"update 6001,1,nofile.so", 0, "dll path not exist.\n", ERR_FILE_NOT_EXIST},
    {"update 6001,2,r.so", ERR_ALREADY_EXISTS, kNone},
    {"update 7000,0,x.so", ERR_NOT_FOUND, kNone},
    {"update 6001,0,x.so", 0, "dll update success.\n"},
    {"update 6001,1,m.so", 0, "dll update success.\n"},
    {"add 0,n\n6099    vision    f.so", ERR_INVALID_PARAM, kNone},
    {"add 0,e\x1b[2J.so", ERR_INVALID_PARAM, kNone},
    {"add 1,t\t.so", ERR_INVALID_PARAM, kNone},
    {"add 2,d\x7f.so", ERR_INVALID_PARAM, kNone},
    {"add 7,c\x01.so", ERR_INVALID_PARAM, kNone},
    {"add 1,gone\x1b.so", ERR_INVALID_PARAM, kNone},
    {"update 6001,1,e\x1b[2J.so", ERR_INVALID_PARAM, kNone},
    {"update 6001,0,n\n6099    vision    f.so", ERR_INVALID_PARAM, kNone},
    {"update 6001,2,gone\x01.so", ERR_INVALID_PARAM, kNone},
    {"del", ERR_INVALID_PARAM, kNone},
    {"del ?", 0, plakor::kDelHelp},
    {"del x", 0, "param must is dll id.\n", ERR_INVALID_PARAM},
    {"del 6001", 0, "dll delete success.\n"},
    {"del 7000", ERR_NOT_FOUND, kNone},
    {"?" + std::string(254, 'x'), 0, plakor::kMainHelp},
    {"?" + std::string(255, 'x'), ERR_INVALID_PARAM, kNone},
    {"del " + std::string(247, '0') + "6001", 0, "dll delete success.\n"},
    {"del " + std::string(248, '0') + "6001", ERR_INVALID_PARAM, kNone},
};

// Runs each row through the three entry points, which must agree on result, text length and
// status. The registry is rebuilt before each call because many rows change it: a second "del
// 6001" on the same records would report not found.
TEST_F(CommandTest, EveryTextAndResult) {
    for (const Case& c : kCases) {
        // Each line runs on the same two records.
        TearDown();
        // The framework has already called SetUp once and calls TearDown after the body, so each
        // rebuild tears down first and the pairs stay balanced.
        SetUp();
        // The filler shows which bytes the command wrote: the first byte for silent commands, the
        // byte after the NUL for the others.
        std::vector<char> out(4096, '\x7f');
        int result = plakor_command(c.line.c_str(), out.data());
        EXPECT_EQ(result, c.result) << c.line;
        if (c.text == kNone) {
            EXPECT_EQ(out[0], '\x7f') << c.line;
        } else {
            EXPECT_EQ(std::string(out.data()), c.text) << c.line;
            EXPECT_EQ(out[c.text.size() + 1], '\x7f') << "written past the NUL: " << c.line;
        }
        // Starts at a value other than 0, so a silent command that forgets to report a size of 0
        // is noticed.
        size_t needed = 99;
        TearDown();
        SetUp();
        // A null buffer of capacity 0 asks for the size, yet the command still runs in full and
        // returns its usual result.
        EXPECT_EQ(plakor_command_n(c.line.c_str(), nullptr, 0, &needed), c.result) << c.line;
        EXPECT_EQ(needed, c.text == kNone ? 0 : c.text.size() + 1) << c.line;

        TearDown();
        SetUp();
        char out_n[PLAKOR_TEXT_MAX];
        size_t needed_n = 99;
        int status = 99;
        EXPECT_EQ(plakor_command_status(c.line.c_str(), out_n, sizeof out_n, &needed_n, &status),
                  c.result) << c.line;
        // For a row without a status of its own, the result is what the status must repeat.
        EXPECT_EQ(status, c.status == kAsResult ? c.result : c.status) << c.line;
        // The size reported with a real buffer must equal the one from the call without a buffer,
        // as it describes the whole text and not what was copied.
        EXPECT_EQ(needed_n, needed) << c.line;
    }
}

TEST_F(CommandTest, StatusOfARejectionMeansNothingChanged) {
    int status = 0;
    // Returns 0 although nothing was added, because the rejection is answered in text; only the
    // status tells the caller.
    ASSERT_EQ(plakor_command_status("add 1,nofile.so", nullptr, 0, nullptr, &status), 0);
    EXPECT_EQ(status, ERR_FILE_NOT_EXIST);
    // The success has to overwrite the code that the rejected add left in status.
    EXPECT_EQ(plakor_command_status("dir", nullptr, 0, nullptr, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Run("dir"), kListing);
    // No status wanted: the command still runs.
    EXPECT_EQ(plakor_command_status("del 6001", nullptr, 0, nullptr, nullptr), 0);
    // This text is the answer for an unknown identifier, so it proves that the deletion took
    // place.
    EXPECT_EQ(Run("dir 6001"), "invalid param.\n");
}

TEST_F(CommandTest, ChangesShowInTheListing) {
    Run("add 0,a, b.so");
    Run("update 6001,0,x.so");
    Run("del 6002");
    // The update keeps identifier 6001, and the new record keeps 6003 after 6002 is deleted.
    EXPECT_EQ(Run("dir"),
              "list size = 2, all list info:\n"
              "6001    vision    x.so\n"
              "6003    vision    a, b.so\n\n");
    Restart();
    // After the update both remaining records are of kind 0, so the filtered listing equals the
    // full one, now read after a restart.
    EXPECT_EQ(Run("dir 0"),
              "list size = 2, all list info:\n"
              "6001    vision    x.so\n"
              "6003    vision    a, b.so\n\n");
}

TEST_F(CommandTest, NullBuffer) {
    EXPECT_EQ(plakor_command("dir", nullptr), 0);
    EXPECT_EQ(plakor_command("dir 9", nullptr), 0);  // "dir" does nothing at all
    EXPECT_EQ(plakor_command("add 0,x.so", nullptr), 0);
    // The fixture holds no vision record, so a count of 1 shows that the add ran without a buffer.
    EXPECT_EQ(get_vision_dll_list(nullptr), 1);
    EXPECT_EQ(plakor_command("add 0,x.so", nullptr), ERR_ALREADY_EXISTS);
    EXPECT_EQ(plakor_command(nullptr, nullptr), ERR_INVALID_PARAM);
}

TEST_F(CommandTest, BoundedOutputAtEveryCapacity) {
    for (int i = 0; i < 20; ++i) Add(i % 3, "p" + std::to_string(i) + ".so");
    const std::string whole = Run("dir");
    // Runs from no room at all up to exactly enough for the text and its NUL.
    for (size_t capacity = 0; capacity <= whole.size() + 1; ++capacity) {
        std::vector<char> out(whole.size() + 16, '\x7f');
        size_t needed = 0;
        ASSERT_EQ(plakor_command_n("dir", out.data(), capacity, &needed), 0);
        EXPECT_EQ(needed, whole.size() + 1);
        // Bytes from capacity onwards must keep the filler, including the 16 spare ones behind the
        // longest possible text.
        for (size_t i = capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], '\x7f') << "capacity " << capacity << " byte " << i;
        if (capacity > 0) {
            // A cut text still ends in a NUL, so capacity 1 gives an empty string and capacity 10
            // gives nine characters.
            EXPECT_EQ(std::string(out.data()), whole.substr(0, capacity - 1));
        }
    }
    EXPECT_EQ(plakor_command_n("dir", nullptr, 100, nullptr), 0);
    char small[4];
    // Four bytes hold "dll" and the NUL of "dll add success.\n"; cutting the answer short does not
    // make the command fail.
    EXPECT_EQ(plakor_command_n("add 0,x.so", small, sizeof small, nullptr), 0);
    EXPECT_STREQ(small, "dll");
    // The fixture's 2 records and the 20 added above take 6001 to 6022, so the add received 6023.
    EXPECT_EQ(get_dll_info(6001 + 22, nullptr), 0);  // the add ran once
}

TEST_F(CommandTest, DocumentedSizesHold) {
    for (const char* text : {plakor::kMainHelp, plakor::kDirHelp, plakor::kAddHelp,
                             plakor::kUpdateHelp, plakor::kDelHelp, plakor::kMsgFirstNotType,
                             plakor::kMsgPathTooLong, plakor::kMsgSecondNotType})
        EXPECT_LE(std::strlen(text) + 1, static_cast<size_t>(PLAKOR_TEXT_MAX));
    // With the fixture's two, twelve records: ten of the longest path.
    for (int i = 0; i < 10; ++i) Add(i % 3, std::string(31, static_cast<char>('a' + i)));
    size_t needed = 0;
    // A record line is 4 digits, 4 spaces, a ten-column kind, 4 spaces, the path and a newline: 22
    // + 1 for m.so without its path counted twice, or 19 plus the path length, so 23 and 50 bytes.
    plakor_command_n("dir", nullptr, 0, &needed);
    // Header of 31, two lines of 23, ten of 50, the closing newline, NUL.
    EXPECT_EQ(needed, 31u + 2 * 23 + 10 * 50 + 1 + 1);
    EXPECT_LE(needed, PLAKOR_LISTING_SIZE(12));
    plakor_command_n("dir 6005", nullptr, 0, &needed);
    EXPECT_LE(needed, static_cast<size_t>(PLAKOR_TEXT_MAX));
}

// A listing's header counts exactly the lines under it, whatever other
// threads do meanwhile.
TEST_F(CommandTest, ListingHeaderMatchesItsLinesUnderChanges) {
    // The files are made before the threads start, so the writers change only the registry.
    for (int i = 0; i < 30; ++i) Touch("c" + std::to_string(i) + ".so");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (int round = 0; !stop && round < 200; ++round) {
                // The offset of ten keeps the writers on different files in the same round: c0,
                // c10 and c20 in round 0.
                std::string path = "c" + std::to_string((round + t * 10) % 30) + ".so";
                TDllInfo info = plakor_test::Record(t, path);
                // A successful add fills in the identifier that the deletion needs; after a failed
                // add there is nothing to delete.
                if (add_dll_info(&info) == 0) del_dll_info(info.id);
            }
        });
    for (int i = 0; i < 200; ++i) {
        for (const char* line : {"dir", "dir 0", "dir 1", "dir 2"}) {
            std::string text = Run(line);
            int count = -1;
            ASSERT_EQ(std::sscanf(text.c_str(), "list size = %d,", &count), 1) << text;
            std::istringstream lines(text);
            std::string l;
            // Counting from -1 makes the header bring n to 0, and the empty closing line is
            // skipped: two records give three non-empty lines and n = 2.
            int n = -1;  // the header
            while (std::getline(lines, l))
                if (!l.empty()) ++n;
            ASSERT_EQ(count, n) << text;
        }
    }
    // Lets writers that have rounds left finish early, so the joins do not wait for all 200.
    stop = true;
    for (std::thread& t : writers) t.join();
}

}  // namespace

namespace {

// Paths with control bytes that an older file or another writer may hold,
// although adds refuse them: the listings show them escaped, so that no
// byte of them reaches the host's text raw.
TEST_F(CommandTest, ListingsEscapeControlBytesOfStoredPaths) {
    std::vector<TDllInfo> records;
    int id = 6001;
    for (const std::string& path : kControlPaths)
        records.push_back(plakor_test::Record(0, path, id++));
    records.push_back(plakor_test::Record(1, "\x1b", id++));
    const std::string longest(31, '\x01');
    records.push_back(plakor_test::Record(2, longest, id++));
    // The registry is closed before its file is replaced, so the following init has to load these
    // records from the file.
    plakor_deinit();
    plakor_test::WriteBytes("data/plakor.dat", plakor::EncodeImage(records, plakor::CipherKeys()));
    // A record whose plug-in file is missing is dropped on load. SetUp made the files for
    // kControlPaths only, so these two are added here.
    Touch("\x1b");
    Touch(longest);
    ASSERT_EQ(plakor_init(), 0);
    const std::string listing = Run("dir");
    std::string shown_longest;
    // Each byte becomes four characters, so a path of 31 control bytes is shown as 124, the
    // longest a path can grow to.
    for (int i = 0; i < 31; ++i) shown_longest += "\\x01";
    EXPECT_EQ(listing,
              "list size = 7, all list info:\n"
              "6001    vision    n\\x0a6099    vision    f.so\n"
              "6002    vision    e\\x1b[2J.so\n"
              "6003    vision    t\\x09.so\n"
              "6004    vision    d\\x7f.so\n"
              "6005    vision    c\\x01.so\n"
              "6006    motor     \\x1b\n"
              "6007    robot     " + shown_longest + "\n"
              "\n");
    // Only the newlines that end lines may remain; the one inside the first path has to appear as
    // \x0a, which the exact listing above confirms.
    for (const std::string& text : {listing, Run("dir 0"), Run("dir 1"), Run("dir 6006")})
        for (char c : text)
            EXPECT_TRUE(c == '\n' || !plakor::IsControlByte(static_cast<unsigned char>(c)))
                << text;
    EXPECT_EQ(Run("dir 6002"), "list info:\n6002    vision    e\\x1b[2J.so\n");
    // The longest escaped line still fits the documented sizes.
    size_t needed = 0;
    // Record 6007 is the only robot, so the room documented for one record must hold its line of
    // 143 bytes with the header, closing newline and NUL.
    plakor_command_n("dir 2", nullptr, 0, &needed);
    EXPECT_LE(needed, PLAKOR_LISTING_SIZE(1));
    plakor_command_n("dir 6007", nullptr, 0, &needed);
    EXPECT_LE(needed, static_cast<size_t>(PLAKOR_TEXT_MAX));
}

}  // namespace
