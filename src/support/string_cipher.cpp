#include "string_cipher.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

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
// The digit values of 16 characters; *bad gets a bit for each character
// that is no lower-case hex digit.
inline __m128i hex_values(__m128i chars, unsigned* bad) {
    // c - '0' and c - 'a' moved to the bottom of the signed range, so that
    // one signed comparison tests each range.
    const __m128i decimal = _mm_cmplt_epi8(_mm_add_epi8(chars, _mm_set1_epi8(0x80 - '0')),
                                           _mm_set1_epi8(static_cast<char>(0x80 + 10)));
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(chars, _mm_set1_epi8(0x80 - 'a')),
                                          _mm_set1_epi8(static_cast<char>(0x80 + 6)));
    *bad = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(decimal, letter))) & 0xFFFFu;
    // '0'..'9' end in 0..9 and 'a'..'f' in 1..6.
    return _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)),
                        _mm_and_si128(letter, _mm_set1_epi8(9)));
}

// The 16 bytes whose hex digits 32 characters hold.
inline __m128i hex_bytes(__m128i values_lo, __m128i values_hi) {
    const __m128i byte_mask = _mm_set1_epi16(0x00FF);
    auto pairs = [byte_mask](__m128i values) {
        return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(values, 4), _mm_srli_epi16(values, 8)),
                             byte_mask);
    };
    return _mm_packus_epi16(pairs(values_lo), pairs(values_hi));
}

// The stream each of 16 ciphertext bytes is XORed with besides the key:
// previous * 31 + i * 17 + 0x5A, in bytes, with c[-1] = 0.  Each byte's
// depends only on the ciphertext byte before it, so all 16 are had at once.
inline __m128i keystream_16(__m128i cipher) {
    const __m128i previous = _mm_slli_si128(cipher, 1);
    const __m128i times_32 =
        _mm_and_si128(_mm_slli_epi16(previous, 5), _mm_set1_epi8(static_cast<char>(0xE0)));
    const __m128i position = _mm_setr_epi8(
        0x5A, 0x6B, 0x7C, static_cast<char>(0x8D), static_cast<char>(0x9E), static_cast<char>(0xAF),
        static_cast<char>(0xC0), static_cast<char>(0xD1), static_cast<char>(0xE2),
        static_cast<char>(0xF3), 0x04, 0x15, 0x26, 0x37, 0x48, 0x59);
    return _mm_add_epi8(_mm_sub_epi8(times_32, previous), position);
}

// decipher_bytes for up to 16 bytes at once.  src must have 32 readable
// bytes.
bool decipher_16(char* dst, const unsigned char* src, std::size_t plain_len,
                 const StringKeyBytes& key) {
    unsigned bad_lo, bad_hi;
    const __m128i values_lo =
        hex_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), &bad_lo);
    const __m128i values_hi =
        hex_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), &bad_hi);
    const __m128i cipher = hex_bytes(values_lo, values_hi);
    const __m128i key_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.at));
    const __m128i plain = _mm_xor_si128(cipher, _mm_xor_si128(key_bytes, keystream_16(cipher)));
    const unsigned used = (1u << plain_len) - 1;
    const unsigned digit_used = plain_len == 16 ? 0xFFFFFFFFu : (1u << (2 * plain_len)) - 1;
    const unsigned bad_digits = (bad_lo | bad_hi << 16) & digit_used;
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

namespace {

#if defined(__SSE2__)
// One text read by the halves decipher's quick path: its ciphertext
// bytes, its plain length, and whether its digits are all hex.
struct HalfDigits {
    __m128i cipher;
    unsigned plain_len;
    bool ok;
};

// The text of one part whose NUL lies in its first 32 bytes; false when
// the NUL lies further on (the slow path then judges it).
inline bool read_half(const unsigned char* src, HalfDigits* half) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i zero = _mm_setzero_si128();
    const unsigned nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, zero))) |
                          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, zero))) << 16;
    if (nuls == 0) return false;
    const unsigned hex_len = static_cast<unsigned>(__builtin_ctz(nuls));
    unsigned bad_lo, bad_hi;
    const __m128i values_lo = hex_values(lo, &bad_lo);
    const __m128i values_hi = hex_values(hi, &bad_hi);
    const unsigned used = hex_len == 32 ? 0xFFFFFFFFu : (1u << hex_len) - 1;
    half->cipher = hex_bytes(values_lo, values_hi);
    half->plain_len = hex_len / 2;
    half->ok = hex_len % 2 == 0 && ((bad_lo | bad_hi << 16) & used) == 0;
    return true;
}

