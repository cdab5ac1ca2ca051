/*
 * Tells what kind of file some bytes are and, for an ELF object, fills an ElfFacts from its
 * headers, dynamic section, version tables and dynamic symbols. InspectElf classifies the first
 * bytes, settles the byte order and runs an Inspector for the 32-bit or 64-bit layout. File bytes
 * are fetched through FileBytes, which finds a range in the caller's chunks or remembers it as
 * wanted. The stages run in a fixed order, since later ones use what earlier ones stored: segments
 * turn addresses into file offsets, and the string table gives names. The first problem ends the
 * run and leaves the facts gathered so far.
 */
#include "elf_inspect.h"

#include <elf.h>

#include <cstring>
#include <type_traits>

namespace plakor {

namespace {

// The structures of one ELF class, as <elf.h> declares them.
struct Elf32Types {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Shdr = Elf32_Shdr;
    using Dyn = Elf32_Dyn;
    using Sym = Elf32_Sym;
    using Word = std::uint32_t;  // a bloom word of the GNU hash table
};
// Has the same member names as Elf32Types, so one Inspector template serves both classes. The size
// of Word matters to GnuHashCount, which steps over the bloom filter with it: 8 bytes a word here,
// 4 there.
struct Elf64Types {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Shdr = Elf64_Shdr;
    using Dyn = Elf64_Dyn;
    using Sym = Elf64_Sym;
    using Word = std::uint64_t;
};

// Bytes past the end of a read, as the caller asks for them at least.
enum class Fetch { kOk, kBeyondFile, kNotRead };

// The file as its read runs, with the byte order of the file.
class FileBytes {
public:
    // Holds a reference to chunks, not a copy, so the vector and the buffers it points to must
    // outlive this object.
    FileBytes(const std::vector<ElfChunk>& chunks, std::uint64_t file_size)
        : chunks_(chunks), file_size_(file_size) {}

    std::uint64_t size() const { return file_size_; }
    void SetSwap(bool swap) { swap_ = swap; }

    // Compares by subtraction because offset + size could wrap. In a file of 100 bytes, offset 90
    // takes size 10 but not 11, and offset 100 takes size 0.
    bool Within(std::uint64_t offset, std::uint64_t size) const {
        return offset <= file_size_ && size <= file_size_ - offset;
    }

    // The size bytes at offset, or null with *fetch saying why.
    const unsigned char* At(std::uint64_t offset, std::uint64_t size, Fetch* fetch) {
        static const unsigned char kNothing = 0;
        if (!Within(offset, size)) {
            *fetch = Fetch::kBeyondFile;
            return nullptr;
        }
        // An empty range succeeds even where no chunk covers it. The pointer leads to a
        // placeholder and not to file data, so that null keeps meaning failure.
        if (size == 0) {
            *fetch = Fetch::kOk;
            return &kNothing;
        }
        // The range must lie whole in one chunk, as adjoining chunks are not joined. With chunks
        // of bytes 0-99 and 100-199, 20 bytes at 90 give kNotRead, and the caller has to supply a
        // single run holding 90 to 109.
        for (const ElfChunk& chunk : chunks_) {
            if (offset < chunk.offset || offset - chunk.offset > chunk.size) continue;
            if (size <= chunk.size - (offset - chunk.offset)) {
                *fetch = Fetch::kOk;
                return chunk.data + (offset - chunk.offset);
            }
        }
        *fetch = Fetch::kNotRead;
        need_offset_ = offset;
        need_size_ = size;
        return nullptr;
    }

    // Copies instead of casting the pointer, since a structure in the file need not be aligned for
    // the host. Unless kOk comes back, out is untouched; its fields stay in the file's byte order
    // until they go through Fix.
    template <typename T>
    Fetch Read(std::uint64_t offset, T* out) {
        Fetch fetch;
        const unsigned char* p = At(offset, sizeof(T), &fetch);
        if (p != nullptr) std::memcpy(out, p, sizeof(T));
        return fetch;
    }

    // A field of a structure read from the file, in the host's order.
    template <typename T>
    T Fix(T value) const {
        if (!swap_) return value;
        using U = std::make_unsigned_t<T>;
        // Swaps in the unsigned type, so that signed fields are handled as plain bit patterns. A
        // 16-bit 0x3E00 becomes 0x003E; a one-byte value comes back unchanged.
        U u = static_cast<U>(value);
        if constexpr (sizeof(T) == 2) u = static_cast<U>(__builtin_bswap16(u));
        if constexpr (sizeof(T) == 4) u = static_cast<U>(__builtin_bswap32(u));
        if constexpr (sizeof(T) == 8) u = static_cast<U>(__builtin_bswap64(u));
        return static_cast<T>(u);
    }

