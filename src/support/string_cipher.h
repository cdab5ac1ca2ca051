// String cipher.  The ciphertext is lower-case hex of the enciphered
// bytes, NUL-terminated: 2 * strlen(src) + 1 bytes, so 16 characters fit
// in 33 bytes.  key must not be empty.  Its quick deciphers, for many
// texts with one key, use SSE2 and AVX2 where the processor has them.
#pragma once

#include <cstddef>

constexpr std::size_t kCipherTextMax = 36;
std::size_t encrypted_str_size(std::size_t plain_len);
void encrypt_str(char* dst, const char* src, const char* key);

// Deciphers at most src_len bytes of src (stopping at a NUL) into dst,
// which holds dst_size bytes.  Returns the plain length, or -1 when the
// input is malformed or its text does not fit dst with its NUL; dst is
// never written past dst_size, and holds "" after a failure.
int decrypt_str(char* dst, std::size_t dst_size, const char* src,
                std::size_t src_len, const char* key);

// A string key laid out for deciphering many texts: its byte for each
// position of a text of up to kStringKeySpan characters.
constexpr std::size_t kStringKeySpan = 32;
struct StringKeyBytes {
    unsigned char at[kStringKeySpan];
};
// False when key is null or empty.
bool prepare_string_key(const char* key, StringKeyBytes* out);
// decrypt_str with a prepared key, for texts shorter than kStringKeySpan;
// unlike decrypt_str, src must hold src_len readable bytes even past its
// NUL, since they are read 16 at a time.
int decrypt_str_prepared(char* dst, std::size_t dst_size, const char* src,
                         std::size_t src_len, const StringKeyBytes& key);
// A decipher of a record's path halves: it deciphers the two texts of
// part_len bytes each that lie end to end at src (each as
// decrypt_str_prepared reads it) into dst as one text, the second after
// the first, and zeroes the rest of dst's dst_size bytes; false, with dst
// all zero, when either fails or both do not fit.
using HalvesDecipher = bool (*)(char* dst, std::size_t dst_size, const char* src,
                                std::size_t part_len, const StringKeyBytes& key);
// The fastest form on this processor, for callers that decipher many
// records.
HalvesDecipher halves_decipher();
// The form that runs on every processor, which halves_decipher falls
// back to.
HalvesDecipher halves_decipher_portable();
