// The shared-object inspector and the loader-cache parser on arbitrary
// bytes.
//
// The input is the whole file.  It is inspected at once, and again as a
// reader would feed it: from its first bytes, adding each run the
// inspection asks for (in pieces of the size the first byte picks), which
// must end with the same facts.  The same bytes are parsed as a cache.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "elf_inspect.h"
#include "fixture.h"
#include "ld_cache.h"

using plakor_fuzz::Check;

namespace {

bool SameFacts(const plakor::ElfFacts& a, const plakor::ElfFacts& b) {
    if (a.problem != b.problem || a.shape != b.shape || a.needed != b.needed ||
        a.soname != b.soname || a.rpath != b.rpath || a.runpath != b.runpath ||
        a.symbols.size() != b.symbols.size() || a.version_defs.size() != b.version_defs.size() ||
        a.version_needs.size() != b.version_needs.size() || a.segments.size() != b.segments.size())
        return false;
    for (std::size_t i = 0; i < a.symbols.size(); ++i)
        if (a.symbols[i].name != b.symbols[i].name ||
            a.symbols[i].version != b.symbols[i].version)
            return false;
    return true;
}

// Every fact lies within the file: names within its bytes, tables no
// larger than the bytes that hold them.
void CheckBounds(const plakor::ElfFacts& facts, std::size_t size) {
    Check(facts.problem != plakor::ElfProblem::kNeedBytes, "whole bytes still need bytes");
    Check(facts.symbols.size() <= size / 16, "more symbols than the file holds");
    Check(facts.needed.size() <= size / 8, "more needed names than the file holds");
    Check(facts.version_defs.size() <= plakor::kMaxElfVersionEntries &&
              facts.version_needs.size() <= plakor::kMaxElfVersionEntries,
          "more versions than an inspection takes");
    Check(facts.soname.size() <= size && facts.rpath.size() <= size &&
              facts.runpath.size() <= size,
          "a name longer than the file");
}

// Feeds the bytes in runs of at least piece bytes, as asked for.
plakor::ElfFacts InspectInRuns(const std::uint8_t* data, std::size_t size, std::size_t piece) {
    std::vector<plakor::ElfChunk> chunks;
    plakor::ElfFacts facts = plakor::InspectElf(chunks, size);
    for (int round = 0; facts.problem == plakor::ElfProblem::kNeedBytes; ++round) {
        Check(round < 100000, "the inspection asks for bytes without end");
        Check(facts.need_offset < size && facts.need_size <= size - facts.need_offset,
              "asked for bytes beyond the file");
        Check(facts.need_size > 0, "asked for no bytes");
        std::size_t offset = static_cast<std::size_t>(facts.need_offset);
        std::size_t take = static_cast<std::size_t>(facts.need_size);
        if (take < piece) take = piece < size - offset ? piece : size - offset;
        chunks.push_back(plakor::ElfChunk{offset, data + offset, take});
        facts = plakor::InspectElf(chunks, size);
    }
    return facts;
}

void CheckCache(const std::uint8_t* data, std::size_t size) {
    plakor::LdCache cache = plakor::ParseLdCache(data, size);
    Check(cache.entries.size() <= size / 24, "more cache entries than the file holds");
    for (const plakor::LdCacheEntry& entry : cache.entries)
        Check(entry.name.size() < size && entry.path.size() < size, "cache string too long");
    if (!cache.entries.empty())
        plakor::LdCacheLookup(cache, cache.entries.front().name, cache.entries.front().flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    plakor::ElfFacts whole = plakor::InspectElfBytes(data, size);
    CheckBounds(whole, size);
    std::size_t piece = size == 0 ? 1 : std::size_t{1} << (data[0] % 12);
    Check(SameFacts(whole, InspectInRuns(data, size, piece)),
          "facts read in runs differ from those of the whole file");
    CheckCache(data, size);
    return 0;
}
