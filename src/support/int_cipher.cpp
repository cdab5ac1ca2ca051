#include "int_cipher.h"

namespace {

constexpr std::uint32_t kIntMix = 2654435761u;

std::uint32_t rotate_left(std::uint32_t v, unsigned r) {
    r &= 31u;
    return r == 0 ? v : (v << r) | (v >> (32u - r));
}

unsigned rotation_of(std::uint32_t key) { return 1u + key % 31u; }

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

IntKeyPrepared prepare_int_key(int key) {
    const std::uint32_t k = static_cast<std::uint32_t>(key);
    return IntKeyPrepared{k, k * kIntMix, 32u - rotation_of(k)};
}
