/*
 * Predicts whether dlopen would load a shared object into a given host, without loading it, by
 * repeating the glibc loader's steps on the contents of the files. The constructor builds the list
 * of the host's objects; each check then maps the asked path, adds its dependencies breadth first,
 * and tests versions and then symbols against the combined list. What a check adds to that list is
 * dropped when it ends, while the files read stay known by path and by device and inode. A checker
 * therefore goes on judging a file as it first read it, and a new checker is needed to see a
 * change on disk.
 */
#include "load_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "elf_inspect.h"
#include "ld_cache.h"

namespace plakor {

namespace {

// The first read of a file, and the least of each read after it.
constexpr std::uint64_t kFirstRead = 64 * 1024;
constexpr std::uint64_t kReadAhead = 256 * 1024;
// A file whose facts need more reads or bytes than these is not checked.
constexpr int kMaxReadRounds = 64;
// 268435456 bytes. It also bounds the size of the loader cache file that Cache reads.
constexpr std::uint64_t kMaxReadBytes = 256u << 20;
// Objects of one check at most: a deeper tree is refused.
constexpr std::size_t kMaxObjects = 4096;
// The static TLS glibc keeps for objects loaded after start: 512 bytes
// meant for them, within a reserve of 1520 in all (its default tunables).
constexpr std::uint64_t kOptionalStaticTls = 512;
constexpr std::uint64_t kStaticTlsReserve = 1520;

// One file as read, once per checker.
struct FileRead {
    // Tested first by JudgeCandidate, since facts may be empty or partial when this is set.
    int error = 0;  // errno of the open or a read; 0 when read
    bool directory = false;
    bool regular = true;
    dev_t dev = 0;
    ino_t ino = 0;
    ElfFacts facts;
    // Indices into facts.symbols of the definitions, sorted by name.
    std::vector<std::uint32_t> definitions;
    // Set by Index on first use, so a file's definitions are sorted once however many checks look
    // into it.
    bool indexed = false;
};

// An object of the process: loaded by the host, or by this check.
struct Node {
    // Points into State::reads, where one file has one entry, so equal pointers mean the same
    // file.
    FileRead* file = nullptr;  // null for an object without a file
    // Empty for the host program, which Shown then words as such.
    std::string name;          // as the loader names it
    std::vector<std::string> aliases;  // the names it was asked for
    // The object whose dependency first brought this one in; Search follows these links to inherit
    // RPATHs. Null for the host program and for objects listed from a running process, where the
    // chain ends.
    const Node* loader = nullptr;
    std::string origin;  // what $ORIGIN stands for; "" when unknown
};

// How a candidate file fares with the loader's first tests.
enum class Candidate {
    kUsable,
    kAbsent,   // not there (ENOENT): the search goes on
    kDenied,   // not readable (EACCES): the search goes on
    kSkipped,  // another class or machine: passed over as if absent
    kFatal,    // anything else ends the load
};

struct CandidateResult {
    Candidate kind = Candidate::kAbsent;
    std::string text;  // the skip's or failure's reason
    // The errno behind kAbsent and kDenied, which TryFile passes on to TryDir.
    int error = 0;
};

// "/usr/lib/a.so" gives "/usr/lib", "/a.so" gives "/" and "a.so" gives ".". It works on the text
// alone, so symbolic links are not resolved.
std::string Dirname(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string ClassName(unsigned char elf_class) {
    if (elf_class == ELFCLASS32) return "32-bit";
    if (elf_class == ELFCLASS64) return "64-bit";
    return "ELF class " + std::to_string(elf_class);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The machine field as a loader of the other byte order reads it.
std::uint16_t MachineInHostOrder(const ElfFacts& facts, const LoadTarget& target) {
    // A loader compares the two raw bytes in its own order. Machine 62 (0x003E) in a file of the
    // other order therefore reads as 0x3E00, or 15872, and does not match a target of 62.
    if (facts.byte_order == target.byte_order) return facts.machine;
    return static_cast<std::uint16_t>(__builtin_bswap16(facts.machine));
}

std::string ShapeText(ElfShape shape) {
    switch (shape) {
        case ElfShape::kLinkerScript: return "a linker script, not a shared object";
        case ElfShape::kArchive: return "a static archive, not a shared object";
        default: return "not an ELF file";
    }
}

// The loader's tests of an ELF header, in its order.
CandidateResult JudgeIdentity(const ElfFacts& facts, const LoadTarget& target) {
    // Starts out fatal, so each test below that merely sets a text ends the load; only the last
    // branch makes the file usable. Class and machine come first because a mismatch there lets the
    // search go on, while the later ones stop it.
    CandidateResult r{Candidate::kFatal, "", 0};
    if (facts.elf_class != target.elf_class) {
        r.kind = Candidate::kSkipped;
        r.text = "built as " + ClassName(facts.elf_class) + "; this host is " +
                 ClassName(target.elf_class) + " (the loader says \"wrong ELF class\")";
        return r;
    }
    // Tested before the byte order, so a file of the other order normally ends here as skipped.
    // The fatal byte order text below is reached only when the swapped number happens to equal the
    // target's machine.
    if (MachineInHostOrder(facts, target) != target.machine) {
        r.kind = Candidate::kSkipped;
        r.text = "built for " + ElfMachineName(facts.machine);
        if (facts.byte_order != target.byte_order)
            r.text += facts.byte_order == ELFDATA2MSB ? " (big-endian)" : " (little-endian)";
        r.text += "; this host is " + ElfMachineName(target.machine) +
                  " (the loader says only \"cannot open shared object file\")";
        return r;
    }
    if (facts.byte_order != target.byte_order)
        r.text = "its byte order is not this host's";
    else if (facts.ident_version != EV_CURRENT)
        r.text = "its ELF identification version is " + std::to_string(facts.ident_version);
    else if (facts.os_abi != ELFOSABI_SYSV && facts.os_abi != ELFOSABI_GNU)
        r.text = "built for " + ElfOsAbiName(facts.os_abi) +
                 "; the loader takes System V and GNU objects only";
    else if ((facts.os_abi == ELFOSABI_SYSV && facts.abi_version != 0) ||
             (facts.os_abi == ELFOSABI_GNU && facts.abi_version >= 4))
        r.text = "ABI version " + std::to_string(facts.abi_version) + " is not this loader's";
    else if (!facts.ident_padding_zero)
        r.text = "its ELF identification has nonzero padding";
    else if (facts.version != EV_CURRENT)
        r.text = "its ELF version is " + std::to_string(facts.version);
    else if (facts.type == ET_REL)
        r.text = "a relocatable object, not a shared object (link it with -shared)";
    else if (facts.type != ET_DYN && facts.type != ET_EXEC)
        r.text = "an ELF file of type " + std::to_string(facts.type) + ", not a shared object";
    else
        r.kind = Candidate::kUsable;
    return r;
}

// The structural problems the inspection stopped at.  Segments are
// program headers counted from 1.
std::string ProblemText(const ElfFacts& facts) {
    switch (facts.problem) {
        case ElfProblem::kTooShort: return "file too short for its ELF header";
        case ElfProblem::kBadClass: return "invalid ELF class";
        case ElfProblem::kBadByteOrder: return "invalid ELF byte order";
        case ElfProblem::kBadHeader: return "its program header size is not its class's";
        case ElfProblem::kHeadersBeyondFile:
            return "truncated: its program headers end past the end of the " +
                   std::to_string(facts.file_size) + "-byte file";
        case ElfProblem::kSegmentBeyondFile:
            return "truncated: segment " + std::to_string(facts.segment + 1) + " ends at byte " +
                   std::to_string(facts.segment_end) + " of a " +
                   std::to_string(facts.file_size) +
                   "-byte file (dlopen would crash the host)";
        case ElfProblem::kBadSegment:
            return "segment " + std::to_string(facts.segment + 1) +
                   " holds more file bytes than memory";
        case ElfProblem::kBadDynamic:
            return "its dynamic section or a table it names lies outside the file "
                   "(dlopen may crash the host)";
        case ElfProblem::kTooLarge: return "its tables are larger than a check reads";
        default: return "";
    }
}

// The tests made before the loader maps the object, in its order.
CandidateResult JudgeCandidate(const FileRead& file, const LoadTarget& target) {
    // The order decides both the message and whether a search goes on: errors of the open or read,
    // then the kind of file, its size, its magic, and last its header. A missing or unreadable
    // file lets the search continue; what fails before the header tests otherwise ends it.
    CandidateResult r{Candidate::kFatal, "", file.error};
    if (file.error == ENOENT) return {Candidate::kAbsent, "", ENOENT};
    if (file.error == EACCES) return {Candidate::kDenied, "cannot be read: permission denied",
                                      EACCES};
    if (file.error != 0) {
        r.text = std::string("cannot be read: ") + std::strerror(file.error);
        return r;
    }
    const ElfFacts& facts = file.facts;
    if (file.directory) {
        r.text = "a directory, not a shared object";
    } else if (!file.regular) {
        r.text = "not a regular file";
    } else if (facts.file_size == 0) {
        r.text = "an empty file";
    } else if (facts.file_size < target.header_size && facts.shape != ElfShape::kElf) {
        r.text = ShapeText(facts.shape) + " (the loader says \"file too short\")";
    } else if (facts.file_size < target.header_size) {
        r.text = "file too short: " + std::to_string(facts.file_size) + " bytes";
    } else if (facts.shape != ElfShape::kElf) {
        r.text = ShapeText(facts.shape) + " (the loader says \"invalid ELF header\")";
    } else if (facts.problem == ElfProblem::kBadClass ||
               facts.problem == ElfProblem::kBadByteOrder) {
        // Reported before JudgeIdentity, which compares class and byte order and needs them to be
        // valid values.
        r.text = ProblemText(facts);
    } else {
        r = JudgeIdentity(facts, target);
        // Structural problems count only once the identity fits. A truncated library for another
        // machine is thus passed over in a search, whereas a truncated one for this machine stops
        // it.
        if (r.kind == Candidate::kUsable && facts.problem != ElfProblem::kNone) {
            r.kind = Candidate::kFatal;
            r.text = ProblemText(facts);
        }
    }
    return r;
}

// What keeps the loader from mapping a usable candidate: "" when nothing.
std::string MappingProblem(const ElfFacts& facts, const LoadTarget& target) {
    // JudgeIdentity lets ET_EXEC through because the host program is judged by the same tests and
    // may well be one. It is refused here, in a function Map applies to new objects but not to the
    // host's own.
    if (facts.type == ET_EXEC)
        return "an executable, not a shared object (the loader says \"cannot dynamically "
               "load executable\")";
    if (facts.pie)
        return "a position-independent executable, not a shared object (the loader says "
               "\"cannot dynamically load position-independent executable\")";
    if (facts.segments.empty()) return "no loadable segments";
    for (const ElfSegment& s : facts.segments) {
        // Address and offset must agree within a page, since mmap takes whole pages. With
        // 4096-byte pages, address 0x2e10 and offset 0x1e10 differ by 0x1000 and pass; offset
        // 0x1e00 would leave 0x10 over and fail.
        if ((s.vaddr - s.offset) % target.page_size != 0)
            return "segment " + std::to_string(s.index + 1) + "'s address and offset are not "
                   "page-aligned";
        // An alignment of 0x1000 passes on a host with 4096-byte pages but fails on one with
        // 65536-byte pages. Zero passes everywhere.
        if (s.align % target.page_size != 0)
            return "segment " + std::to_string(s.index + 1) + "'s alignment is not a page's";
    }
    if (!facts.has_dynamic) return "no dynamic section";
    // Beyond the whole reserve the block can never fit, so the load is refused; sizes that may
    // still fit are left to Warn.
    if (facts.static_tls && facts.tls_size > kStaticTlsReserve)
        return "it takes " + std::to_string(facts.tls_size) + " bytes of static TLS, more "
               "than the " + std::to_string(kStaticTlsReserve) + " the loader keeps for "
               "libraries loaded after start (the loader says \"cannot allocate memory in "
               "static TLS block\")";
    if ((facts.flags_1 & DF_1_NOOPEN) != 0)
        return "marked not to be opened by dlopen (the loader says \"shared object cannot "
               "be dlopen()ed\")";
    return "";
}

// A search directory list, with what the operator sees of it.
struct SearchDirs {
    // The file name is appended directly, so "" means the current directory and any other entry
    // needs its closing slash.
    std::vector<std::string> dirs;  // each "" or ending in '/'
    std::string text;
};

}  // namespace

struct LoadChecker::State {
    SysCalls& sys;
    LoadSettings settings;
    LoadHost host;
    LoadTarget target;
    // When not empty, Load answers every check with it, since nothing can be said about a host
    // that would not start itself.
    std::string host_problem;

    // Several paths may lead to one entry; the map by device and inode below is what brings them
    // together.
    std::map<std::string, FileRead*> reads_by_path;
    std::map<std::pair<dev_t, ino_t>, FileRead*> reads_by_id;
    // A deque, because appending to one does not move its elements: both maps and the nodes keep
    // pointers into it. Open removes an entry only when it is the newest and nothing points at it
    // yet.
    std::deque<FileRead> reads;
    bool cache_read = false;
    LdCache cache;

    // These live as long as the checker. They may point at each other but never at new_nodes,
    // which the next check empties.
    std::deque<Node> host_nodes;
    // Null when the host is unknown or its program could not be judged, so uses of it have to
    // allow for that.
    const Node* main = nullptr;
    // The objects of the process as the check goes: the host's, then new ones.
    std::vector<const Node*> loaded;
    // The objects of the current check alone. A deque for the same reason as reads: loaded and
    // Node::loader hold addresses of its elements.
    std::deque<Node> new_nodes;
    std::vector<std::string> warnings;

    State(SysCalls& s, LoadSettings st, LoadHost h, LoadTarget t)
        : sys(s), settings(std::move(st)), host(std::move(h)), target(std::move(t)) {}

    std::string Absolute(const std::string& path) const {
        // Joins text without resolving "..", "." or links: with cwd "/srv", "lib/a.so" becomes
        // "/srv/lib/a.so". Two spellings of one path get separate keys in reads_by_path and meet
        // again in Open.
        if (!path.empty() && path[0] == '/') return path;
        std::string base = settings.cwd.empty() ? "." : settings.cwd;
        return base + "/" + path;
    }

    // ---- Reading files ----

    ElfFacts ReadFacts(int fd, std::uint64_t size, int* error) {
        // The chunks point into these buffers, so the buffers stay until the last inspection is
        // done.
        std::deque<std::vector<unsigned char>> buffers;
        std::vector<ElfChunk> chunks;
        std::uint64_t total = 0;
        auto add = [&](std::uint64_t offset, std::uint64_t want) {
            // Widens a small request to spare further rounds, without passing the end of the file.
            // In a file of 1000000 bytes, a need of 100 bytes at 900000 becomes a read of 100000,
            // while at offset 0 it becomes 262144. The offset must not lie past size, as the
            // subtraction is unsigned.
            want = std::max(want, std::min(kReadAhead, size - offset));
            buffers.emplace_back(static_cast<std::size_t>(want));
            total += want;
            if (!ReadFullyAt(sys, fd, buffers.back().data(), buffers.back().size(),
                             static_cast<std::size_t>(offset))) {
                *error = errno != 0 ? errno : EIO;
                return false;
            }
            chunks.push_back(ElfChunk{offset, buffers.back().data(), buffers.back().size()});
            return true;
        };
        ElfFacts facts;
        // Cleared so that add can tell a failed read from one that met an early end of file: if
        // errno is still 0 afterwards, EIO is reported.
        errno = 0;
        if (!add(0, std::min(size, kFirstRead))) return facts;
        facts = InspectElf(chunks, size);
        // InspectElf either finishes or names the range it lacks. Each round reads that range and
        // inspects again from the start with every chunk so far. The limits are tested before a
        // read, so the total can pass kMaxReadBytes by the last one.
        for (int round = 0; facts.problem == ElfProblem::kNeedBytes; ++round) {
            if (round >= kMaxReadRounds || total > kMaxReadBytes) {
                facts.problem = ElfProblem::kTooLarge;
                break;
            }
            errno = 0;
            if (!add(facts.need_offset, facts.need_size)) return facts;
            facts = InspectElf(chunks, size);
        }
        return facts;
    }

    // The file at path, read once: later calls for the same path or the
    // same file give the same read.
    FileRead* Read(const std::string& path) {
        // Failures are remembered as well: a path that was missing once stays missing for this
        // checker, and the many probes of a library search open it no second time.
        std::string key = Absolute(path);
        auto known = reads_by_path.find(key);
        if (known != reads_by_path.end()) return known->second;
        FileRead* read = Open(key);
        reads_by_path.emplace(key, read);
        return read;
    }

    FileRead* Open(const std::string& path) {
        reads.emplace_back();
        FileRead* read = &reads.back();
        // Non-blocking, so that a FIFO without a writer cannot hang the check. Its contents are
        // never read, as ReadFacts is called for regular files alone.
        int fd = OpenFile(sys, AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            read->error = errno;
            return read;
        }
        struct stat st;
        if (sys.Fstat(fd, &st) != 0) {
            read->error = errno;
            sys.Close(fd);
            return read;
        }
        // A link such as libfoo.so and the libfoo.so.1 it leads to share one entry. LoadedFile
        // depends on this when it compares pointers to see that an object is already loaded.
        auto id = std::make_pair(st.st_dev, st.st_ino);
        auto same = reads_by_id.find(id);
        if (same != reads_by_id.end()) {
            sys.Close(fd);
            reads.pop_back();
            return same->second;
        }
        read->dev = st.st_dev;
        read->ino = st.st_ino;
        read->directory = S_ISDIR(st.st_mode);
        read->regular = S_ISREG(st.st_mode);
        if (read->regular) {
            // A failed read sets the entry's error, and the entry is still filed under its inode
            // below, so another path to the same file gives the same failure.
            read->facts = ReadFacts(fd, static_cast<std::uint64_t>(st.st_size), &read->error);
        }
        sys.Close(fd);
        reads_by_id.emplace(id, read);
        return read;
    }

    const LdCache& Cache() {
        if (cache_read) return cache;
        // Set before the open, so that a missing or unreadable cache file is tried once and not
        // again for each library.
        cache_read = true;
        int fd = OpenFile(sys, AT_FDCWD, settings.cache_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return cache;
        struct stat st;
        if (sys.Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<std::uint64_t>(st.st_size) <= kMaxReadBytes) {
            // The size is known to be above zero and within kMaxReadBytes here. The bytes are
            // parsed only if they were read in full; otherwise cache stays as constructed.
            std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
            if (ReadFullyAt(sys, fd, bytes.data(), bytes.size(), 0))
                cache = ParseLdCache(bytes.data(), bytes.size());
        }
        sys.Close(fd);
        return cache;
    }

    // ---- Names and paths as the loader expands them ----

    // The length of the name of a dynamic string token at text, ref
    // without its '$'; 0 when text does not start with it.
    static std::size_t TokenLength(const std::string& text, std::size_t at, const char* ref) {
        // With ref "ORIGIN", "ORIGIN/lib" gives 6 and "{ORIGIN}" gives 8, braces included.
        // "ORIGINAL" gives 0, because a letter, digit or underscore after a bare token makes it a
        // different name. The position may equal text.size(), as after a '$' at the end.
        bool curly = at < text.size() && text[at] == '{';
        std::size_t start = at + (curly ? 1 : 0);
        std::size_t n = std::strlen(ref);
        if (text.compare(start, n, ref) != 0) return 0;
        if (curly) return start + n < text.size() && text[start + n] == '}' ? n + 2 : 0;
        if (start + n < text.size()) {
            unsigned char next = static_cast<unsigned char>(text[start + n]);
            if (std::isalnum(next) || next == '_') return 0;
        }
        return n;
    }

    // text with $ORIGIN, $LIB and $PLATFORM replaced for object l; false
    // when a token stands for what is not known.
    bool Expand(const std::string& text, const Node* l, std::string* out) const {
        // For an object whose origin is "/opt/x/bin", "$ORIGIN/../lib" becomes
        // "/opt/x/bin/../lib"; the dots are left for the open to resolve. On false, *out may hold
        // the part expanded so far and must not be used.
        out->clear();
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '$') {
                out->push_back(text[i]);
                continue;
            }
            std::size_t n;
            if ((n = TokenLength(text, i + 1, "ORIGIN")) != 0) {
                // An unknown origin makes the whole text unusable. Decompose then drops that one
                // directory, while Map ends the load.
                if (l == nullptr || l->origin.empty()) return false;
                *out += l->origin;
            } else if ((n = TokenLength(text, i + 1, "PLATFORM")) != 0) {
                if (settings.platform.empty()) return false;
                *out += settings.platform;
            } else if ((n = TokenLength(text, i + 1, "LIB")) != 0) {
                *out += target.lib;
            } else {
                // A '$' that starts no known token is ordinary text and stays in the name.
                out->push_back('$');
                continue;
            }
            // This leaves i on the token's last character, and the loop's own increment steps past
            // it.
            i += n;
        }
        return true;
    }

    // A path list (RPATH, RUNPATH, LD_LIBRARY_PATH) as the loader splits it.
    SearchDirs Decompose(const std::string& list, const char* separators, const Node* l,
                         const std::string& label) const {
        // The list "/opt/a//:/opt/a:" yields the directories "/opt/a/" and "". Trailing slashes
        // are reduced to one, the repeated entry is dropped, and the empty element after the last
        // colon stands for the current directory.
        SearchDirs result;
        std::string shown;
        std::size_t start = 0;
        for (;;) {
            std::size_t end = list.find_first_of(separators, start);
            std::string element = list.substr(start, end == std::string::npos ? end : end - start);
            std::string dir;
            bool keep = true;
            if (!element.empty()) {
                // An element that cannot be expanded, or expands to nothing, is left out. It must
                // not turn into "", which would add the current directory to the search.
                keep = Expand(element, l, &dir) && !dir.empty();
                while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
                // The trimming above stops at one character, so "/" stays "/" and gets no second
                // slash. An element that is kept is not empty, which back() requires.
                if (keep && dir.back() != '/') dir.push_back('/');
            }
            if (keep && std::find(result.dirs.begin(), result.dirs.end(), dir) ==
                            result.dirs.end()) {
                result.dirs.push_back(dir);
                if (!shown.empty()) shown += ":";
                shown += dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        result.text = label + " " + list;
        // The expanded form is shown next to the raw list only when the two differ, as after a
        // token was replaced or an entry dropped.
        if (shown != list) result.text += " (" + (shown.empty() ? "nothing" : shown) + ")";
        return result;
    }

    // ---- The search ----

    static bool Matches(const Node& node, const std::string& name) {
        // An object answers to its path, to the names it was asked for and to its soname. A need
        // for "libz.so.1" is thus met by an already loaded object of that soname from whatever
        // directory, without a search.
        if (node.name == name) return true;
        for (const std::string& alias : node.aliases)
            if (alias == name) return true;
        return node.file != nullptr && node.file->error == 0 && !node.file->facts.soname.empty() &&
               node.file->facts.soname == name;
    }

    const Node* LoadedByName(const std::string& name) const {
        for (const Node* node : loaded)
            if (Matches(*node, name)) return node;
        return nullptr;
    }

    // An object without a file never matches, since callers pass an entry of reads and not null.
    const Node* LoadedFile(const FileRead* file) const {
        for (const Node* node : loaded)
            if (node->file == file) return node;
        return nullptr;
    }

    // What became of a load: a node, or why there is none.
    struct Found {
        // Map fills this in for a new object as well as for one already loaded. Search leaves it
        // null and sets file and path instead.
        const Node* node = nullptr;
        FileRead* file = nullptr;
        std::string path;   // the path the file was found at
        std::string error;  // when neither node nor file
        std::vector<std::string> searched;
        std::vector<std::string> skipped;
        // Tells the two failures apart: when true, error holds the reason; when false, nothing was
        // found and the text is built from searched and skipped.
        bool fatal = false;
    };

    // Tries dir + name in each hardware subdirectory, then in dir itself.
    // True when the search ends here (found, or a failure that stops it).
    bool TryDir(const std::string& dir, const std::string& name, Found* found) {
        // The parts are joined as they are, so each subdirectory must bring its own closing slash.
        // The empty one added last is the directory itself, which is thereby tried after the
        // hardware variants.
        std::vector<std::string> subdirs = settings.hwcap_subdirs;
        subdirs.push_back("");
        int last_error = ENOENT;
        for (const std::string& sub : subdirs) {
            std::string path = dir + sub + name;
            if (TryFile(path, found, &last_error)) return true;
        }
        if (last_error == ENOENT || last_error == EACCES) return false;
        found->fatal = true;
        found->error = std::string("cannot open ") + dir + name + ": " + std::strerror(last_error);
        return true;
    }

    // True also for a fatal file: a damaged library in an early directory ends the search even if
    // a good one lies in a later directory. That is why the order of directories matters to the
    // verdict.
    bool TryFile(const std::string& path, Found* found, int* last_error) {
        FileRead* file = Read(path);
        CandidateResult r = JudgeCandidate(*file, target);
        switch (r.kind) {
            case Candidate::kUsable:
                found->file = file;
                found->path = path;
                return true;
            case Candidate::kAbsent:
            case Candidate::kDenied:
                *last_error = r.error;
                return false;
            case Candidate::kSkipped:
                *last_error = ENOENT;
                // Only the text up to the first semicolon is quoted. JudgeIdentity puts what
                // differs in the file before it and what this host is after it, which would
                // otherwise be repeated for each file.
                found->skipped.push_back(path + " (" + r.text.substr(0, r.text.find(';')) + ")");
                return false;
            case Candidate::kFatal:
            default:
                found->fatal = true;
                found->error = path + ": " + r.text;
                return true;
        }
    }

    bool TryList(const SearchDirs& list, const std::string& name, Found* found) {
        // Noted before trying, so that a failed search can name every list it went through,
        // including one whose directories were all dropped.
        found->searched.push_back(list.text);
        for (const std::string& dir : list.dirs)
            if (TryDir(dir, name, found)) return true;
        return false;
    }

    static bool NoDefaultLib(const Node* l) {
        return l != nullptr && l->file != nullptr && (l->file->facts.flags_1 & DF_1_NODEFLIB);
    }

    bool StartsWithDefaultDir(const std::string& path) const {
        // Compared with the slash added, so that "/lib64/a.so" is not taken to lie in "/lib".
        for (const std::string& dir : target.default_dirs)
            if (path.compare(0, dir.size() + 1, dir + "/") == 0) return true;
        return false;
    }

    // The search for a name without a slash, as the loader makes it.
    void Search(const Node* loader, const std::string& name, Found* found) {
        // A RUNPATH in the loading object switches off every RPATH, its own and the inherited
        // ones. It is itself searched later, after LD_LIBRARY_PATH, and serves only the direct
        // needs of the object that has it.
        bool loader_runpath = loader != nullptr && loader->file != nullptr &&
                              loader->file->facts.has_runpath;
        if (!loader_runpath) {
            bool did_main = false;
            // An RPATH passes down the chain: if the host loaded A and A loaded B, a need of B is
            // sought in the RPATHs of B, then A, then the host. Each list is expanded with the
            // $ORIGIN of the object it belongs to.
            for (const Node* l = loader; l != nullptr; l = l->loader) {
                if (!HasRpath(l)) continue;
                std::string label = l == loader ? "RPATH" : "RPATH of " + Shown(*l);
                if (TryList(Decompose(l->file->facts.rpath, ":", l, label), name, found)) return;
                did_main = did_main || l == main;
            }
            // The host program's RPATH counts even if the chain did not reach it, as for an object
            // taken from a running process, whose loader is not recorded. did_main keeps it from
            // being searched twice.
            if (!did_main && main != nullptr && HasRpath(main) &&
                TryList(Decompose(main->file->facts.rpath, ":", main, "RPATH of the host"),
                        name, found))
                return;
        }
        // Unlike the other lists, this one may also be split at semicolons. Its $ORIGIN is the
        // host program's, so with an unknown host the entries that use it drop out.
        if (settings.has_library_path &&
            TryList(Decompose(settings.library_path, ":;", main, "LD_LIBRARY_PATH"), name, found))
            return;
        if (loader_runpath &&
            TryList(Decompose(loader->file->facts.runpath, ":", loader, "RUNPATH"), name, found))
            return;
        if (SearchCache(loader, name, found)) return;
        const Node* l = loader != nullptr ? loader : main;
        if (NoDefaultLib(l)) {
            // Still entered in searched, so that the message explains why the usual directories
            // were not tried.
            found->searched.push_back("no default directories (" + Shown(*l) + " has NODEFLIB)");
            return;
        }
        SearchDirs defaults;
        for (const std::string& dir : target.default_dirs) {
            defaults.dirs.push_back(dir + "/");
            defaults.text += (defaults.text.empty() ? "" : ", ") + dir;
        }
        TryList(defaults, name, found);
    }

    static bool HasRpath(const Node* l) {
        // An object with both tags counts as having no RPATH, because its RUNPATH takes
        // precedence.
        return l->file != nullptr && l->file->error == 0 && l->file->facts.has_rpath &&
               !l->file->facts.has_runpath;
    }

    bool SearchCache(const Node* loader, const std::string& name, Found* found) {
        found->searched.push_back(settings.cache_path);
        std::string cached = LdCacheLookup(Cache(), name, target.cache_flags);
        if (cached.empty()) return false;
        const Node* l = loader != nullptr ? loader : main;
        // An object marked NODEFLIB must not reach the default directories by way of the cache
        // either, so such an entry is treated as no entry.
        if (NoDefaultLib(l) && StartsWithDefaultDir(cached)) return false;
        int last_error = ENOENT;
        // An entry whose file has since gone makes this false, and the search continues in the
        // default directories.
        return TryFile(cached, found, &last_error);
    }

    static std::string Shown(const Node& node) {
        return node.name.empty() ? std::string("the host program") : node.name;
    }

    // ---- Loading ----

    // The object name as loader would load it: one already there, a new
    // one, or why there is none.
    Found Map(const Node* loader, const std::string& name, bool is_new) {
        Found found;
        // Comes before any look at the disk: a name that a loaded object answers to is satisfied,
        // even if a search would now find a different file.
        if (const Node* node = LoadedByName(name)) {
            found.node = node;
            return found;
        }
        std::string real;
        if (name.find('/') == std::string::npos) {
            Search(loader, name, &found);
            if (found.file == nullptr) return found;
            real = found.path;
        } else {
            // A name with a slash is a path: tokens are expanded, but no directory is searched.
            // Whatever keeps the file from being usable therefore ends the load, including a wrong
            // class or machine that a search would pass over.
            if (!Expand(name, loader, &real)) {
                found.error = "it uses $ORIGIN or $PLATFORM, which stands for what is not "
                              "known here (name the host program)";
                found.fatal = true;
                return found;
            }
            CandidateResult r = JudgeCandidate(*Read(real), target);
            if (r.kind != Candidate::kUsable) {
                found.fatal = true;
                // kAbsent comes without a text, because in a search it needs none; here the reason
                // has to be supplied.
                found.error = r.kind == Candidate::kAbsent
                                  ? std::string("cannot be read: ") + std::strerror(ENOENT)
                                  : r.text;
                return found;
            }
            found.file = Read(real);
            found.path = real;
        }
        // A file reached under a second name is the same object, not another copy, so the existing
        // node is returned and its dependencies are not queued again.
        if (const Node* same = LoadedFile(found.file)) {
            found.node = same;
            return found;
        }
        // Objects of the host are taken as mapped already. For them these tests would be wrong:
        // the host program itself may be an executable.
        std::string problem = is_new ? MappingProblem(found.file->facts, target) : "";
        if (!problem.empty()) {
            found.fatal = true;
            // A searched name does not show where the file was, so the path is put in front; a
            // name with a slash already says it.
            found.error = name.find('/') == std::string::npos ? real + ": " + problem : problem;
            found.file = nullptr;
            return found;
        }
        found.node = AddNode(found.file, real, name, loader, is_new);
        return found;
    }

    const Node* AddNode(FileRead* file, const std::string& real, const std::string& asked,
                        const Node* loader, bool is_new) {
        // Where the node is stored decides how long it lives: until the next check, or as long as
        // the checker.
        std::deque<Node>& nodes = is_new ? new_nodes : host_nodes;
        nodes.emplace_back();
        Node& node = nodes.back();
        node.file = file;
        node.name = real;
        node.aliases.push_back(asked);
        node.loader = loader;
        // The directory of the path as found, made absolute but with links left in, so a library
        // reached through a link has the link's directory as its $ORIGIN.
        node.origin = Dirname(Absolute(real));
        loaded.push_back(&node);
        return &node;
    }

    static std::string NotFoundText(const Found& found) {
        std::string text = "not found in ";
        for (std::size_t i = 0; i < found.searched.size(); ++i)
            text += (i ? ", " : "") + found.searched[i];
        if (!found.skipped.empty()) {
            text += "; passed over";
            for (const std::string& skip : found.skipped) text += " " + skip;
        }
        return text;
    }

    // Loads the dependencies of the objects from first on, breadth first;
    // "" or why one is not found.
    std::string LoadDependencies(std::size_t first, bool is_new) {
        // loaded doubles as the queue: Map appends to it while the loop runs, and the size is read
        // anew each time. If A needs B and C, and B needs D, the order becomes A, B, C, D. Cyclic
        // needs end by themselves, as an object already there is not added again.
        for (std::size_t i = first; i < loaded.size(); ++i) {
            // The pointer is copied out because Map may make the vector reallocate; the node
            // itself does not move.
            const Node* node = loaded[i];
            if (node->file == nullptr) continue;
            for (const std::string& needed : node->file->facts.needed) {
                // The host's objects count towards the limit too.
                if (loaded.size() >= kMaxObjects) return "more than " +
                    std::to_string(kMaxObjects) + " objects to load";
                Found found = Map(node, needed, is_new);
                if (found.node != nullptr) continue;
                std::string by = i == first ? "" : " (needed by " + Shown(*node) + ")";
                if (found.fatal) return "needs " + needed + by + ": " + found.error;
                return "needs " + needed + by + ": " + NotFoundText(found);
            }
        }
        return "";
    }

    // ---- The host ----

    void StartHost() {
        // With no program named, only the dynamic loader is assumed to be there. Symbols that
        // nothing defines are then gathered by MissingSymbol instead of failing the check.
        if (host.kind == LoadHost::Kind::kUnknown) {
            if (!target.interpreter.empty()) AddLoadedObject(target.interpreter);
            return;
        }
        FileRead* file = Read(host.program);
        CandidateResult r = JudgeCandidate(*file, target);
        const bool running = host.kind == LoadHost::Kind::kProcess;
        // A program yet to be started has to pass the loader's tests itself; if it does not, no
        // check on it can mean anything.
        if (r.kind != Candidate::kUsable && !running) {
            host_problem = host.program + ": " + (r.text.empty() ? "not found" : r.text);
            return;
        }
        // A running program that cannot be read is there all the same.
        if (r.kind != Candidate::kUsable) file = nullptr;
        // The first node, which LoadDependencies(0, false) below relies on to start from the
        // program. Its name stays empty, which marks it as the host program in messages.
        host_nodes.emplace_back();
        Node& node = host_nodes.back();
        node.file = file;
        node.origin = host.program_origin;
        main = &node;
        loaded.push_back(main);
        if (host.kind == LoadHost::Kind::kProcess) {
            // A running process already has its dependencies, so they are taken as listed and not
            // searched for.
            for (const std::string& name : host.loaded) AddLoadedObject(name);
            return;
        }
        // For a program not running, its start is played through with the same search; a failure
        // becomes the host's problem, not that of the library to be checked.
        std::string problem = LoadDependencies(0, false);
        if (!problem.empty()) host_problem = host.program + " would not start: " + problem;
    }

    void AddLoadedObject(const std::string& name) {
        // A name without a slash, such as linux-vdso.so.1, has no file to read. It is still added,
        // so that a need for that name is met.
        FileRead* file = name.find('/') != std::string::npos ? Read(name) : nullptr;
        // An object that cannot be read or judged keeps its node but loses its file: it still
        // answers to its name, while its soname, versions and symbols stay unknown.
        if (file != nullptr && JudgeCandidate(*file, target).kind != Candidate::kUsable)
            file = nullptr;
        if (file != nullptr && LoadedFile(file) != nullptr) return;
        host_nodes.emplace_back();
        Node& node = host_nodes.back();
        node.file = file;
        node.name = name;
        node.origin = Dirname(Absolute(name));
        loaded.push_back(&node);
    }

    // ---- Versions and symbols ----

    const Node* Provider(const std::string& file) const { return LoadedByName(file); }

    // "" or the first version a new object needs that its provider lacks.
    std::string MissingVersion(const Node& node) const {
        for (const ElfVersionNeed& need : node.file->facts.version_needs) {
            const Node* provider = Provider(need.file);
            // Without a readable provider there is nothing to compare with, so the need is passed
            // over rather than reported.
            if (provider == nullptr || provider->file == nullptr) continue;
            const ElfFacts& facts = provider->file->facts;
            // A provider that defines no versions at all is accepted, and a weak need may go
            // unmet; neither stops a load.
            if (facts.version_defs.empty() || need.weak) continue;
            bool defined = false;
            // The base definition carries the name of the object itself, not of a version, so it
            // cannot satisfy a need.
            for (const ElfVersionDef& def : facts.version_defs)
                if (!def.base && def.name == need.version) defined = true;
            if (!defined)
                return "version '" + need.version + "' not found (required by " +
                       Shown(node) + ")";
        }
        return "";
    }

    static void Index(FileRead* file) {
        if (file->indexed) return;
        // Sorting indices leaves facts.symbols in table order. The indices stay right as long as
        // that vector is not changed after this point.
        file->indexed = true;
        const std::vector<ElfSymbol>& symbols = file->facts.symbols;
        for (std::uint32_t i = 0; i < symbols.size(); ++i)
            if (symbols[i].defined) file->definitions.push_back(i);
        std::sort(file->definitions.begin(), file->definitions.end(),
                  [&symbols](std::uint32_t a, std::uint32_t b) {
                      return symbols[a].name < symbols[b].name;
                  });
    }

    static bool UsableDefinition(const ElfSymbol& s) {
        bool binding = s.binding == STB_GLOBAL || s.binding == STB_WEAK ||
                       s.binding == STB_GNU_UNIQUE;
        bool type = s.type == STT_NOTYPE || s.type == STT_OBJECT || s.type == STT_FUNC ||
                    s.type == STT_COMMON || s.type == STT_TLS || s.type == STT_GNU_IFUNC;
        // A value of zero normally means there is nothing to bind to. For a TLS symbol it is an
        // offset into the block, and zero is simply the first variable.
        return binding && type && (!s.zero_value || s.type == STT_TLS);
    }

    // Whether object file defines name as a reference of version (""
    // for none; hidden as the reference's bit) may bind to it.
    static bool Defines(FileRead* file, const std::string& name, const std::string& version,
                        bool hidden) {
        Index(file);
        const std::vector<ElfSymbol>& symbols = file->facts.symbols;
        // Finds the first of possibly several definitions of one name, such as memcpy under two
        // versions. The loop goes through all of them, because the first may be unusable or of the
        // wrong version while a later one fits.
        auto first = std::lower_bound(
            file->definitions.begin(), file->definitions.end(), name,
            [&symbols](std::uint32_t i, const std::string& n) { return symbols[i].name < n; });
        for (auto it = first; it != file->definitions.end() && symbols[*it].name == name; ++it) {
            const ElfSymbol& def = symbols[*it];
            if (!UsableDefinition(def)) continue;
            // Without a version table every definition is open to every reference, versioned or
            // not.
            if (!file->facts.has_versym) return true;
            std::string def_version = DefinedVersionName(file->facts, def.version);
            if (!version.empty()) {
                // Indices 0 and 1 are reserved for local and global symbols and name no version.
                // Such a definition serves a versioned reference only if neither side has its
                // hidden bit set.
                bool unnamed = def.version < 2 || def_version.empty();
                if (def_version == version || (!hidden && unnamed && !def.hidden_version))
                    return true;
            } else if (def.version < 3 || !def.hidden_version) {
                // A reference without a version takes a definition at index 2, the first that
                // names a version, even if hidden, and above that only one that is not hidden. A
                // symbol hidden at index 3 alone is therefore not found.
                return true;
            }
        }
        return false;
    }

    bool DefinedAnywhere(const std::string& name, const std::string& version, bool hidden) const {
        // Looks through the host's objects and the new ones alike. Which of them would win does
        // not matter here, only that one does.
        for (const Node* node : loaded)
            if (node->file != nullptr && node->file->error == 0 &&
                Defines(node->file, name, version, hidden))
                return true;
        return false;
    }

    // "" or the first undefined symbol of node nothing defines; symbols
    // left for an unknown host go to *host_symbols.
    std::string MissingSymbol(const Node& node, std::vector<std::string>* host_symbols) const {
        const ElfFacts& facts = node.file->facts;
        for (const ElfSymbol& ref : facts.symbols) {
            // A weak reference may stay unresolved, in which case the loader gives it the value
            // zero, so it cannot make the load fail.
            if (ref.defined || ref.binding == STB_WEAK || ref.name.empty()) continue;
            std::string version;
            // Indices 0 and 1 carry no version. If no need is recorded for a higher index, the
            // reference is looked up as unversioned.
            if (ref.version >= 2)
                if (const ElfVersionNeed* need = NeededVersion(facts, ref.version))
                    version = need->version;
            if (DefinedAnywhere(ref.name, version, ref.hidden_version)) continue;
            std::string shown = ref.name + (version.empty() ? "" : "@" + version);
            // The host may supply the symbol, so it is listed as name@version, once even if
            // several objects want it, and the search goes on for the rest.
            if (host.kind == LoadHost::Kind::kUnknown) {
                if (std::find(host_symbols->begin(), host_symbols->end(), shown) ==
                    host_symbols->end())
                    host_symbols->push_back(shown);
                continue;
            }
            return "undefined symbol: " + ref.name +
                   (version.empty() ? "" : ", version " + version) + " (required by " +
                   Shown(node) + ")";
        }
        return "";
    }

    void Warn(const Node& node, bool top) {
        const ElfFacts& facts = node.file->facts;
        std::string who = top ? std::string("it") : Shown(node);
        if (StackIsExecutable(facts))
            warnings.push_back(who + " asks for an executable stack, which glibc 2.41 and "
                                     "later refuse to give a library loaded by dlopen");
        // Covers sizes from 513 to 1520 bytes: 1000 gives this warning, 400 gives none, and 1600
        // was already refused by MappingProblem.
        if (facts.static_tls && facts.tls_size > kOptionalStaticTls &&
            facts.tls_size <= kStaticTlsReserve)
            warnings.push_back(who + " takes " + std::to_string(facts.tls_size) +
                               " bytes of static TLS; the loader keeps about " +
                               std::to_string(kOptionalStaticTls) +
                               " for libraries loaded later, and refuses it when they are "
                               "used up (\"cannot allocate memory in static TLS block\")");
    }

    // ---- One check ----

    LoadVerdict Check(const std::string& path) {
        LoadVerdict verdict;
        // Marks where the host's objects end; everything from this index on belongs to this check.
        std::size_t host_count = loaded.size();
        // Nothing in loaded points into new_nodes at this time, because the previous check cut the
        // list back before it returned.
        new_nodes.clear();
        warnings.clear();
        if (path.find('/') == std::string::npos)
            warnings.push_back("the path has no slash: dlopen searches the library path for " +
                               Quoted(path) + ", not the current directory");
        std::string reason = Load(path, host_count, &verdict);
        // Done whether or not the load succeeded, so that no object of this check can satisfy a
        // later one. The reason is a string of its own and outlives the nodes.
        loaded.resize(host_count);
        verdict.warnings = warnings;
        if (!reason.empty()) {
            verdict.outcome = LoadOutcome::kWillNotOpen;
            verdict.reason = reason;
        } else if (!verdict.host_symbols.empty()) {
            // Reached only without a reason to fail, and host_symbols is filled only for an
            // unknown host. With neither, the outcome remains the one LoadVerdict starts with.
            verdict.outcome = LoadOutcome::kOpensIfHostProvides;
        }
        return verdict;
    }

    std::string Load(const std::string& path, std::size_t host_count, LoadVerdict* verdict) {
        if (!host_problem.empty()) return "the host cannot be judged: " + host_problem;
        // The host program acts as the loading object, so its RPATH or RUNPATH takes part when the
        // path has no slash.
        Found found = Map(main, path, true);
        if (found.node == nullptr) return found.fatal ? found.error : NotFoundText(found);
        if (loaded.size() == host_count) return "";  // already loaded in the host
        // The whole tree has to be in place before the tests below, as a version or symbol may
        // come from an object loaded last.
        std::string problem = LoadDependencies(host_count, true);
        if (!problem.empty()) return problem;
        // Versions are tested for all new objects before symbols for any, so a missing version is
        // reported ahead of the undefined symbols it tends to bring with it.
        for (std::size_t i = host_count; i < loaded.size(); ++i) {
            Warn(*loaded[i], i == host_count);
            std::string missing = MissingVersion(*loaded[i]);
            if (!missing.empty()) return missing;
        }
        for (std::size_t i = host_count; i < loaded.size(); ++i) {
            std::string missing = MissingSymbol(*loaded[i], &verdict->host_symbols);
            if (!missing.empty()) return missing;
        }
        return "";
    }
};

// Describes the machine this code was built for, so a check speaks for processes of the same
// architecture and word size. A 32-bit build on a 64-bit system judges as a 32-bit loader would.
LoadTarget HostLoadTarget() {
    LoadTarget target;
#if defined(__x86_64__) && defined(__LP64__)
    target.machine = EM_X86_64;
    const std::string triplet = "x86_64-linux-gnu";
    target.interpreter = "/lib64/ld-linux-x86-64.so.2";
#elif defined(__aarch64__)
    target.machine = EM_AARCH64;
    const std::string triplet = "aarch64-linux-gnu";
    target.interpreter = "/lib/ld-linux-aarch64.so.1";
#elif defined(__i386__)
    target.machine = EM_386;
    const std::string triplet = "i386-linux-gnu";
    target.interpreter = "/lib/ld-linux.so.2";
#elif defined(__riscv) && __riscv_xlen == 64
    target.machine = EM_RISCV;
    const std::string triplet = "riscv64-linux-gnu";
    target.interpreter = "/lib/ld-linux-riscv64-lp64d.so.1";
#else
#error "the load check does not know this machine"
#endif
    target.elf_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    target.header_size = sizeof(void*) == 8 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    target.byte_order = ELFDATA2MSB;
#else
    target.byte_order = ELFDATA2LSB;
#endif
    target.cache_flags = HostLdCacheFlags();
    // Tried in this order, the directories of the architecture first. They are written without a
    // closing slash, which Search and StartsWithDefaultDir add.
    target.default_dirs = {"/lib/" + triplet, "/usr/lib/" + triplet, "/lib", "/usr/lib"};
    // What $LIB stands for: on x86-64, "/opt/$LIB" becomes "/opt/lib/x86_64-linux-gnu".
    target.lib = "lib/" + triplet;
    long page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure. The fallback also keeps the value from being zero, which
    // MappingProblem divides by.
    target.page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    return target;
}

LoadChecker::LoadChecker(SysCalls& sys, LoadSettings settings, LoadHost host, LoadTarget target)
    : state_(new State(sys, std::move(settings), std::move(host), std::move(target))) {
    // Reads the host's files right here, so constructing a checker can take time. A host that
    // cannot be judged throws nothing; it shows in HostProblem and in each verdict.
    state_->StartHost();
}

// Defined here, where State is a complete type, so that what state_ holds can be destroyed.
LoadChecker::~LoadChecker() = default;

// Empty when the host can be judged. Settled by the constructor and not changed by checks.
const std::string& LoadChecker::HostProblem() const { return state_->host_problem; }

LoadVerdict LoadChecker::Check(const std::string& path) { return state_->Check(path); }

}  // namespace plakor