    std::uint64_t need_offset() const { return need_offset_; }
    std::uint64_t need_size() const { return need_size_; }

private:
    const std::vector<ElfChunk>& chunks_;
    std::uint64_t file_size_;
    bool swap_ = false;
    std::uint64_t need_offset_ = 0, need_size_ = 0;
};

bool StartsWith(const unsigned char* data, std::size_t size, const char* text) {
    std::size_t n = std::strlen(text);
    return size >= n && std::memcmp(data, text, n) == 0;
}

// A linker script opens, after blanks and comments, with one of its commands.
bool LooksLikeLinkerScript(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r'))
        ++i;
    static const char* const kStarts[] = {"/*", "GROUP", "INPUT", "OUTPUT_FORMAT", "SEARCH_DIR"};
    // An opening comment is enough by itself: what follows it is not examined. Passing size - i
    // keeps the comparison inside the buffer after the blanks are skipped.
    for (const char* start : kStarts)
        if (StartsWith(data + i, size - i, start)) return true;
    return false;
}

// Sees no more than the first 64 bytes when called from InspectElf, so a script behind more blanks
// than that is kNotElf. The magic alone makes a kElf; InspectElf checks afterwards that the
// identification bytes are all there.
ElfShape ShapeOf(const unsigned char* data, std::size_t size) {
    if (size == 0) return ElfShape::kEmpty;
    if (size >= SELFMAG && std::memcmp(data, ELFMAG, SELFMAG) == 0) return ElfShape::kElf;
    if (StartsWith(data, size, "!<arch>\n") || StartsWith(data, size, "!<thin>\n"))
        return ElfShape::kArchive;
    if (LooksLikeLinkerScript(data, size)) return ElfShape::kLinkerScript;
    return ElfShape::kNotElf;
}

// One pass over one file, to be run once per object, since needed_ and the vectors in the facts
// are appended to and not cleared. Most steps record their problem through Stop before returning
// false, so callers just pass the false on. OffsetOf, String and Symbol return false without
// recording anything, and their callers must call Stop.
template <typename Types>
class Inspector {
    using Ehdr = typename Types::Ehdr;
    using Phdr = typename Types::Phdr;
    using Shdr = typename Types::Shdr;
    using Dyn = typename Types::Dyn;
    using Sym = typename Types::Sym;
    using Word = typename Types::Word;

public:
    Inspector(FileBytes& file, ElfFacts& facts) : file_(file), facts_(facts) {}

    void Run() {
        // An object without PT_DYNAMIC ends here with no problem set, as a static executable does:
        // the later steps would have nothing to read.
        if (!Header() || !ProgramHeaders() || !facts_.has_dynamic) return;
        // Strings needs the addresses that DynamicSection collects, and must precede Versions and
        // Symbols, which take their names from the table it locates.
        if (!DynamicSection() || !Strings() || !Versions()) return;
        Symbols();
    }

private:
    // Stops with problem; kNeedBytes when the bytes were only not read.
    bool Stop(Fetch fetch, ElfProblem problem) {
        // Bytes that were not read say nothing against the file, so problem is dropped in favour
        // of the request. The next inspection starts over with new facts, so the caller must pass
        // the earlier runs again along with the new one.
        if (fetch == Fetch::kNotRead) {
            facts_.problem = ElfProblem::kNeedBytes;
            facts_.need_offset = file_.need_offset();
            facts_.need_size = file_.need_size();
        } else {
            facts_.problem = problem;
        }
        return false;
    }
    // For a problem found in values already read; kBeyondFile only selects the branch that records
    // it.
    bool Stop(ElfProblem problem) { return Stop(Fetch::kBeyondFile, problem); }

    bool Header() {
        Ehdr ehdr;
        Fetch fetch = file_.Read(0, &ehdr);
        // The header takes 52 bytes in the 32-bit class and 64 in the 64-bit one, so a 60-byte
        // file can pass for the first and is kTooShort for the second.
        if (fetch != Fetch::kOk) return Stop(fetch, ElfProblem::kTooShort);
        facts_.type = file_.Fix(ehdr.e_type);
        facts_.machine = file_.Fix(ehdr.e_machine);
        facts_.version = file_.Fix(ehdr.e_version);
        facts_.header_size = file_.Fix(ehdr.e_ehsize);
        facts_.phent_size = file_.Fix(ehdr.e_phentsize);
        phoff_ = file_.Fix(ehdr.e_phoff);
        phnum_ = file_.Fix(ehdr.e_phnum);
        shoff_ = file_.Fix(ehdr.e_shoff);
        shnum_ = file_.Fix(ehdr.e_shnum);
        shent_size_ = file_.Fix(ehdr.e_shentsize);
        // ProgramHeaders steps by sizeof(Phdr), which is right only if the file's entries have
        // that size. Without program headers the size goes unused, so any value passes.
        if (facts_.phent_size != sizeof(Phdr) && phnum_ != 0) return Stop(ElfProblem::kBadHeader);
        if (phnum_ > kMaxElfProgramHeaders) return Stop(ElfProblem::kTooLarge);
        return true;
    }

