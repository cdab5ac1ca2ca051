#include "support/support.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---- lock ------------------------------------------------------------

sys_lock_t sys_InitializeCriticalSection() {
    return new (std::nothrow) std::recursive_mutex();
}

void sys_EnterCriticalSection(sys_lock_t lock) {
    static_cast<std::recursive_mutex*>(lock)->lock();
}

void sys_LeaveCriticalSection(sys_lock_t lock) {
    static_cast<std::recursive_mutex*>(lock)->unlock();
}

void sys_DeleteCriticalSection(sys_lock_t lock) {
    delete static_cast<std::recursive_mutex*>(lock);
}

void sys_ResetCriticalSection(sys_lock_t lock) {
    // A held mutex cannot be unlocked by another thread: made anew in place.
    new (lock) std::recursive_mutex();
}

// ---- error descriptions ----------------------------------------------

namespace {

struct ErrorTable {
    std::mutex mutex;
    // Texts are never freed, so that pointers handed out stay valid even
    // when a code is described again.
    std::map<int, const std::string*> texts;
    std::vector<const std::string*> superseded;
};

ErrorTable& error_table() {
    static ErrorTable* table = new ErrorTable();  // lives until exit
    return *table;
}

}  // namespace

void set_err_desc(int code, const char* text) {
    if (text == nullptr) return;
    ErrorTable& table = error_table();
    std::lock_guard<std::mutex> hold(table.mutex);
    auto it = table.texts.find(code);
    if (it != table.texts.end() && *it->second == text) return;
    // The copy is released only once the table holds it, so that a failed
    // insertion frees it.
    auto copy = std::make_unique<std::string>(text);
    if (it != table.texts.end()) {
        table.superseded.push_back(it->second);
        it->second = copy.release();
    } else {
        table.texts.emplace(code, copy.get());
        copy.release();
    }
}

const char* get_err_desc(int code) {
    ErrorTable& table = error_table();
    std::lock_guard<std::mutex> hold(table.mutex);
    auto it = table.texts.find(code);
    return it == table.texts.end() ? nullptr : it->second->c_str();
}

// ---- files and text --------------------------------------------------

int is_file_exist(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int get_str_type(const char* text, int /*reserved*/) {
    if (text == nullptr) return 0;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '\0') return 0;
    long long value = 0;
    bool too_large = false;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        if (!too_large) {
            value = value * 10 + (*p - '0');
            too_large = value > static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (too_large || (!negative && value > INT_MAX)) return 2;
    return 1;
}

char* sys_strtok(char* /*reserved*/, const char* delimiters, char** cursor) {
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr)
        return nullptr;
    char* start = *cursor;
    char* end = start + std::strcspn(start, delimiters);
    if (*end == '\0') {
        *cursor = nullptr;
    } else {
        *end = '\0';
        *cursor = end + 1;
    }
    return start;
}

char* comm_strcpy(char* dst, const char* src, int /*reserved*/) {
    std::size_t n = std::strlen(src);
    std::memcpy(dst, src, n + 1);
    return dst + n;
}

// ---- cipher ------------------------------------------------------------

namespace {

constexpr std::uint32_t kIntMix = 2654435761u;

std::uint32_t rotate_left(std::uint32_t v, unsigned r) {
    r &= 31u;
    return r == 0 ? v : (v << r) | (v >> (32u - r));
}

unsigned rotation_of(std::uint32_t key) { return 1u + key % 31u; }

// The byte mixed into position i, chained to the previous ciphertext byte;
// k is the key byte of that position.
unsigned char stream_byte(unsigned char k, std::size_t i, unsigned char previous) {
    return static_cast<unsigned char>(k ^ (previous * 31u + i * 17u + 0x5Au));
}

// Walks the key's bytes in turn, starting over at its end: the key byte
// of position i is key[i % length], without a division per byte.
class KeyCycle {
public:
    explicit KeyCycle(const char* key) : key_(key) {}
    unsigned char Next() {
        if (*at_ == '\0') at_ = key_;
        return static_cast<unsigned char>(*at_++);
    }

private:
    const char* key_;
    const char* at_ = key_;
};

// Each character's hex digit value, or kNotHex: a table, so that the
// decoder's loop has no branch per character.
constexpr unsigned char kNotHex = 0x10;

struct HexTable {
    unsigned char value[256];
    constexpr HexTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = kNotHex;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<unsigned char>(c - 'a' + 10);
    }
};
constexpr HexTable kHex;

}  // namespace

