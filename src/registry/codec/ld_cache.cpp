#include "ld_cache.h"

#include <cstring>

namespace plakor {

namespace {

constexpr char kNewMagic[] = "glibc-ld.so.cache1.1";
constexpr std::size_t kNewMagicSize = sizeof kNewMagic - 1;
constexpr char kOldMagic[] = "ld.so-1.7.0";
constexpr std::size_t kOldMagicSize = sizeof kOldMagic - 1;
// The new format's header and entry sizes (struct cache_file_new,
// struct file_entry_new), and the old format's (struct cache_file,
// struct file_entry).
constexpr std::size_t kNewHeaderSize = 48;
constexpr std::size_t kNewEntrySize = 24;
constexpr std::size_t kOldHeaderSize = 16;
constexpr std::size_t kOldEntrySize = 12;
// The header's flags say the byte order ldconfig wrote.
constexpr unsigned kEndianMask = 3;
constexpr unsigned kEndianLittle = 2;
constexpr unsigned kEndianBig = 3;

std::uint32_t Word(const unsigned char* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

bool HostIsLittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The NUL-terminated string at offset of the cache's bytes.
bool StringAt(const unsigned char* data, std::size_t size, std::uint32_t offset,
              std::string* out) {
    if (offset >= size) return false;
    const void* end = std::memchr(data + offset, '\0', size - offset);
    if (end == nullptr) return false;
    out->assign(reinterpret_cast<const char*>(data + offset),
                static_cast<const unsigned char*>(end) - (data + offset));
    return true;
}

// Where the new format starts: at 0, or after the old format's entries.
bool NewFormatStart(const unsigned char* data, std::size_t size, std::size_t* start) {
    if (size >= kNewMagicSize && std::memcmp(data, kNewMagic, kNewMagicSize) == 0) {
        *start = 0;
        return true;
    }
    if (size < kOldHeaderSize || std::memcmp(data, kOldMagic, kOldMagicSize) != 0) return false;
    std::uint64_t old_entries = Word(data + 12);
    std::uint64_t after = kOldHeaderSize + old_entries * kOldEntrySize;
    after = (after + 7) / 8 * 8;
    if (after > size || size - after < kNewMagicSize ||
        std::memcmp(data + after, kNewMagic, kNewMagicSize) != 0)
        return false;
    *start = static_cast<std::size_t>(after);
    return true;
}

}  // namespace

std::int32_t HostLdCacheFlags() {
    // FLAG_ELF_LIBC6 with the kind's own flag, as the loader's
    // _DL_CACHE_DEFAULT_ID says for each.
#if defined(__x86_64__) && defined(__LP64__)
    return 0x0303;
#elif defined(__aarch64__)
    return 0x0a03;
#elif defined(__i386__)
    return 0x0003;
#elif defined(__riscv) && __riscv_xlen == 64
    return 0x1003;
#else
    return 0;
#endif
}

LdCache ParseLdCache(const unsigned char* data, std::size_t size) {
    LdCache cache;
    std::size_t start;
    if (!NewFormatStart(data, size, &start)) return cache;
    const unsigned char* header = data + start;
    std::size_t rest = size - start;
    if (rest < kNewHeaderSize) return cache;
    unsigned endian = header[28] & kEndianMask;
    bool little = HostIsLittleEndian();
    if ((endian == kEndianLittle && !little) || (endian == kEndianBig && little)) return cache;
    std::uint64_t count = Word(header + 20);
    if ((rest - kNewHeaderSize) / kNewEntrySize < count) return cache;
    cache.valid = true;
    cache.entries.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* entry = header + kNewHeaderSize + i * kNewEntrySize;
        LdCacheEntry e;
        std::memcpy(&e.flags, entry, 4);
        std::memcpy(&e.hwcap, entry + 16, 8);
        // String offsets count from the new format's header.
        if (!StringAt(header, rest, Word(entry + 4), &e.name) ||
            !StringAt(header, rest, Word(entry + 8), &e.path))
            continue;
        cache.entries.push_back(std::move(e));
    }
    return cache;
}

std::string LdCacheLookup(const LdCache& cache, const std::string& name, std::int32_t flags) {
    for (const LdCacheEntry& entry : cache.entries)
        if (entry.flags == flags && entry.hwcap == 0 && entry.name == name) return entry.path;
    return "";
}

}  // namespace plakor