    bool ProgramHeaders() {
        // Checking the whole table first means that the offsets formed in the loop cannot wrap.
        if (!file_.Within(phoff_, std::uint64_t{phnum_} * sizeof(Phdr)))
            return Stop(ElfProblem::kHeadersBeyondFile);
        for (std::size_t i = 0; i < phnum_; ++i) {
            Phdr ph;
            Fetch fetch = file_.Read(phoff_ + i * sizeof(Phdr), &ph);
            if (fetch != Fetch::kOk) return Stop(fetch, ElfProblem::kHeadersBeyondFile);
            if (!ProgramHeader(i, ph)) return false;
        }
        return true;
    }

    bool ProgramHeader(std::size_t index, const Phdr& ph) {
        std::uint32_t type = file_.Fix(ph.p_type);
        std::uint64_t offset = file_.Fix(ph.p_offset);
        std::uint64_t size = file_.Fix(ph.p_filesz);
        if (type == PT_LOAD) {
            ElfSegment segment;
            segment.index = index;
            segment.offset = offset;
            segment.file_size = size;
            segment.vaddr = file_.Fix(ph.p_vaddr);
            segment.mem_size = file_.Fix(ph.p_memsz);
            segment.align = file_.Fix(ph.p_align);
            // Recorded before its checks, so when one of them stops the run, the segment at issue
            // is the last in the vector. OffsetOf searches this vector later.
            facts_.segments.push_back(segment);
            if (!file_.Within(offset, size)) {
                facts_.segment = index;
                // An end that wraps is given as the largest 64-bit value. Offset 2^64 - 16 with
                // size 32 would sum to 16, which is below the offset, so segment_end becomes 2^64
                // - 1.
                facts_.segment_end = offset + size < offset ? ~std::uint64_t{0} : offset + size;
                return Stop(ElfProblem::kSegmentBeyondFile);
            }
            if (segment.file_size > segment.mem_size) {
                facts_.segment = index;
                return Stop(ElfProblem::kBadSegment);
            }
        } else if (type == PT_DYNAMIC) {
            // Only the place is noted here. The contents wait until all program headers are read,
            // because the addresses in them need the full list of segments.
            facts_.has_dynamic = true;
            dynamic_offset_ = offset;
            dynamic_size_ = size;
        } else if (type == PT_INTERP) {
            facts_.has_interp = true;
        } else if (type == PT_GNU_STACK) {
            facts_.has_stack_header = true;
            facts_.exec_stack = (file_.Fix(ph.p_flags) & PF_X) != 0;
        } else if (type == PT_TLS) {
            facts_.tls_size = file_.Fix(ph.p_memsz);
        }
        return true;
    }

    // The file offset of size bytes at address addr, through the loadable
    // segments; false when they are not all file bytes of one segment.
    bool OffsetOf(std::uint64_t addr, std::uint64_t size, std::uint64_t* offset) const {
        // The limit is the size in the file, not in memory, as the zero-filled tail of a segment
        // has no file bytes. With vaddr 0x2000, offset 0x1000 and file_size 0x500, address 0x2100
        // gives offset 0x1100 for up to 0x400 bytes, and size 0x401 is refused. The first segment
        // that fits wins.
        for (const ElfSegment& s : facts_.segments) {
            if (addr < s.vaddr || addr - s.vaddr > s.file_size) continue;
            if (size > s.file_size - (addr - s.vaddr)) continue;
            *offset = s.offset + (addr - s.vaddr);
            return true;
        }
        return false;
    }

