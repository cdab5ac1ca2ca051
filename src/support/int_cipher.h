// Integer cipher: decrypt_int(encrypt_int(v, k), k) == v for all v, k.
#pragma once

#include <cstdint>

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
