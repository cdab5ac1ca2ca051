// The support layer: text utilities, file test and cipher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "support.h"
#include "test_util.h"

namespace {

TEST(Support, IntegerTest) {
    struct Case {
        const char* text;
        int type;
    } cases[] = {
        {"0", 1},           {"6001", 1},       {"-1", 1},        {"+7", 1},
        {"2147483647", 1},  {"-2147483648", 1}, {"2147483648", 2}, {"-2147483649", 2},
        {"99999999999999999999", 2}, {"", 0},   {"-", 0},         {"1x", 0},
        {" 1", 0},          {"1 ", 0},          {"0x10", 0},      {"1.5", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(get_str_type(c.text, 0), c.type) << c.text;
    EXPECT_EQ(get_str_type(nullptr, 0), 0);
}

TEST(Support, TokenizerSplitsInPlaceWithoutSkipping) {
    char text[] = "1,,a b,c";
    char* cursor = text;
    EXPECT_STREQ(sys_strtok(nullptr, ",", &cursor), "1");
    EXPECT_STREQ(cursor, ",a b,c");
    EXPECT_STREQ(sys_strtok(nullptr, ",", &cursor), "");
    EXPECT_STREQ(sys_strtok(nullptr, ",", &cursor), "a b");
    EXPECT_STREQ(sys_strtok(nullptr, ",", &cursor), "c");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(sys_strtok(nullptr, ",", &cursor), nullptr);

    char trailing[] = "1,";
    cursor = trailing;
    EXPECT_STREQ(sys_strtok(nullptr, ",", &cursor), "1");
    EXPECT_STREQ(cursor, "");
}

TEST(Support, ChainedCopyAppends) {
    char buf[16];
    char* end = comm_strcpy(buf, "ab", 0);
    end = comm_strcpy(end, "", 0);
    end = comm_strcpy(end, "cd", 0);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(end, buf + 4);
}

TEST(Support, FileTestWantsARegularFile) {
    plakor_test::ScratchDir dir;
    plakor_test::Touch("plug.so");
    ASSERT_EQ(symlink("plug.so", "link.so"), 0);
    ASSERT_EQ(symlink("gone.so", "dangling.so"), 0);
    EXPECT_TRUE(is_file_exist("plug.so"));
    EXPECT_TRUE(is_file_exist("link.so"));
    EXPECT_FALSE(is_file_exist("dangling.so"));
    EXPECT_FALSE(is_file_exist("data"));
    EXPECT_FALSE(is_file_exist("missing.so"));
    EXPECT_FALSE(is_file_exist(""));
    EXPECT_FALSE(is_file_exist(nullptr));
}

// The holder takes the lock again without waiting, and another thread
// gets it only after the holder released it once per take.  A child runs
// it, so that a lock that deadlocks ends in a failed test, not a hang.
TEST(Support, RecursiveLock) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        sys_lock_t lock = sys_InitializeCriticalSection();
        if (lock == nullptr) _exit(2);
        std::atomic<bool> other_holds{false};
        sys_EnterCriticalSection(lock);
        sys_EnterCriticalSection(lock);  // a lock that is not recursive hangs here
        std::thread other([&] {
            sys_EnterCriticalSection(lock);
            other_holds = true;
            sys_LeaveCriticalSection(lock);
        });
        sys_LeaveCriticalSection(lock);
        bool held_after_one_leave = !other_holds;
        sys_LeaveCriticalSection(lock);
        other.join();  // hangs if the lock was not released
        sys_DeleteCriticalSection(lock);
        _exit(held_after_one_leave && other_holds ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the lock deadlocked";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the lock was taken while held";
}

TEST(Support, ErrorDescriptionsStayValid) {
    set_err_desc(-12345, "first");
    const char* first = get_err_desc(-12345);
    set_err_desc(-12345, "second");
    EXPECT_STREQ(first, "first");
    EXPECT_STREQ(get_err_desc(-12345), "second");
    EXPECT_EQ(get_err_desc(-54321), nullptr);
}

TEST(Cipher, IntegersRoundTrip) {
    const int values[] = {0, 1, -1, 6000, 60000, INT_MAX, INT_MIN, 1612};
    const int keys[] = {0, 527304816, 918273645, -1, INT_MIN, 31, 32};
    for (int key : keys)
        for (int value : values) {
            EXPECT_EQ(decrypt_int(encrypt_int(value, key), key), value);
            // The prepared key gives the same, also for values never enciphered.
            EXPECT_EQ(decrypt_int_prepared(encrypt_int(value, key), prepare_int_key(key)), value);
            EXPECT_EQ(decrypt_int_prepared(value, prepare_int_key(key)), decrypt_int(value, key));
        }
    EXPECT_NE(encrypt_int(6001, 527304816), 6001);
}

TEST(Cipher, StringsRoundTripAndFit) {
    const char* key = "quarbendifol";
    const char* texts[] = {"", "a", "plugins/vision.so", "0123456789abcdef",
                           "\x7f\x80\xff ,;"};
    for (const char* text : texts) {
        char cipher[kCipherTextMax];
        std::memset(cipher, 0x55, sizeof cipher);
        encrypt_str(cipher, std::string(text).substr(0, 16).c_str(), key);
        ASSERT_LE(std::strlen(cipher) + 1, kCipherTextMax);
        char plain[32];
        int n = decrypt_str(plain, sizeof plain, cipher, sizeof cipher, key);
        EXPECT_EQ(std::string(plain), std::string(text).substr(0, 16));
        EXPECT_EQ(n, static_cast<int>(std::strlen(plain)));
    }
    char a[kCipherTextMax], b[kCipherTextMax];
    encrypt_str(a, "motor.so", key);
    encrypt_str(b, "motor.so", "another key");
    EXPECT_STRNE(a, b);
    EXPECT_EQ(std::string(a).find("motor"), std::string::npos);
}

// The string decoder as first written, digit by digit with an exit at the
// first fault: the reference the table-driven decoder must agree with.
int ReferenceDecrypt(char* dst, std::size_t dst_size, const char* src, std::size_t src_len,
                     const char* key) {
    if (dst == nullptr || dst_size == 0) return -1;
    dst[0] = '\0';
    std::size_t key_len = key == nullptr ? 0 : std::strlen(key);
    if (src == nullptr || key_len == 0) return -1;
    std::size_t hex_len = 0;
    while (hex_len < src_len && src[hex_len] != '\0') ++hex_len;
    if (hex_len == src_len || hex_len % 2 != 0) return -1;
    std::size_t plain_len = hex_len / 2;
    if (plain_len + 1 > dst_size) return -1;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    unsigned char previous = 0;
    for (std::size_t i = 0; i < plain_len; ++i) {
        int high = hex(src[2 * i]);
        int low = hex(src[2 * i + 1]);
        if (high < 0 || low < 0) {
            dst[0] = '\0';
            return -1;
        }
        unsigned char c = static_cast<unsigned char>(high << 4 | low);
        unsigned char k = static_cast<unsigned char>(key[i % key_len]);
        unsigned char plain =
            c ^ static_cast<unsigned char>(k ^ (previous * 31u + i * 17u + 0x5Au));
        if (plain == 0) {
            dst[0] = '\0';
            return -1;
        }
        dst[i] = static_cast<char>(plain);
        previous = c;
    }
    dst[plain_len] = '\0';
    return static_cast<int>(plain_len);
}

// Random ciphertexts, most of them valid and some with one fault (a digit
// that is not lower-case hex, a NUL deciphered, an odd length, no NUL, a
// buffer too small): the decoder gives the reference's result and text.
TEST(Cipher, DecoderAgreesWithTheReferenceOnRandomInputs) {
    const std::uint32_t seed = plakor_test::TestSeed();
    SCOPED_TRACE(plakor_test::SeedNote(seed));
    std::mt19937 random(seed);
    auto below = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
    const char kChars[] = "0123456789abcdefABCDEFxz \x01\xff";
    for (int round = 0; round < 200000; ++round) {
        std::string key(1 + below(16), 'k');
        for (char& c : key) c = static_cast<char>(1 + below(255));
        std::string text(below(round % 8 == 0 ? 48 : 20), 'a');
        for (char& c : text) c = static_cast<char>(1 + below(255));
        char src[128] = {0};
        encrypt_str(src, text.c_str(), key.c_str());
        // Half the time the 36 bytes of a record's part.
        std::size_t src_len = round % 2 ? 36 : 2 * text.size() + 1 + below(8);
        switch (below(6)) {
            case 0:  // a character that may not be a digit
                if (!text.empty()) src[below(static_cast<unsigned>(2 * text.size()))] =
                    kChars[below(sizeof kChars - 1)];
                break;
            case 1:  // a byte that deciphers to NUL, or the length made odd
                if (!text.empty()) src[below(static_cast<unsigned>(2 * text.size()))] ^= 1;
                break;
            case 2:  // the NUL outside the bytes given
                src_len = 2 * text.size();
                break;
            default:
                break;
        }
        const std::size_t dst_size = 1 + below(round % 8 == 0 ? 64 : 32);
        char got[80], want[80];
        std::memset(got, 'G', sizeof got);
        std::memset(want, 'W', sizeof want);
        const int n = decrypt_str(got, dst_size, src, src_len, key.c_str());
        ASSERT_EQ(n, ReferenceDecrypt(want, dst_size, src, src_len, key.c_str())) << round;
        ASSERT_STREQ(got, want) << round;
        ASSERT_EQ(got[dst_size], 'G') << round;  // nothing written past dst_size
        // The prepared key's decoder, which reads the whole of a record's
        // part 16 bytes at a time.
        StringKeyBytes prepared;
        ASSERT_TRUE(prepare_string_key(key.c_str(), &prepared));
        const std::size_t small = std::min<std::size_t>(dst_size, kStringKeySpan);
        std::memset(got, 'G', sizeof got);
        std::memset(want, 'W', sizeof want);
        ASSERT_EQ(decrypt_str_prepared(got, small, src, src_len, prepared),
                  ReferenceDecrypt(want, small, src, src_len, key.c_str()))
            << round;
        ASSERT_STREQ(got, want) << round;
        ASSERT_EQ(got[small], 'G') << round;
    }
}

// A record's two 36-byte parts deciphered in one call, against the
// reference run on each part: random halves of every length up to 17
// (the last beyond the quick path), with the faults above in either.
TEST(Cipher, HalvesDecoderAgreesWithTheReferenceOnRandomRecords) {
    const std::uint32_t seed = plakor_test::TestSeed();
    SCOPED_TRACE(plakor_test::SeedNote(seed));
    std::mt19937 random(seed);
    auto below = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
    const char kChars[] = "0123456789abcdefABCDEFxz \x01\xff";
    constexpr std::size_t kPart = 36;
    for (int round = 0; round < 200000; ++round) {
        std::string key(1 + below(16), 'k');
        for (char& c : key) c = static_cast<char>(1 + below(255));
        char src[2 * kPart + 16];
        std::memset(src, 0, sizeof src);
        for (int part = 0; part < 2; ++part) {
            std::string text(below(18), 'a');
            for (char& c : text) c = static_cast<char>(1 + below(255));
            char* at = src + part * kPart;
            encrypt_str(at, text.c_str(), key.c_str());
            switch (below(8)) {
                case 0:  // a character that may not be a digit
                    if (!text.empty()) at[below(static_cast<unsigned>(2 * text.size()))] =
                        kChars[below(sizeof kChars - 1)];
                    break;
                case 1:  // a byte that deciphers to NUL, or the length made odd
                    if (!text.empty()) at[below(static_cast<unsigned>(2 * text.size()))] ^= 1;
                    break;
                case 2:  // no NUL in the part
                    std::memset(at + 2 * text.size(), 'a', kPart - 2 * text.size());
                    break;
                case 3:  // bytes after the NUL that are not zero
                    for (std::size_t i = 2 * text.size() + 1; i < kPart; ++i)
                        at[i] = static_cast<char>(below(256));
                    break;
                default:
                    break;
            }
        }
        char want[32];
        std::memset(want, 0, sizeof want);
        const int first = ReferenceDecrypt(want, sizeof want, src, kPart, key.c_str());
        const bool fits =
            first >= 0 && ReferenceDecrypt(want + first,
                                           sizeof want - static_cast<std::size_t>(first),
                                           src + kPart, kPart, key.c_str()) >= 0;
        if (!fits) std::memset(want, 0, sizeof want);
        StringKeyBytes prepared;
        ASSERT_TRUE(prepare_string_key(key.c_str(), &prepared));
        for (HalvesDecipher decipher : {halves_decipher(), halves_decipher_portable()}) {
            char got[40];
            std::memset(got, 'G', sizeof got);
            ASSERT_EQ(decipher(got, 32, src, kPart, prepared), fits) << round;
            ASSERT_EQ(std::memcmp(got, want, sizeof want), 0) << round;
            ASSERT_EQ(got[32], 'G') << round;  // nothing written past the 32 bytes
        }
    }
}

TEST(Cipher, DecodingRejectsWhatDoesNotFit) {
    const char* key = "k";
    char cipher[kCipherTextMax];
    encrypt_str(cipher, "0123456789", key);
    char small[10];
    std::memset(small, 'Z', sizeof small);
    EXPECT_EQ(decrypt_str(small, sizeof small, cipher, sizeof cipher, key), -1);
    EXPECT_EQ(small[0], '\0');
    char plain[32];
    // No NUL inside the bytes given, odd length, or a digit that is not hex.
    EXPECT_EQ(decrypt_str(plain, sizeof plain, cipher, 20, key), -1);
    EXPECT_EQ(decrypt_str(plain, sizeof plain, "abc", 4, key), -1);
    EXPECT_EQ(decrypt_str(plain, sizeof plain, "zz", 3, key), -1);
    EXPECT_EQ(decrypt_str(plain, sizeof plain, cipher, sizeof cipher, ""), -1);
}

}  // namespace

namespace {

// The cipher as docs/file-format.md states it, written independently.
std::uint32_t DocE(std::uint32_t v, std::uint32_t k) {
    unsigned r = 1 + k % 31;
    std::uint32_t x = v ^ k;
    return ((x << r) | (x >> (32 - r))) + k * 2654435761u;
}

std::string DocS(const std::string& text, const std::string& key) {
    std::string hex;
    unsigned previous = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned c = (static_cast<unsigned char>(text[i]) ^
                      static_cast<unsigned char>(key[i % key.size()]) ^
                      ((previous * 31 + i * 17 + 0x5A) % 256)) & 0xff;
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
        previous = c;
    }
    return hex;
}

TEST(Cipher, MatchesTheDocumentedFormulas) {
    for (std::uint32_t k : {527304816u, 918273645u, 0u, 30u, 4294967295u})
        for (std::uint32_t v : {0u, 16u, 6001u, 4294967295u})
            EXPECT_EQ(static_cast<std::uint32_t>(
                          encrypt_int(static_cast<int>(v), static_cast<int>(k))),
                      DocE(v, k));
    char out[kCipherTextMax];
    for (const char* text : {"", "m", "plugins/vision_0", "\xff\x01z"}) {
        encrypt_str(out, text, "quarbendifol");
        EXPECT_EQ(std::string(out), DocS(text, "quarbendifol"));
    }
}

}  // namespace