    bool DynamicSection() {
        // Rounds down, so trailing bytes too few for an entry are ignored: 100 bytes of 16-byte
        // entries give 6.
        std::uint64_t count = dynamic_size_ / sizeof(Dyn);
        if (!file_.Within(dynamic_offset_, dynamic_size_)) return Stop(ElfProblem::kBadDynamic);
        if (count > kMaxElfDynamicEntries) return Stop(ElfProblem::kTooLarge);
        Fetch fetch;
        // Asks for the whole table at once, so one request to the caller covers it. It also means
        // that the Read calls in the loop cannot fail, which is why their result is not looked at.
        if (file_.At(dynamic_offset_, count * sizeof(Dyn), &fetch) == nullptr)
            return Stop(fetch, ElfProblem::kBadDynamic);
        for (std::uint64_t i = 0; i < count; ++i) {
            Dyn dyn;
            file_.Read(dynamic_offset_ + i * sizeof(Dyn), &dyn);
            std::int64_t tag = file_.Fix(dyn.d_tag);
            // Entries after DT_NULL do not count. A table without one simply ends at count.
            if (tag == DT_NULL) break;
            DynamicEntry(tag, file_.Fix(dyn.d_un.d_val));
        }
        return true;
    }

    // Stores values without following them, because entries come in no fixed order: a DT_NEEDED
    // may precede the DT_STRTAB its offset refers to. DT_NEEDED values collect in file order; of
    // another tag given twice, the last value stays.
    void DynamicEntry(std::int64_t tag, std::uint64_t value) {
        switch (tag) {
            case DT_NEEDED: needed_.push_back(value); break;
            case DT_SONAME: soname_ = value; has_soname_ = true; break;
            case DT_RPATH: rpath_ = value; facts_.has_rpath = true; break;
            case DT_RUNPATH: runpath_ = value; facts_.has_runpath = true; break;
            case DT_STRTAB: strtab_ = value; has_strtab_ = true; break;
            case DT_STRSZ: strsz_ = value; break;
            case DT_SYMTAB: symtab_ = value; has_symtab_ = true; break;
            case DT_SYMENT: syment_ = value; break;
            case DT_HASH: hash_ = value; has_hash_ = true; break;
            case DT_GNU_HASH: gnu_hash_ = value; has_gnu_hash_ = true; break;
            case DT_VERSYM: versym_ = value; has_versym_ = true; break;
            case DT_VERNEED: verneed_ = value; has_verneed_ = true; break;
            case DT_VERNEEDNUM: verneed_count_ = value; break;
            case DT_VERDEF: verdef_ = value; has_verdef_ = true; break;
            case DT_VERDEFNUM: verdef_count_ = value; break;
            case DT_FLAGS: facts_.flags = value; break;
            case DT_FLAGS_1: facts_.flags_1 = value; break;
            case DT_BIND_NOW: facts_.bind_now = true; break;
            default: break;
        }
    }

    bool Strings() {
        // The flags are worked out before the early return below, since an object can carry them
        // without having a single string.
        facts_.bind_now = facts_.bind_now || (facts_.flags & DF_BIND_NOW) != 0 ||
                          (facts_.flags_1 & DF_1_NOW) != 0;
        facts_.pie = (facts_.flags_1 & DF_1_PIE) != 0;
        facts_.static_tls = (facts_.flags & DF_STATIC_TLS) != 0;
        facts_.has_versym = has_versym_;
        // Symbol and version tables count as well, because their names lie in this same string
        // table.
        bool any_string = !needed_.empty() || has_soname_ || facts_.has_rpath ||
                          facts_.has_runpath || has_symtab_ || has_verdef_ || has_verneed_;
        if (!any_string) return true;
        if (!has_strtab_) return Stop(ElfProblem::kBadDynamic);
        if (strsz_ > kMaxElfStringBytes) return Stop(ElfProblem::kTooLarge);
        std::uint64_t offset;
        if (!OffsetOf(strtab_, strsz_, &offset)) return Stop(ElfProblem::kBadDynamic);
        Fetch fetch;
        // Points into the caller's buffer. String copies out of it, so the finished facts do not
        // depend on the chunks.
        strings_ = file_.At(offset, strsz_, &fetch);
        if (strings_ == nullptr && strsz_ > 0) return Stop(fetch, ElfProblem::kBadDynamic);
        for (std::uint64_t name : needed_) {
            facts_.needed.emplace_back();
            if (!String(name, &facts_.needed.back())) return Stop(ElfProblem::kBadDynamic);
        }
        bool ok = (!has_soname_ || String(soname_, &facts_.soname)) &&
                  (!facts_.has_rpath || String(rpath_, &facts_.rpath)) &&
                  (!facts_.has_runpath || String(runpath_, &facts_.runpath));
        return ok || Stop(ElfProblem::kBadDynamic);
    }