// Deciphers a half's bytes; false on a NUL among
// its plain_len bytes.  The bytes past plain_len come out 0.
inline bool decipher_half(const HalfDigits& half, const __m128i key_bytes, __m128i* plain) {
    const __m128i text =
        _mm_xor_si128(half.cipher, _mm_xor_si128(key_bytes, keystream_16(half.cipher)));
    const __m128i in_text = _mm_cmplt_epi8(
        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
        _mm_set1_epi8(static_cast<char>(half.plain_len)));
    const unsigned zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_setzero_si128()))) &
        static_cast<unsigned>(_mm_movemask_epi8(in_text));
    *plain = _mm_and_si128(text, in_text);
    return zeros == 0;
}

// The halves decipher for parts of 36 bytes into 32, when both NULs
// lie in the first 32 bytes of their part: 1 when deciphered, 0 when not,
// -1 when the slow path must judge.
int decipher_halves_16(char* dst, const unsigned char* src, const StringKeyBytes& key) {
    HalfDigits first, second;
    if (!read_half(src, &first) || !read_half(src + 36, &second)) return -1;
    if (!first.ok || !second.ok || first.plain_len + second.plain_len >= 32) return 0;
    const __m128i key_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.at));
    __m128i first_plain, second_plain;
    if (!decipher_half(first, key_bytes, &first_plain) ||
        !decipher_half(second, key_bytes, &second_plain))
        return 0;
    // The second text is stored over the first's zeros.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), first_plain);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + first.plain_len), second_plain);
    return 1;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define PLAKOR_HAVE_AVX2_HALVES 1
// decipher_halves_avx2's constants, read from memory rather than built
// in registers at each call.
struct alignas(32) HalvesConstants {
    unsigned char decimal_shift[32], decimal_bound[32], letter_shift[32], letter_bound[32];
    unsigned char low_nibble[32], nine[32], pair_weights[32], high_three[32];
    unsigned char position[32];
    unsigned char first_bytes[17][16];  // row n: n bytes of 0xFF, then 0
    constexpr HalvesConstants()
        : decimal_shift(), decimal_bound(), letter_shift(), letter_bound(), low_nibble(), nine(),
          pair_weights(), high_three(), position(), first_bytes() {
        for (int i = 0; i < 32; ++i) {
            decimal_shift[i] = 0x80 - '0';
            decimal_bound[i] = 0x80 + 10;
            letter_shift[i] = 0x80 - 'a';
            letter_bound[i] = 0x80 + 6;
            low_nibble[i] = 0x0F;
            nine[i] = 9;
            pair_weights[i] = i % 2 == 0 ? 0x10 : 0x01;
            high_three[i] = 0xE0;
            position[i] = static_cast<unsigned char>((i % 16) * 17 + 0x5A);
        }
        for (int n = 0; n <= 16; ++n)
            for (int i = 0; i < n; ++i) first_bytes[n][i] = 0xFF;
    }
};
alignas(32) const HalvesConstants kHalvesTable;

// The table's address hidden from the optimiser, which would otherwise
// build each constant in registers from immediates: a load is cheaper.
inline const HalvesConstants& halves_constants() {
    const HalvesConstants* table = &kHalvesTable;
    __asm__("" : "+r"(table));
    return *table;
}

__attribute__((target("avx2"), always_inline)) inline __m256i load_constant(
    const unsigned char (&bytes)[32]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// hex_values and hex_bytes' pairing for 32 characters: a 16-bit lane
// per pair of digits, high * 16 + low; *bad as in hex_values.
__attribute__((target("avx2"), always_inline)) inline __m256i hex_pairs_avx2(__m256i chars,
                                                                             unsigned* bad) {
    const HalvesConstants& kHalves = halves_constants();
    const __m256i decimal =
        _mm256_cmpgt_epi8(load_constant(kHalves.decimal_bound),
                          _mm256_add_epi8(chars, load_constant(kHalves.decimal_shift)));
    const __m256i letter =
        _mm256_cmpgt_epi8(load_constant(kHalves.letter_bound),
                          _mm256_add_epi8(chars, load_constant(kHalves.letter_shift)));
    *bad = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(decimal, letter)));
    const __m256i digits =
        _mm256_add_epi8(_mm256_and_si256(chars, load_constant(kHalves.low_nibble)),
                        _mm256_and_si256(letter, load_constant(kHalves.nine)));
    return _mm256_maddubs_epi16(digits, load_constant(kHalves.pair_weights));
}

