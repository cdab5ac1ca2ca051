// The loader's cache of library names (/etc/ld.so.cache), read from its
// bytes: the format ldconfig writes since 2.32, "glibc-ld.so.cache1.1",
// alone or after the old format's entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plakor {

struct LdCacheEntry {
    std::string name;  // the library's name, as a DT_NEEDED entry names it
    std::string path;  // where the cache says it is
    std::int32_t flags = 0;   // its kind: the class, machine and ABI (FLAG_*)
    std::uint64_t hwcap = 0;  // 0 for a library of no hardware subdirectory
};

struct LdCache {
    bool valid = false;  // the bytes hold a cache of the new format
    std::vector<LdCacheEntry> entries;  // in file order
};

// The entry flags of libraries of this host's kind, as the loader of this
// host accepts them; 0 where this build does not know them.
std::int32_t HostLdCacheFlags();

// Parses the cache; entries whose strings lie outside the bytes are left out.
LdCache ParseLdCache(const unsigned char* data, std::size_t size);

// The path of name among entries of the given flags and no hardware
// subdirectory, as the loader takes it (the first such entry); "" when none.
std::string LdCacheLookup(const LdCache& cache, const std::string& name, std::int32_t flags);

}  // namespace plakor
