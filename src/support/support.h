// Support layer: lock, error descriptions, file test, text utilities and
// the cipher used by the registry file.  Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

// Recursive lock.  The handle is opaque; null only when memory ran out.
using sys_lock_t = void*;
sys_lock_t sys_InitializeCriticalSection();
void sys_EnterCriticalSection(sys_lock_t lock);
void sys_LeaveCriticalSection(sys_lock_t lock);
void sys_DeleteCriticalSection(sys_lock_t lock);
// Makes the lock free again whatever thread held it: only for a forked
// child, whose other threads are gone.
void sys_ResetCriticalSection(sys_lock_t lock);

// Process-wide table of result-code descriptions.  A pointer returned by
// get_err_desc stays valid for the life of the process.
void set_err_desc(int code, const char* text);
const char* get_err_desc(int code);  // null when none is registered

// Nonzero when path names an existing regular file (symlinks followed).
int is_file_exist(const char* path);

// 1 when text is a decimal integer ([+-]digits) that fits an int;
// 0 when it is not a number; 2 when it is one too large for an int.
int get_str_type(const char* text, int reserved);

// Splits the text at *cursor: ends the token at the first delimiter,
// returns its start and moves *cursor past that delimiter.  With no
// delimiter left *cursor becomes null.  Returns null when *cursor is
// null.  Empty tokens are returned as such: delimiters are not skipped.
char* sys_strtok(char* reserved, const char* delimiters, char** cursor);

// Copies src with its NUL to dst and returns the position of that NUL.
char* comm_strcpy(char* dst, const char* src, int reserved);

// Integer cipher: decrypt_int(encrypt_int(v, k), k) == v for all v, k.
int encrypt_int(int value, int key);
int decrypt_int(int value, int key);
// An integer key laid out for deciphering many values: decrypt_int's
// constants of that key, worked out once.
struct IntKeyPrepared {
    std::uint32_t key;
    std::uint32_t offset;
    unsigned rotation;  // 1 to 31
};
IntKeyPrepared prepare_int_key(int key);
inline int decrypt_int_prepared(int value, const IntKeyPrepared& key) {
    const std::uint32_t v = static_cast<std::uint32_t>(value) - key.offset;
    return static_cast<int>(((v << key.rotation) | (v >> (32u - key.rotation))) ^ key.key);
}

// String cipher.  The ciphertext is lower-case hex of the enciphered
// bytes, NUL-terminated: 2 * strlen(src) + 1 bytes, so 16 characters fit
// in 33 bytes.  key must not be empty.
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