// decipher_halves_16 with both parts in one 32-byte register, a part to
// each 16-byte lane: the lanes' shifts keep the parts apart.
__attribute__((target("avx2"), always_inline)) inline int decipher_halves_avx2(
    char* dst, const unsigned char* src, const StringKeyBytes& key) {
    const HalvesConstants& kHalves = halves_constants();
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 36));
    const __m256i zero = _mm256_setzero_si256();
    unsigned first_bad, second_bad;
    const __m256i first_pairs = hex_pairs_avx2(first, &first_bad);
    const __m256i second_pairs = hex_pairs_avx2(second, &second_bad);
    // All 32 characters digits: the NUL lies further on.
    if (first_bad == 0 || second_bad == 0) return -1;
    // A NUL is no digit, so a text is sound when its first character that
    // is no digit is a NUL, after an even number of digits.
    const unsigned first_hex = static_cast<unsigned>(__builtin_ctz(first_bad));
    const unsigned second_hex = static_cast<unsigned>(__builtin_ctz(second_bad));
    const unsigned first_nuls =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(first, zero)));
    const unsigned second_nuls =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(second, zero)));
    if (((first_nuls >> first_hex) & (second_nuls >> second_hex) & ~(first_hex | second_hex) & 1) ==
        0)
        return 0;
    // Each text has at most 15 bytes here, so both fit in 32 with a NUL.
    const unsigned first_len = first_hex / 2;
    const unsigned second_len = second_hex / 2;
    // The pack interleaves the lanes' halves: put the first part in the
    // low lane and the second in the high one.
    const __m256i cipher =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(first_pairs, second_pairs), 0xD8);
    const __m256i previous = _mm256_bslli_epi128(cipher, 1);
    const __m256i times_32 = _mm256_and_si256(_mm256_slli_epi16(previous, 5),
                                              load_constant(kHalves.high_three));
    const __m256i position = load_constant(kHalves.position);
    const __m256i key_bytes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key.at)));
    const __m256i stream = _mm256_add_epi8(_mm256_sub_epi8(times_32, previous), position);
    const __m256i text = _mm256_xor_si256(cipher, _mm256_xor_si256(key_bytes, stream));
    const __m256i in_text = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHalves.first_bytes[first_len]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHalves.first_bytes[second_len])), 1);
    const unsigned zeros =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(text, zero))) &
        static_cast<unsigned>(_mm256_movemask_epi8(in_text));
    if (zeros != 0) return 0;
    const __m256i plain = _mm256_and_si256(text, in_text);
    // The second text is stored over the first's zeros.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_zextsi128_si256(
                                                            _mm256_castsi256_si128(plain)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + first_len),
                     _mm256_extracti128_si256(plain, 1));
    return 1;
}

#endif
#endif

}  // namespace

namespace {

// The halves decipher a part at a time.  Kept out of line, so that
// the quick paths that end in it need no stack frame.
__attribute__((noinline)) bool decipher_halves_by_parts(char* dst, std::size_t dst_size,
                                                        const char* src, std::size_t part_len,
                                                        const StringKeyBytes& key) {
    std::memset(dst, 0, dst_size);
    const int first = decrypt_with(dst, dst_size, src, part_len, key, true);
    const bool fits =
        first >= 0 && decrypt_with(dst + first, dst_size - static_cast<std::size_t>(first),
                                   src + part_len, part_len, key, true) >= 0;
    if (!fits) std::memset(dst, 0, dst_size);
    return fits;
}

bool decipher_halves_baseline(char* dst, std::size_t dst_size, const char* src,
                              std::size_t part_len, const StringKeyBytes& key) {
#if defined(__SSE2__)
    if (part_len == 36 && dst_size == 32) {
        const int quick = decipher_halves_16(dst, reinterpret_cast<const unsigned char*>(src), key);
        if (quick == 0) std::memset(dst, 0, 32);
        if (quick >= 0) return quick == 1;
    }
#endif
    return decipher_halves_by_parts(dst, dst_size, src, part_len, key);
}

#if defined(PLAKOR_HAVE_AVX2_HALVES)
__attribute__((target("avx2"))) bool decipher_halves_wide(char* dst, std::size_t dst_size,
                                                          const char* src, std::size_t part_len,
                                                          const StringKeyBytes& key) {
    if (part_len == 36 && dst_size == 32) {
        const int quick =
            decipher_halves_avx2(dst, reinterpret_cast<const unsigned char*>(src), key);
        if (quick == 0) std::memset(dst, 0, 32);
        if (quick >= 0) return quick == 1;
        // The sizes as constants: fewer registers held for this call.
        return decipher_halves_by_parts(dst, 32, src, 36, key);
    }
    return decipher_halves_by_parts(dst, dst_size, src, part_len, key);
}
#endif

}  // namespace

HalvesDecipher halves_decipher_portable() { return decipher_halves_baseline; }

HalvesDecipher halves_decipher() {
#if defined(PLAKOR_HAVE_AVX2_HALVES)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) return decipher_halves_wide;
#endif
    return halves_decipher_portable();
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