    // The NUL-terminated string at index of the string table.
    bool String(std::uint64_t index, std::string* out) const {
        // An index equal to strsz_ is refused, so an empty table yields no string, not even an
        // empty one. The search for the NUL ends with the table: with strsz_ 20 and index 11 it
        // covers 9 bytes, and finding none is a failure.
        if (strings_ == nullptr || index >= strsz_) return false;
        const void* end = std::memchr(strings_ + index, '\0', strsz_ - index);
        if (end == nullptr) return false;
        out->assign(reinterpret_cast<const char*>(strings_ + index),
                    static_cast<const unsigned char*>(end) - (strings_ + index));
        return true;
    }

    // A structure of T at address addr.
    template <typename T>
    bool ReadAt(std::uint64_t addr, T* out) {
        std::uint64_t offset;
        if (!OffsetOf(addr, sizeof(T), &offset)) return Stop(ElfProblem::kBadDynamic);
        Fetch fetch = file_.Read(offset, out);
        return fetch == Fetch::kOk || Stop(fetch, ElfProblem::kBadDynamic);
    }

    bool Versions() {
        // An object with a version table but no DT_VERDEFNUM or DT_VERNEEDNUM has a count of 0
        // here, so that table yields no entries and no problem.
        if (verdef_count_ > kMaxElfVersionEntries || verneed_count_ > kMaxElfVersionEntries)
            return Stop(ElfProblem::kTooLarge);
        return (!has_verdef_ || VersionDefs()) && (!has_verneed_ || VersionNeeds());
    }

    bool VersionDefs() {
        std::uint64_t addr = verdef_;
        for (std::uint64_t i = 0; i < verdef_count_; ++i) {
            // The version structures have the same layout in both ELF classes, so the Elf64 types
            // serve 32-bit files too.
            Elf64_Verdef def;
            if (!ReadAt(addr, &def)) return false;
            ElfVersionDef version;
            version.index = file_.Fix(def.vd_ndx);
            version.base = (file_.Fix(def.vd_flags) & VER_FLG_BASE) != 0;
            // The first auxiliary entry names the version itself. Further ones name the versions
            // it inherits from and are not read.
            if (file_.Fix(def.vd_cnt) > 0) {
                Elf64_Verdaux aux;
                if (!ReadAt(addr + file_.Fix(def.vd_aux), &aux)) return false;
                if (!String(file_.Fix(aux.vda_name), &version.name))
                    return Stop(ElfProblem::kBadDynamic);
            }
            facts_.version_defs.push_back(version);
            // A byte distance from this entry, 0 in the last. The walk ends at that 0 or at the
            // count, whichever comes first.
            std::uint32_t next = file_.Fix(def.vd_next);
            if (next == 0) break;
            addr += next;
        }
        return true;
    }

    bool VersionNeeds() {
        std::uint64_t addr = verneed_;
        // Counts auxiliary entries over all files together, since vn_cnt can reach 65,535 for each
        // of them. With two files of 40,000 entries, the run stops at the 25,537th entry of the
        // second.
        std::uint64_t entries = 0;
        for (std::uint64_t i = 0; i < verneed_count_; ++i) {
            Elf64_Verneed need;
            if (!ReadAt(addr, &need)) return false;
            std::string file;
            if (!String(file_.Fix(need.vn_file), &file)) return Stop(ElfProblem::kBadDynamic);
            // vn_aux counts from the need entry but vna_next from the auxiliary entry, so the two
            // lists keep separate addresses.
            std::uint64_t aux_addr = addr + file_.Fix(need.vn_aux);
            for (std::uint16_t j = 0; j < file_.Fix(need.vn_cnt); ++j) {
                if (++entries > kMaxElfVersionEntries) return Stop(ElfProblem::kTooLarge);
                Elf64_Vernaux aux;
                if (!ReadAt(aux_addr, &aux)) return false;
                ElfVersionNeed version;
                version.file = file;
                // Without the top bit the index can be compared with ElfSymbol::version, which
                // Symbol masks the same way; NeededVersion matches on equality.
                version.index = file_.Fix(aux.vna_other) & 0x7fff;
                version.weak = (file_.Fix(aux.vna_flags) & VER_FLG_WEAK) != 0;
                if (!String(file_.Fix(aux.vna_name), &version.version))
                    return Stop(ElfProblem::kBadDynamic);
                facts_.version_needs.push_back(version);
                std::uint32_t next = file_.Fix(aux.vna_next);
                if (next == 0) break;
                aux_addr += next;
            }
            std::uint32_t next = file_.Fix(need.vn_next);
            if (next == 0) break;
            addr += next;
        }
        return true;
    }