int encrypt_int(int value, int key) {
    std::uint32_t k = static_cast<std::uint32_t>(key);
    std::uint32_t v = static_cast<std::uint32_t>(value) ^ k;
    v = rotate_left(v, rotation_of(k)) + k * kIntMix;
    return static_cast<int>(v);
}

int decrypt_int(int value, int key) {
    std::uint32_t k = static_cast<std::uint32_t>(key);
    std::uint32_t v = static_cast<std::uint32_t>(value) - k * kIntMix;
    v = rotate_left(v, 32u - rotation_of(k));
    return static_cast<int>(v ^ k);
}

std::size_t encrypted_str_size(std::size_t plain_len) {
    return 2 * plain_len + 1;
}

void encrypt_str(char* dst, const char* src, const char* key) {
    static const char kDigits[] = "0123456789abcdef";
    KeyCycle key_bytes(key);
    unsigned char previous = 0;
    std::size_t i = 0;
    for (; src[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]) ^
                          stream_byte(key_bytes.Next(), i, previous);
        dst[2 * i] = kDigits[c >> 4];
        dst[2 * i + 1] = kDigits[c & 15];
        previous = c;
    }
    dst[2 * i] = '\0';
}

bool prepare_string_key(const char* key, StringKeyBytes* out) {
    if (key == nullptr || key[0] == '\0') return false;
    KeyCycle key_bytes(key);
    for (unsigned char& k : out->at) k = key_bytes.Next();
    return true;
}

namespace {

// Deciphers the plain_len bytes whose hex digits src holds, one at a time;
// false on a digit that is not lower-case hex or a deciphered NUL.
bool decipher_bytes(char* dst, const unsigned char* src, std::size_t plain_len,
                    const StringKeyBytes& key) {
    // Faults are gathered and judged once at the end: no exit per byte.
    unsigned not_hex = 0;
    unsigned zeros = 0;
    unsigned char previous = 0;
    for (std::size_t i = 0; i < plain_len; ++i) {
        const unsigned high = kHex.value[src[2 * i]];
        const unsigned low = kHex.value[src[2 * i + 1]];
        not_hex |= high | low;
        const unsigned char c = static_cast<unsigned char>(high << 4 | low);
        const unsigned char plain = c ^ stream_byte(key.at[i], i, previous);
        zeros |= plain == 0;
        dst[i] = static_cast<char>(plain);
        previous = c;
    }
    return (not_hex & kNotHex) == 0 && zeros == 0;
}

#if defined(__SSE2__)
// The same for up to 16 bytes at once.  Each byte's stream depends only
// on the ciphertext byte before it, which the input holds, so all 16 are
// independent.  src must have 32 readable bytes.
bool decipher_16(char* dst, const unsigned char* src, std::size_t plain_len,
                 const StringKeyBytes& key) {
    const __m128i lo_chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi_chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    // The digits' values, and a mask of the characters that are no digit.
    auto digits = [](__m128i chars, __m128i* bad) {
        const __m128i decimal = _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('0' - 1)),
                                              _mm_cmplt_epi8(chars, _mm_set1_epi8('9' + 1)));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(chars, _mm_set1_epi8('f' + 1)));
        *bad = _mm_andnot_si128(_mm_or_si128(decimal, letter), _mm_set1_epi8(-1));
        const __m128i from_decimal = _mm_and_si128(decimal, _mm_sub_epi8(chars, _mm_set1_epi8('0')));
        const __m128i from_letter =
            _mm_and_si128(letter, _mm_sub_epi8(chars, _mm_set1_epi8('a' - 10)));
        return _mm_or_si128(from_decimal, from_letter);
    };
    __m128i bad_lo, bad_hi;
    const __m128i value_lo = digits(lo_chars, &bad_lo);
    const __m128i value_hi = digits(hi_chars, &bad_hi);
    // Each 16-bit lane holds a pair of digits, the high one first.
    const __m128i byte_mask = _mm_set1_epi16(0x00FF);
    auto pairs = [byte_mask](__m128i values) {
        return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(values, byte_mask), 4),
                            _mm_srli_epi16(values, 8));
    };
    const __m128i cipher = _mm_packus_epi16(pairs(value_lo), pairs(value_hi));
    // previous * 31 + i * 17 + 0x5A, in bytes, with c[-1] = 0.
    const __m128i previous = _mm_slli_si128(cipher, 1);
    const __m128i times_32 =
        _mm_and_si128(_mm_slli_epi16(previous, 5), _mm_set1_epi8(static_cast<char>(0xE0)));
    const __m128i position = _mm_setr_epi8(
        0x5A, 0x6B, 0x7C, static_cast<char>(0x8D), static_cast<char>(0x9E), static_cast<char>(0xAF),
        static_cast<char>(0xC0), static_cast<char>(0xD1), static_cast<char>(0xE2),
        static_cast<char>(0xF3), 0x04, 0x15, 0x26, 0x37, 0x48, 0x59);
    const __m128i stream = _mm_add_epi8(_mm_sub_epi8(times_32, previous), position);
    const __m128i key_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.at));
    const __m128i plain = _mm_xor_si128(cipher, _mm_xor_si128(key_bytes, stream));
    const unsigned used = (1u << plain_len) - 1;
    const unsigned digit_used = plain_len == 16 ? 0xFFFFFFFFu : (1u << (2 * plain_len)) - 1;
    const unsigned bad_digits = (static_cast<unsigned>(_mm_movemask_epi8(bad_lo)) |
                                 static_cast<unsigned>(_mm_movemask_epi8(bad_hi)) << 16) &
                                digit_used;
    const unsigned zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(plain, _mm_setzero_si128()))) & used;
    alignas(16) char out[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), plain);
    std::memcpy(dst, out, plain_len);
    return bad_digits == 0 && zeros == 0;
}
#endif

}  // namespace

