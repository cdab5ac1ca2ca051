#include "loader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "plugin_check.h"

namespace plakor {

namespace {

// A byte vector whose resize leaves the new bytes as they are: a read
// buffer that the read fills, with no pass to zero it first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
};
using ReadBuffer = std::vector<unsigned char, UninitializedAllocator<unsigned char>>;

// Reads the open regular file fd, size bytes long, from where it stands,
// or at most its first most bytes.
template <class Bytes>
ReadStatus ReadRegularFile(SysCalls& sys, int fd, std::uint64_t size, Bytes* bytes,
                           ReadFacts* facts, std::size_t most = SIZE_MAX) {
    const std::size_t wanted = std::min<std::size_t>(
        most, size > kMaxImageSize ? kHeaderSize : static_cast<std::size_t>(size));
    bytes->resize(wanted);
    ssize_t n = ReadFully(sys, fd, bytes->data(), bytes->size());
    if (n < 0) {
        facts->error = errno;
        bytes->clear();
        return ReadStatus::kUnreadable;
    }
    // A file that changed size while read is taken as it was read.
    bytes->resize(static_cast<std::size_t>(n));
    facts->size = size > kMaxImageSize || bytes->size() == wanted ? size : bytes->size();
    return ReadStatus::kRead;
}

// Reads the open file fd, from where it stands, as ReadWholeFile does, or
// at most its first most bytes.
template <class Bytes>
ReadStatus ReadOpenFile(SysCalls& sys, int fd, Bytes* bytes, ReadFacts* facts,
                        std::size_t most = SIZE_MAX) {
    struct stat st;
    if (sys.Fstat(fd, &st) != 0) {
        facts->error = errno;
        return ReadStatus::kUnreadable;
    }
    if (!S_ISREG(st.st_mode)) return ReadStatus::kNotRegular;
    return ReadRegularFile(sys, fd, static_cast<std::uint64_t>(st.st_size), bytes, facts, most);
}

// Opens path without blocking on a FIFO or a device, and reads it as
// ReadOpenFile does.
template <class Bytes>
ReadStatus ReadFileAt(SysCalls& sys, PathAt path, Bytes* bytes, ReadFacts* facts,
                      std::size_t most = SIZE_MAX) {
    ReadFacts ignored;
    if (facts == nullptr) facts = &ignored;
    *facts = ReadFacts();
    bytes->clear();
    int fd = OpenFile(sys, path.dir, path.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ReadStatus::kAbsent;
        facts->error = errno;
        return ReadStatus::kUnreadable;
    }
    ReadStatus status = ReadOpenFile(sys, fd, bytes, facts, most);
    int error = errno;
    sys.Close(fd);
    errno = error;
    return status;
}

// Whether the pinned file, now as after, is the file identified as before
// with nothing but its change time changed, and no longer at the path:
// renaming another file over the path unlinks it, which changes its
// ctime, but its contents stay as they were.
bool ReplacedUnchanged(SysCalls& sys, PathAt file, const struct stat& after,
                       const FileIdentity& before) {
    FileIdentity now = IdentityOf(after);
    now.ctime = before.ctime;
    if (!SameFile(now, before)) return false;
    if (after.st_nlink == 0) return true;
    FileIdentity there = StatRegistryFile(sys, file);
    return there.kind != FileIdentity::Kind::kRegular || there.dev != before.dev ||
           there.ino != before.ino;
}

// Sets what the verdicts say of the whole file: every record loads, or
// some were dropped, and whether for damage.
void JudgeWhole(const std::vector<RecordVerdict>& verdicts, LoadedRegistry* loaded) {
    for (RecordVerdict verdict : verdicts) {
        if (verdict == RecordVerdict::kOk) continue;
        loaded->whole = false;
        if (verdict != RecordVerdict::kFileMissing && verdict != RecordVerdict::kDuplicateId &&
            verdict != RecordVerdict::kDuplicatePair)
            loaded->damaged = true;
    }
}

// Sets in loaded what a compared reload found.
void TakeReloaded(ReloadedImage reloaded, LoadedRegistry* loaded) {
    JudgeWhole(reloaded.verdicts, loaded);
    loaded->records = std::move(reloaded.records);
    loaded->marks = std::move(reloaded.marks);
    loaded->compared = true;
    loaded->splice = reloaded.splice;
    loaded->decoded = reloaded.decoded;
    loaded->ids_ascending = reloaded.ids_ascending;
}

// The load a compared reload of a valid image gives.
LoadedRegistry LoadReloaded(ReloadedImage reloaded) {
    LoadedRegistry loaded;
    loaded.status = LoadStatus::kLoaded;
    TakeReloaded(std::move(reloaded), &loaded);
    return loaded;
}

// The records of a valid image judged against a previous load.
void LoadCompared(SysCalls& sys, const unsigned char* records, std::size_t count,
                  const CipherKeys& keys, const PreviousLoad& previous, LoadedRegistry* loaded) {
    TakeReloaded(ReloadImage(sys, records, count, keys, previous), loaded);
}

// What loads of a file read with status into bytes.
LoadedRegistry LoadRead(SysCalls& sys, ReadStatus status, const ReadBuffer& bytes,
                        const ReadFacts& facts, const CipherKeys& keys,
                        const std::vector<TDllInfo>* held, const PreviousLoad* previous,
                        int plugin_dir) {
    LoadedRegistry loaded;
    if (status == ReadStatus::kAbsent) return loaded;
    if (status == ReadStatus::kUnreadable) {
        loaded.status = LoadStatus::kFailed;
        loaded.error = facts.error;
        return loaded;
    }
    loaded.status = LoadStatus::kLoaded;
    if (status == ReadStatus::kNotRegular) {
        loaded.whole = false;
        loaded.damaged = true;
        return loaded;
    }
    if (previous != nullptr && bytes.size() >= kHeaderSize &&
        DecodeHeader(bytes.data(), facts.size, keys).verdict == HeaderVerdict::kOk &&
        bytes.size() == facts.size) {
        LoadCompared(sys, bytes.data() + kHeaderSize, (bytes.size() - kHeaderSize) / kRecordSize,
                     keys, *previous, &loaded);
        return loaded;
    }
    DecodedImage image = DecodeImage(bytes.data(), bytes.size(), facts.size, keys);
    loaded.damaged = image.header.verdict != HeaderVerdict::kOk;
    loaded.whole = !loaded.damaged;
    std::vector<RecordVerdict> verdicts = JudgeRecords(sys, image.records, held, plugin_dir);
    if (!loaded.damaged)
        loaded.marks = MarkImage(bytes.data() + kHeaderSize, verdicts.size(), verdicts);
    JudgeWhole(verdicts, &loaded);
    std::size_t kept = 0;
    for (RecordVerdict verdict : verdicts) kept += verdict == RecordVerdict::kOk;
    loaded.records.reserve(kept);
    for (std::size_t i = 0; i < verdicts.size(); ++i)
        if (verdicts[i] == RecordVerdict::kOk) loaded.records.push_back(image.records[i].info);
    return loaded;
}

// The load of the pinned regular file fd, identified as pinned: a block
// at a time against previous when that can be done, else read whole.
LoadedRegistry LoadOpenFile(SysCalls& sys, int fd, const FileIdentity& pinned,
                            const CipherKeys& keys, const std::vector<TDllInfo>* held,
                            const PreviousLoad* previous, int plugin_dir) {
    const std::uint64_t size = static_cast<std::uint64_t>(pinned.size);
    if (previous != nullptr && previous->told != nullptr)
        for (const ToldSplice& told : *previous->told)
            if (told.to == FileKey::Of(pinned))
                if (std::optional<ReloadedImage> reloaded =
                        ReloadSpliced(sys, fd, size, keys, *previous, told.steps))
                    return LoadReloaded(std::move(*reloaded));
    if (previous != nullptr)
        if (std::optional<ReloadedImage> reloaded =
                ReloadFileInBlocks(sys, fd, size, keys, *previous))
            return LoadReloaded(std::move(*reloaded));
    // The pin stated the file: no second fstat.
    ReadBuffer bytes;
    ReadFacts facts;
    ReadStatus status =
        ReadRegularFile(sys, fd, static_cast<std::uint64_t>(pinned.size), &bytes, &facts);
    return LoadRead(sys, status, bytes, facts, keys, held, previous, plugin_dir);
}

}  // namespace