    // The number of dynamic symbols, from the hash tables, else from the
    // section headers; false when stopped, true with *count 0 when unknown.
    bool SymbolCount(std::uint64_t* count) {
        *count = 0;
        // The second word of a DT_HASH table is its chain count, which equals the number of symbol
        // table entries. One small read settles the matter, so this table goes before the GNU one.
        // Symbols checks the count against kMaxElfSymbols.
        if (has_hash_) {
            std::uint32_t header[2];
            if (!ReadAt(hash_, &header)) return false;
            *count = file_.Fix(header[1]);
            facts_.symbols_known = true;
            return true;
        }
        if (has_gnu_hash_) return GnuHashCount(count);
        return SectionHeaderCount(count);
    }

    // The highest symbol index a GNU hash chain reaches, plus one.
    bool GnuHashCount(std::uint64_t* count) {
        std::uint32_t header[4];
        if (!ReadAt(gnu_hash_, &header)) return false;
        std::uint32_t buckets = file_.Fix(header[0]);
        std::uint32_t symoffset = file_.Fix(header[1]);
        std::uint64_t bloom = file_.Fix(header[2]);
        if (buckets > kMaxElfSymbols || bloom > kMaxElfSymbols) return Stop(ElfProblem::kTooLarge);
        // The header is four 32-bit words, then come bloom words, buckets and chains. In a 64-bit
        // file with 2 bloom words and 3 buckets, the buckets start at 16 + 2 * 8 = 32 bytes and
        // the chains at 32 + 3 * 4 = 44.
        std::uint64_t bucket_addr = gnu_hash_ + 16 + bloom * sizeof(Word);
        std::uint64_t offset;
        if (!OffsetOf(bucket_addr, std::uint64_t{buckets} * 4, &offset))
            return Stop(ElfProblem::kBadDynamic);
        Fetch fetch;
        const unsigned char* table = file_.At(offset, std::uint64_t{buckets} * 4, &fetch);
        if (table == nullptr && buckets > 0) return Stop(fetch, ElfProblem::kBadDynamic);
        // A bucket holds the lowest symbol index of its chain, or 0 when empty. Chains follow one
        // another in symbol order, so the highest bucket value starts the last chain.
        std::uint32_t last = 0;
        for (std::uint32_t i = 0; i < buckets; ++i) {
            std::uint32_t value = 0;
            std::memcpy(&value, table + std::size_t{i} * 4, 4);
            value = file_.Fix(value);
            if (value > last) last = value;
        }
        facts_.symbols_known = true;
        // No bucket leads to a hashed symbol, so only the symbols before symoffset are counted.
        // Returning here also keeps index - symoffset below from wrapping.
        if (last < symoffset) {
            *count = symoffset;
            return true;
        }
        std::uint64_t chain_addr = bucket_addr + std::uint64_t{buckets} * 4;
        for (std::uint64_t index = last;; ++index) {
            if (index >= kMaxElfSymbols) return Stop(ElfProblem::kTooLarge);
            std::uint32_t value = 0;
            if (!ReadAt(chain_addr + (index - symoffset) * 4, &value)) return false;
            // The low bit marks the end of a chain. With symoffset 5 and last 9, the first word
            // read is chain word 4; if it is even and the next one odd, the chain ends at symbol
            // 10 and the count is 11.
            if (file_.Fix(value) & 1) {
                *count = index + 1;
                return true;
            }
        }
    }

    bool SectionHeaderCount(std::uint64_t* count) {
        // Loading does not need section headers, and they may be stripped. Unusable ones are
        // therefore no problem: the count stays 0 and symbols_known false, which tells this case
        // from a table known to be empty.
        if (shoff_ == 0 || shnum_ == 0 || shent_size_ != sizeof(Shdr)) return true;
        if (!file_.Within(shoff_, std::uint64_t{shnum_} * sizeof(Shdr))) return true;
        for (std::size_t i = 0; i < shnum_; ++i) {
            Shdr sh;
            Fetch fetch = file_.Read(shoff_ + i * sizeof(Shdr), &sh);
            if (fetch != Fetch::kOk) return Stop(fetch, ElfProblem::kBadDynamic);
            if (file_.Fix(sh.sh_type) != SHT_DYNSYM) continue;
            std::uint64_t entsize = file_.Fix(sh.sh_entsize);
            // Besides a foreign layout, this turns away an entry size of 0 before the division.
            if (entsize != sizeof(Sym)) return true;
            *count = file_.Fix(sh.sh_size) / entsize;
            facts_.symbols_known = true;
            return true;
        }
        return true;
    }

