// What a shared object's file says of itself, read from its bytes alone:
// the facts the dynamic loader acts on before it runs any of the file's
// code.  Pure functions over bytes that the caller has read; every offset
// and count is checked against the file before use, so a hostile file
// gets a problem named, never an over-read or an unbounded allocation.
//
// The caller need not read the whole file: it passes the runs it has
// read, and when a fact lies in bytes it has not read, the inspection
// says which (kNeedBytes) and the caller reads them and asks again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plakor {

// A run of the file's bytes that the caller has read.
struct ElfChunk {
    std::uint64_t offset = 0;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// What the first bytes say the file is.
enum class ElfShape {
    kEmpty,         // no bytes at all
    kLinkerScript,  // text a static linker reads (as libc.so is)
    kArchive,       // a static library
    kNotElf,        // anything else without the ELF magic
    kElf,
};

// Why an inspection stopped before its last fact.
enum class ElfProblem {
    kNone,
    kNeedBytes,       // read need_offset, need_size and inspect again
    kTooShort,        // the ELF magic, but shorter than its header
    kBadClass,        // EI_CLASS is neither 32-bit nor 64-bit
    kBadByteOrder,    // EI_DATA is neither order
    kBadHeader,       // the header's own sizes are not those of its class
    kHeadersBeyondFile,  // the program headers end past the file
    kSegmentBeyondFile,  // a loadable segment ends past the file (segment, segment_end)
    kBadSegment,      // a loadable segment holds more file bytes than memory
    kBadDynamic,      // the dynamic section or one of its tables is not in the file
    kTooLarge,        // more symbols, strings or entries than an inspection takes
};

// Largest tables an inspection reads: larger ones are kTooLarge.
constexpr std::uint64_t kMaxElfStringBytes = 64u << 20;
constexpr std::uint64_t kMaxElfSymbols = 1u << 21;
constexpr std::uint64_t kMaxElfProgramHeaders = 4096;
constexpr std::uint64_t kMaxElfDynamicEntries = 1u << 16;
constexpr std::uint64_t kMaxElfVersionEntries = 1u << 16;

struct ElfSegment {  // a PT_LOAD program header
    std::size_t index = 0;  // among the program headers, from 0
    std::uint64_t offset = 0, file_size = 0, vaddr = 0, mem_size = 0, align = 0;
};

struct ElfVersionDef {  // a version this object defines
    std::uint16_t index = 0;
    bool base = false;  // the object's own name, not a version
    std::string name;
};

struct ElfVersionNeed {  // a version this object requires of another
    std::string file;     // the providing object's name (its soname)
    std::string version;
    std::uint16_t index = 0;
    bool weak = false;
};

struct ElfSymbol {
    std::string name;
    bool defined = false;         // st_shndx is not SHN_UNDEF
    unsigned char binding = 0;    // STB_*
    unsigned char type = 0;       // STT_*
    bool zero_value = false;      // st_value is 0
    std::uint16_t version = 1;    // versym index (1: global, no version)
    bool hidden_version = false;  // versym's hidden bit
};

struct ElfFacts {
    ElfShape shape = ElfShape::kNotElf;
    ElfProblem problem = ElfProblem::kNone;
    std::uint64_t file_size = 0;
    std::uint64_t need_offset = 0, need_size = 0;  // for kNeedBytes
    std::size_t segment = 0;                       // for kSegmentBeyondFile, kBadSegment
    std::uint64_t segment_end = 0;

    // Identity (shape kElf).
    unsigned char elf_class = 0, byte_order = 0, ident_version = 0;
    unsigned char os_abi = 0, abi_version = 0;
    bool ident_padding_zero = true;
    std::uint16_t type = 0, machine = 0;
    std::uint32_t version = 0;
    std::uint16_t header_size = 0, phent_size = 0;

    // Program headers.
    std::vector<ElfSegment> segments;
    bool has_interp = false;
    bool has_dynamic = false;
    bool has_stack_header = false;
    bool exec_stack = false;  // PT_GNU_STACK asks for it (see StackIsExecutable)
    std::uint64_t tls_size = 0;

    // The dynamic section.
    std::vector<std::string> needed;
    std::string soname;
    bool has_rpath = false, has_runpath = false;
    std::string rpath, runpath;
    std::uint64_t flags = 0, flags_1 = 0;
    bool bind_now = false;  // DT_BIND_NOW, DF_BIND_NOW or DF_1_NOW
    bool pie = false;       // DF_1_PIE: a position-independent executable
    bool static_tls = false;

    // Versions and symbols.
    std::vector<ElfVersionDef> version_defs;
    std::vector<ElfVersionNeed> version_needs;
    bool has_versym = false;     // DT_VERSYM: the symbols carry versions
    bool symbols_known = false;  // a hash table or section header gave the count
    std::vector<ElfSymbol> symbols;  // dynamic symbols from index 1, in order
};

// Inspects the file of file_size bytes of which chunks hold the runs read.
ElfFacts InspectElf(const std::vector<ElfChunk>& chunks, std::uint64_t file_size);
// The same for a whole file in memory.
ElfFacts InspectElfBytes(const unsigned char* data, std::size_t size);

// Whether the stack of a process that loads the object must be
// executable: PT_GNU_STACK asks for it, or (on x86) there is none.
bool StackIsExecutable(const ElfFacts& facts);

// The version name of symbol version index, "" when none: a definition's
// from version_defs (the base entry, the object's own name, is none), a
// reference's from version_needs.
std::string DefinedVersionName(const ElfFacts& facts, std::uint16_t index);
const ElfVersionNeed* NeededVersion(const ElfFacts& facts, std::uint16_t index);

// Names for texts: "AArch64", "x86-64", ...; "machine 1234" for others.
std::string ElfMachineName(std::uint16_t machine);
// "FreeBSD", "GNU", ...; "OS ABI 77" for others.
std::string ElfOsAbiName(unsigned char os_abi);

}  // namespace plakor