ReadStatus ReadWholeFile(SysCalls& sys, PathAt path, std::vector<unsigned char>* bytes,
                         ReadFacts* facts) {
    return ReadFileAt(sys, path, bytes, facts);
}

ReadStatus ReadFileStart(SysCalls& sys, PathAt path, std::size_t most,
                         std::vector<unsigned char>* bytes, ReadFacts* facts) {
    return ReadFileAt(sys, path, bytes, facts, most);
}

std::vector<RecordVerdict> JudgeRecords(SysCalls& sys, const std::vector<DecodedRecord>& records,
                                        const std::vector<TDllInfo>* held, int plugin_dir) {
    std::vector<RecordVerdict> verdicts = LoadVerdicts(sys, plugin_dir, records, held);
    MarkDuplicates(records, &verdicts);
    return verdicts;
}

LoadedRegistry LoadRegistry(SysCalls& sys, const CipherKeys& keys,
                            const std::vector<TDllInfo>* held, PathAt file) {
    ReadBuffer bytes;
    ReadFacts facts;
    ReadStatus status = ReadFileAt(sys, file, &bytes, &facts);
    return LoadRead(sys, status, bytes, facts, keys, held, nullptr, file.plugin_dir);
}

LoadedRegistry LoadRegistryAgainst(SysCalls& sys, const CipherKeys& keys,
                                   const PreviousLoad& previous, PathAt file) {
    ReadBuffer bytes;
    ReadFacts facts;
    ReadStatus status = ReadFileAt(sys, file, &bytes, &facts);
    PreviousLoad in_place = previous;
    in_place.plugin_dir = file.plugin_dir;
    return LoadRead(sys, status, bytes, facts, keys, previous.list, &in_place, file.plugin_dir);
}