    bool Symbols() {
        if (!has_symtab_) return true;
        // The 0 that an absent DT_SYMENT leaves is accepted; any other size would make the steps
        // through the table land between entries.
        if (syment_ != 0 && syment_ != sizeof(Sym)) return Stop(ElfProblem::kBadDynamic);
        std::uint64_t count;
        if (!SymbolCount(&count)) return false;
        if (count > kMaxElfSymbols) return Stop(ElfProblem::kTooLarge);
        // Entry 0 is the reserved null symbol, so a count of 1 means no symbols. The test also
        // keeps count - 1 below from wrapping when the count is 0.
        if (count <= 1) return true;
        std::uint64_t offset, versym_offset = 0;
        if (!OffsetOf(symtab_, count * sizeof(Sym), &offset)) return Stop(ElfProblem::kBadDynamic);
        Fetch fetch;
        const unsigned char* table = file_.At(offset, count * sizeof(Sym), &fetch);
        if (table == nullptr) return Stop(fetch, ElfProblem::kBadDynamic);
        const unsigned char* versions = nullptr;
        // The version table runs parallel to the symbols: the 2 bytes at i * 2 belong to symbol i,
        // so both must cover the same count.
        if (has_versym_) {
            if (!OffsetOf(versym_, count * 2, &versym_offset)) return Stop(ElfProblem::kBadDynamic);
            versions = file_.At(versym_offset, count * 2, &fetch);
            if (versions == nullptr) return Stop(fetch, ElfProblem::kBadDynamic);
        }
        facts_.symbols.reserve(count - 1);
        // Starts past the null symbol, so facts_.symbols[k] is entry k + 1 of the table.
        for (std::uint64_t i = 1; i < count; ++i)
            if (!Symbol(table + i * sizeof(Sym), versions ? versions + i * 2 : nullptr))
                return Stop(ElfProblem::kBadDynamic);
        return true;
    }

    bool Symbol(const unsigned char* at, const unsigned char* version_at) {
        Sym sym;
        std::memcpy(&sym, at, sizeof sym);
        ElfSymbol symbol;
        if (!String(file_.Fix(sym.st_name), &symbol.name)) return false;
        symbol.defined = file_.Fix(sym.st_shndx) != SHN_UNDEF;
        // st_info packs two values in one byte, so it needs no Fix: 0x12 gives binding 1 and type
        // 2.
        symbol.binding = static_cast<unsigned char>(sym.st_info >> 4);
        symbol.type = static_cast<unsigned char>(sym.st_info & 0xf);
        symbol.zero_value = sym.st_value == 0;
        if (version_at != nullptr) {
            std::uint16_t versym = 0;
            std::memcpy(&versym, version_at, 2);
            versym = file_.Fix(versym);
            // The top bit is the hidden mark and the rest is the index: 0x8003 gives version 3,
            // hidden.
            symbol.version = versym & 0x7fff;
            symbol.hidden_version = (versym & 0x8000) != 0;
        }
        facts_.symbols.push_back(std::move(symbol));
        return true;
    }

    FileBytes& file_;
    ElfFacts& facts_;
    std::uint64_t phoff_ = 0, shoff_ = 0;
    std::uint16_t phnum_ = 0, shnum_ = 0, shent_size_ = 0;
    std::uint64_t dynamic_offset_ = 0, dynamic_size_ = 0;
    std::vector<std::uint64_t> needed_;
    std::uint64_t soname_ = 0, rpath_ = 0, runpath_ = 0;
    bool has_soname_ = false;
    // Addresses as the dynamic section gives them, to go through OffsetOf before use, except
    // strsz_ and syment_, which are sizes in bytes.
    std::uint64_t strtab_ = 0, strsz_ = 0, symtab_ = 0, syment_ = 0;
    // Presence is kept apart from the value, so that an entry holding 0 still differs from an
    // absent one.
    bool has_strtab_ = false, has_symtab_ = false;
    std::uint64_t hash_ = 0, gnu_hash_ = 0, versym_ = 0;
    bool has_hash_ = false, has_gnu_hash_ = false, has_versym_ = false;
    std::uint64_t verneed_ = 0, verneed_count_ = 0, verdef_ = 0, verdef_count_ = 0;
    bool has_verneed_ = false, has_verdef_ = false;
    const unsigned char* strings_ = nullptr;
};

// Needs EI_NIDENT readable bytes, which InspectElf checks first. These are single bytes, so they
// can be read before the byte order is known.
void Identify(const unsigned char* ident, ElfFacts* facts) {
    facts->elf_class = ident[EI_CLASS];
    facts->byte_order = ident[EI_DATA];
    facts->ident_version = ident[EI_VERSION];
    facts->os_abi = ident[EI_OSABI];
    facts->abi_version = ident[EI_ABIVERSION];
    for (std::size_t i = EI_PAD; i < EI_NIDENT; ++i)
        if (ident[i] != 0) facts->ident_padding_zero = false;
}

bool HostIsBigEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    // A little-endian host stores the low byte, 1, first; a big-endian one stores the 0 first.
    return first == 0;
}

}  // namespace

