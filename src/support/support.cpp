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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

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

int decrypt_str(char* dst, std::size_t dst_size, const char* src,
                std::size_t src_len, const char* key) {
    if (dst == nullptr || dst_size == 0) return -1;
    dst[0] = '\0';
    std::size_t key_len = key == nullptr ? 0 : std::strlen(key);
    if (src == nullptr || key_len == 0) return -1;
    std::size_t hex_len = 0;
    while (hex_len < src_len && src[hex_len] != '\0') ++hex_len;
    if (hex_len == src_len || hex_len % 2 != 0) return -1;  // no NUL, or odd
    std::size_t plain_len = hex_len / 2;
    if (plain_len + 1 > dst_size) return -1;
    KeyCycle key_bytes(key);
    unsigned char previous = 0;
    for (std::size_t i = 0; i < plain_len; ++i) {
        int high = hex_value(src[2 * i]);
        int low = hex_value(src[2 * i + 1]);
        if (high < 0 || low < 0) {
            dst[0] = '\0';
            return -1;
        }
        unsigned char c = static_cast<unsigned char>(high << 4 | low);
        unsigned char plain = c ^ stream_byte(key_bytes.Next(), i, previous);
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