std::optional<LoadedRegistry> ReloadInBlocks(SysCalls& sys, int fd, const CipherKeys& keys,
                                             const PreviousLoad& previous,
                                             std::size_t block_records) {
    struct stat st;
    if (sys.Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::optional<ReloadedImage> reloaded = ReloadFileInBlocks(
        sys, fd, static_cast<std::uint64_t>(st.st_size), keys, previous, block_records);
    if (!reloaded) return std::nullopt;
    return LoadReloaded(std::move(*reloaded));
}

LoadedRegistry LoadPinnedRegistry(SysCalls& sys, const CipherKeys& keys,
                                  const std::vector<TDllInfo>* held, PathAt file,
                                  const PreviousLoad* previous_given) {
    // The records' plug-in paths are those of the file's registry.
    std::optional<PreviousLoad> in_place;
    if (previous_given != nullptr) {
        in_place = *previous_given;
        in_place->plugin_dir = file.plugin_dir;
    }
    const PreviousLoad* previous = in_place ? &*in_place : nullptr;
    if (previous != nullptr) held = previous->list;
    // The records are read from the pinned file itself, so they are its
    // own whatever replaces the path meanwhile; only a rewrite in place,
    // seen in its size or times, makes the load start again (a file
    // replaced by rename is not one).  After a few tries, the records
    // stand unidentified.
    constexpr int kTries = 4;
    for (int attempt = 1;; ++attempt) {
        FileIdentity before;
        std::shared_ptr<PinnedFile> pin = PinRegistryFile(sys, file, &before);
        if (pin == nullptr) {
            LoadedRegistry loaded = previous != nullptr
                                        ? LoadRegistryAgainst(sys, keys, *previous, file)
                                        : LoadRegistry(sys, keys, held, file);
            // Nothing to hold: what is there now says what was loaded.
            loaded.identity = before;
            if (before.kind == FileIdentity::Kind::kError ||
                (before.kind == FileIdentity::Kind::kAbsent &&
                 loaded.status != LoadStatus::kAbsent))
                loaded.identity.kind = FileIdentity::Kind::kUnknown;
            return loaded;
        }
        LoadedRegistry loaded =
            LoadOpenFile(sys, pin->fd(), before, keys, held, previous, file.plugin_dir);
        struct stat after;
        bool unchanged = sys.Fstat(pin->fd(), &after) == 0 &&
                         (SameFile(IdentityOf(after), before) ||
                          ReplacedUnchanged(sys, file, after, before));
        if (unchanged && loaded.status == LoadStatus::kLoaded) {
            loaded.identity = before;
            loaded.pin = std::move(pin);
            return loaded;
        }
        if (attempt == kTries) {
            loaded.identity = FileIdentity();
            return loaded;
        }
    }
}

}  // namespace plakor