ElfFacts InspectElf(const std::vector<ElfChunk>& chunks, std::uint64_t file_size) {
    ElfFacts facts;
    facts.file_size = file_size;
    FileBytes file(chunks, file_size);
    Fetch fetch;
    // 64 bytes hold the larger of the two ELF headers, so a run that satisfies this request also
    // satisfies Inspector's first read. For an empty file start is 0, At succeeds without a chunk,
    // and the shape becomes kEmpty.
    std::uint64_t start = file_size < 64 ? file_size : 64;
    const unsigned char* head = file.At(0, start, &fetch);
    if (head == nullptr) {
        // start never exceeds the file size, so null can only mean that these bytes were not read.
        facts.problem = ElfProblem::kNeedBytes;
        facts.need_offset = 0;
        facts.need_size = start;
        return facts;
    }
    facts.shape = ShapeOf(head, static_cast<std::size_t>(start));
    if (facts.shape != ElfShape::kElf) return facts;
    if (start < EI_NIDENT) {
        facts.problem = ElfProblem::kTooShort;
        return facts;
    }
    Identify(head, &facts);
    if (facts.byte_order != ELFDATA2LSB && facts.byte_order != ELFDATA2MSB) {
        facts.problem = ElfProblem::kBadByteOrder;
        return facts;
    }
    // Must be set before an Inspector runs, as every multi-byte field it takes through Fix depends
    // on it. A big-endian file on a little-endian host swaps; equal orders do not.
    file.SetSwap((facts.byte_order == ELFDATA2MSB) != HostIsBigEndian());
    if (facts.elf_class == ELFCLASS32) {
        Inspector<Elf32Types>(file, facts).Run();
    } else if (facts.elf_class == ELFCLASS64) {
        Inspector<Elf64Types>(file, facts).Run();
    } else {
        facts.problem = ElfProblem::kBadClass;
    }
    return facts;
}

ElfFacts InspectElfBytes(const unsigned char* data, std::size_t size) {
    // A single chunk spans the whole file, so kNeedBytes cannot come out of this call.
    std::vector<ElfChunk> chunks{ElfChunk{0, data, size}};
    return InspectElf(chunks, size);
}

bool StackIsExecutable(const ElfFacts& facts) {
    // The absence of the header means something only once the program headers have been read to
    // the end, so look at facts.problem before relying on the answer.
    if (facts.has_stack_header) return facts.exec_stack;
    return facts.machine == EM_X86_64 || facts.machine == EM_386;
}

std::string DefinedVersionName(const ElfFacts& facts, std::uint16_t index) {
    // The base entry commonly has index 1, which is also the index of global symbols without a
    // version. Skipping it keeps the object's own name from being taken for their version.
    for (const ElfVersionDef& def : facts.version_defs)
        if (def.index == index && !def.base) return def.name;
    return "";
}

const ElfVersionNeed* NeededVersion(const ElfFacts& facts, std::uint16_t index) {
    // The result points into facts.version_needs, so it is good only while facts lives and that
    // vector is unchanged.
    for (const ElfVersionNeed& need : facts.version_needs)
        if (need.index == index) return &need;
    return nullptr;
}

std::string ElfMachineName(std::uint16_t machine) {
    switch (machine) {
        case EM_X86_64: return "x86-64";
        case EM_386: return "i386";
        case EM_AARCH64: return "AArch64";
        case EM_ARM: return "32-bit Arm";
        case EM_RISCV: return "RISC-V";
        case EM_PPC64: return "64-bit PowerPC";
        case EM_PPC: return "PowerPC";
        case EM_S390: return "s390";
        case EM_MIPS: return "MIPS";
        case EM_SPARCV9: return "SPARC V9";
        case EM_LOONGARCH: return "LoongArch";
        default: return "machine " + std::to_string(machine);
    }
}

std::string ElfOsAbiName(unsigned char os_abi) {
    switch (os_abi) {
        // This value is 0, also known as ELFOSABI_NONE, so an object that names no particular OS
        // ABI reads as System V.
        case ELFOSABI_SYSV: return "System V";
        case ELFOSABI_GNU: return "GNU";
        case ELFOSABI_FREEBSD: return "FreeBSD";
        case ELFOSABI_NETBSD: return "NetBSD";
        case ELFOSABI_OPENBSD: return "OpenBSD";
        case ELFOSABI_SOLARIS: return "Solaris";
        default: return "OS ABI " + std::to_string(os_abi);
    }
}

}  // namespace plakor
