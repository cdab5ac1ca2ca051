// The cipher keys as settings: malformed ones refuse init, each one chooses its key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plakor.h"
#include "registry_file.h"
#include "file_fixture.h"
#include "test_util.h"

namespace {

using plakor::CipherKeys;
using plakor::EncodeImage;
using plakor_test::kFile;
using plakor_test::ListDir;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using plakor_test::WriteBytes;
using Bytes = std::vector<unsigned char>;

// The cipher keys as settings.
class KeySettings : public plakor_test::LibraryTest {
protected:
    // Does not call the base SetUp: each test sets its environment first and then calls
    // plakor_init itself.
    void SetUp() override { dir_ = new ScratchDir(); }
    void TearDown() override {
        // The environment belongs to the whole process, so a key left set would reach later tests,
        // also when a failed ASSERT leaves the test body early.
        for (const char* name : {"PLAKOR_STRING_KEY", "PLAKOR_INT_KEY", "PLAKOR_COUNT_KEY"})
            unsetenv(name);
        plakor_test::LibraryTest::TearDown();
    }
};

TEST_F(KeySettings, MalformedKeysLeaveLibraryUninitialised) {
    // One variable is set per case, so the refusal is owed to it alone. 4294967296 is 2^32,
    // -2147483649 is one below the smallest 32-bit int, and "12x" and " 5" hold more than the
    // number.
    const char* cases[][2] = {
        {"PLAKOR_STRING_KEY", ""},         {"PLAKOR_INT_KEY", ""},
        {"PLAKOR_INT_KEY", "12x"},         {"PLAKOR_INT_KEY", "4294967296"},
        {"PLAKOR_COUNT_KEY", " 5"},        {"PLAKOR_COUNT_KEY", "-2147483649"},
    };
    WriteBytes(kFile, {7, 7, 7});
    for (auto& c : cases) {
        setenv(c[0], c[1], 1);
        EXPECT_EQ(plakor_init(), ERR_INVALID_PARAM) << c[0] << "=" << c[1];
        // ERR_NOT_INITIALIZED shows that the refused init left nothing open.
        EXPECT_EQ(plakor_deinit(), ERR_NOT_INITIALIZED);
        unsetenv(c[0]);
    }
    // A refused init adds no kept copy or temporary file beside the registry file.
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

// Each setting chooses its key: a file written with a set of keys loads
// exactly when the settings name those keys (unset means the default).
TEST_F(KeySettings, EachSettingChoosesItsKey) {
    struct Case {
        const char* string_key;
        const char* int_key;
        const char* count_key;
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {"quarbendifol", "527304816", "918273645"},
        {"another key", nullptr, nullptr},
        {nullptr, "-17", nullptr},
        {nullptr, nullptr, "123456"},
    };
    // A record whose plug-in file is missing is dropped at load, which would look here like a
    // wrong key.
    Touch("a.so");
    for (const Case& written : cases) {
        CipherKeys keys;
        ASSERT_TRUE(plakor::ParseCipherKeys(written.string_key, written.int_key,
                                            written.count_key, &keys));
        WriteBytes(kFile, EncodeImage({Record(0, "a.so", 6001)}, keys));
        for (const Case& set : cases) {
            const char* names[] = {"PLAKOR_STRING_KEY", "PLAKOR_INT_KEY", "PLAKOR_COUNT_KEY"};
            const char* values[] = {set.string_key, set.int_key, set.count_key};
            for (int i = 0; i < 3; ++i) {
                // A null must clear what an earlier turn set: the last row would otherwise still
                // run with "-17" from the row before it.
                if (values[i] != nullptr) setenv(names[i], values[i], 1);
                else unsetenv(names[i]);
            }
            CipherKeys chosen;
            ASSERT_TRUE(plakor::ParseCipherKeys(set.string_key, set.int_key, set.count_key,
                                                &chosen));
            // Compares the parsed keys, not the rows, because two rows that parse to equal keys
            // must read each other's files.
            bool same = chosen.string_key == keys.string_key && chosen.int_key == keys.int_key &&
                        chosen.count_key == keys.count_key;
            // Init succeeds under the wrong keys too: the file then loads as an empty registry,
            // and the mismatch shows only as ERR_NOT_FOUND below.
            ASSERT_EQ(plakor_init(), 0);
            EXPECT_EQ(get_dll_info(6001, nullptr), same ? 0 : ERR_NOT_FOUND)
                << (written.string_key ? written.string_key : "-") << " read with "
                << (set.string_key ? set.string_key : "-") << ", "
                << (set.int_key ? set.int_key : "-") << ", "
                << (set.count_key ? set.count_key : "-");
            ASSERT_EQ(plakor_deinit(), 0);
        }
    }
}

TEST_F(KeySettings, OwnKeysRoundTripAndOtherKeysCannotRead) {
    setenv("PLAKOR_STRING_KEY", "another secret", 1);
    setenv("PLAKOR_INT_KEY", "-17", 1);
    setenv("PLAKOR_COUNT_KEY", "4000000000", 1);  // out of range: rejected
    EXPECT_EQ(plakor_init(), ERR_INVALID_PARAM);
    // Correcting the one bad setting is enough: a refused init does not bar a later one in the
    // same process.
    setenv("PLAKOR_COUNT_KEY", "123456", 1);
    ASSERT_EQ(plakor_init(), 0);
    int id = Add(1, "m.so");
    Restart();
    EXPECT_EQ(get_dll_info(id, nullptr), 0);
    const Bytes written = ReadBytes(kFile);
    ASSERT_EQ(plakor_deinit(), 0);

    // The default keys cannot read it: empty registry, file kept at first save.
    unsetenv("PLAKOR_STRING_KEY");
    unsetenv("PLAKOR_INT_KEY");
    unsetenv("PLAKOR_COUNT_KEY");
    ASSERT_EQ(plakor_init(), 0);
    // The record was added as kind 1, a motor, so a count of 0 means it was not loaded.
    EXPECT_EQ(get_motor_dll_list(nullptr), 0);
    // Has to come before the Add below, whose save replaces the file.
    EXPECT_EQ(ReadBytes(kFile), written);
    Add(0, "v.so");
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), written);
}

}  // namespace