namespace {

// decrypt_str_prepared; all_readable says that src's src_len bytes may be
// read, NUL or not, and so loaded 16 at a time.
int decrypt_with(char* dst, std::size_t dst_size, const char* src, std::size_t src_len,
                 const StringKeyBytes& key, bool all_readable) {
    if (dst == nullptr || dst_size == 0) return -1;
    dst[0] = '\0';
    if (src == nullptr) return -1;
    const void* nul = std::memchr(src, '\0', src_len);
    if (nul == nullptr) return -1;
    const std::size_t hex_len = static_cast<std::size_t>(static_cast<const char*>(nul) - src);
    if (hex_len % 2 != 0) return -1;
    const std::size_t plain_len = hex_len / 2;
    if (plain_len + 1 > dst_size || plain_len >= kStringKeySpan) return -1;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
    bool deciphered;
#if defined(__SSE2__)
    if (all_readable && plain_len <= 16 && src_len >= 32)
        deciphered = decipher_16(dst, in, plain_len, key);
    else
#endif
        deciphered = decipher_bytes(dst, in, plain_len, key);
    if (!deciphered) {
        dst[0] = '\0';
        return -1;
    }
    dst[plain_len] = '\0';
    return static_cast<int>(plain_len);
}

}  // namespace

int decrypt_str_prepared(char* dst, std::size_t dst_size, const char* src,
                         std::size_t src_len, const StringKeyBytes& key) {
    return decrypt_with(dst, dst_size, src, src_len, key, true);
}

int decrypt_str(char* dst, std::size_t dst_size, const char* src,
                std::size_t src_len, const char* key) {
    if (dst == nullptr || dst_size == 0) return -1;
    dst[0] = '\0';
    StringKeyBytes prepared;
    if (!prepare_string_key(key, &prepared) || src == nullptr) return -1;
    const void* nul = std::memchr(src, '\0', src_len);
    const std::size_t hex_len =
        nul == nullptr ? src_len : static_cast<std::size_t>(static_cast<const char*>(nul) - src);
    if (hex_len / 2 < kStringKeySpan)
        return decrypt_with(dst, dst_size, src, src_len, prepared, false);
    // Longer than any registry text: the key is walked byte by byte.
    if (nul == nullptr || hex_len % 2 != 0 || hex_len / 2 + 1 > dst_size) return -1;
    const std::size_t plain_len = hex_len / 2;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
    KeyCycle key_bytes(key);
    unsigned char previous = 0;
    for (std::size_t i = 0; i < plain_len; ++i) {
        const unsigned high = kHex.value[in[2 * i]];
        const unsigned low = kHex.value[in[2 * i + 1]];
        const unsigned char c = static_cast<unsigned char>(high << 4 | low);
        const unsigned char plain = c ^ stream_byte(key_bytes.Next(), i, previous);
        if (((high | low) & kNotHex) != 0 || plain == 0) {
            dst[0] = '\0';
            return -1;
        }
        dst[i] = static_cast<char>(plain);
        previous = c;
    }
    dst[plain_len] = '\0';
    return static_cast<int>(plain_len);
}
