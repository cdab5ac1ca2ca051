#include "shared_page.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <new>

// Only the opening of the page goes through the seam (ShmOpen), where a
// test makes it missing; the rest are calls on the page alone, outside
// the fault tables of the registry's files.
namespace plakor {

namespace {

constexpr std::uint64_t kMagic = 0x706c616b6f725047u;  // "plakorPG"
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kPageBytes = 4096;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the counter is shared between processes");
static_assert(sizeof(SharedPage::Layout) <= kPageBytes, "the layout fits its page");
static_assert(sizeof(SharedPage::Layout::Entry::words) / sizeof(std::uint64_t) == 14,
              "an entry holds a change's words");

// A page is trusted when those who may change the registry, and only
// they, may write it: data/'s owner, and data/'s mode less execute.
bool Trusted(const struct stat& page, const struct stat& data_dir) {
    return S_ISREG(page.st_mode) && page.st_uid == data_dir.st_uid &&
           (page.st_mode & 07777) == (data_dir.st_mode & 0666) &&
           page.st_size == static_cast<off_t>(kPageBytes);
}

// Opens the page, making it when create is set; *made says whether this
// call made it.  -1 when there is none or it cannot be had.
int OpenPage(SysCalls& sys, const char* name, const struct stat& data_dir, bool create,
             bool* made) {
    *made = false;
    int fd = sys.ShmOpen(name, O_RDWR | O_NOFOLLOW, 0);
    if (fd < 0 && errno == ENOENT && create) {
        fd = sys.ShmOpen(name, O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
        *made = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = sys.ShmOpen(name, O_RDWR | O_NOFOLLOW, 0);
    }
    fd = AboveStandardStreams(fd);
    if (fd < 0 || !*made) return fd;
    if (::fchmod(fd, data_dir.st_mode & 0666) != 0 ||
        ::ftruncate(fd, static_cast<off_t>(kPageBytes)) != 0) {
        ::close(fd);
        sys.ShmUnlink(name);
        return -1;
    }
    return fd;
}

}  // namespace

SharedPage::Name SharedPage::NameOf(const struct stat& data_dir) {
    Name name;
    std::snprintf(name.text, sizeof name.text, "/plakor-%" PRIxMAX "-%" PRIxMAX,
                  static_cast<std::uintmax_t>(data_dir.st_dev),
                  static_cast<std::uintmax_t>(data_dir.st_ino));
    return name;
}

std::unique_ptr<SharedPage> SharedPage::Open(SysCalls& sys, const struct stat& data_dir,
                                             bool create) {
    const Name name = NameOf(data_dir);
    bool made = false;
    const int fd = OpenPage(sys, name.text, data_dir, create, &made);
    if (fd < 0) return nullptr;
    struct stat st;
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && Trusted(st, data_dir))
        mapped = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    auto* layout = static_cast<Layout*>(mapped);
    if (made) {
        layout->version = kVersion;
        layout->size = sizeof(Layout);
        layout->sequence.store(0);
        for (Layout::Entry& entry : layout->ring) entry.number.store(0);
        layout->magic.store(kMagic, std::memory_order_release);
    } else if (layout->magic.load(std::memory_order_acquire) != kMagic ||
               layout->version != kVersion || layout->size != sizeof(Layout)) {
        ::munmap(mapped, kPageBytes);  // damaged, not yet made whole, or another build's
        return nullptr;
    }
    SharedPage* page = new (std::nothrow) SharedPage(layout, data_dir.st_dev, data_dir.st_ino);
    if (page == nullptr) {
        ::munmap(mapped, kPageBytes);
        throw std::bad_alloc();
    }
    return std::unique_ptr<SharedPage>(page);
}

SharedPage::~SharedPage() { ::munmap(layout_, kPageBytes); }

bool SharedPage::Valid() const {
    return layout_->magic.load(std::memory_order_relaxed) == kMagic &&
           layout_->version == kVersion && layout_->size == sizeof(Layout);
}

FileKey FileKey::Of(const FileIdentity& file) {
    FileKey key;
    if (file.kind != FileIdentity::Kind::kRegular) return key;
    key.dev = static_cast<std::uint64_t>(file.dev);
    key.ino = static_cast<std::uint64_t>(file.ino);
    key.size = static_cast<std::int64_t>(file.size);
    key.mtime_sec = static_cast<std::int64_t>(file.mtime.tv_sec);
    key.mtime_nsec = static_cast<std::int64_t>(file.mtime.tv_nsec);
    return key;
}

bool FileKey::operator==(const FileKey& other) const {
    return size >= 0 && dev == other.dev && ino == other.ino && size == other.size &&
           mtime_sec == other.mtime_sec && mtime_nsec == other.mtime_nsec;
}

namespace {

void PutKey(const FileKey& key, std::uint64_t* words) {
    words[0] = key.dev;
    words[1] = key.ino;
    words[2] = static_cast<std::uint64_t>(key.size);
    words[3] = static_cast<std::uint64_t>(key.mtime_sec);
    words[4] = static_cast<std::uint64_t>(key.mtime_nsec);
}

FileKey TakeKey(const std::uint64_t* words) {
    FileKey key;
    key.dev = words[0];
    key.ino = words[1];
    key.size = static_cast<std::int64_t>(words[2]);
    key.mtime_sec = static_cast<std::int64_t>(words[3]);
    key.mtime_nsec = static_cast<std::int64_t>(words[4]);
    return key;
}

constexpr std::size_t kWords = 14;

void Encode(const PageChange& change, std::uint64_t* words) {
    PutKey(change.from, words);
    PutKey(change.to, words + 5);
    words[10] = change.spliced ? 1 : 0;
    words[11] = change.splice.first;
    words[12] = change.splice.removed;
    words[13] = change.splice.inserted;
}

PageChange Decode(const std::uint64_t* words) {
    PageChange change;
    change.from = TakeKey(words);
    change.to = TakeKey(words + 5);
    change.spliced = words[10] == 1;
    change.splice.first = static_cast<std::size_t>(words[11]);
    change.splice.removed = static_cast<std::size_t>(words[12]);
    change.splice.inserted = static_cast<std::size_t>(words[13]);
    return change;
}

}  // namespace

std::vector<ToldSplice> SplicesFrom(const std::vector<PageChange>& changes, const FileKey& from) {
    std::vector<ToldSplice> told;
    told.reserve(changes.size());
    std::size_t i = 0;
    while (i < changes.size() && !(changes[i].from == from)) ++i;
    for (; i < changes.size(); ++i) {
        const PageChange& change = changes[i];
        if (!told.empty() && !(change.from == told.back().to)) break;
        if (!change.spliced) break;
        ToldSplice next{change.to, told.empty() ? std::vector<Splice>() : told.back().steps};
        next.steps.push_back(change.splice);
        told.push_back(std::move(next));
    }
    return told;
}

std::uint64_t SharedPage::Sequence() const {
    return layout_->sequence.load(std::memory_order_acquire);
}

void SharedPage::Advance(const PageChange& change) {
    const std::uint64_t number = layout_->sequence.load(std::memory_order_relaxed) + 1;
    Layout::Entry& entry = layout_->ring[number % Layout::kRing];
    std::uint64_t words[kWords];
    Encode(change, words);
    // A sequence lock without fences: each word is stored with release,
    // so a reader that loads one (with acquire) then sees the 0 before it.
    entry.number.store(0, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kWords; ++i)
        entry.words[i].store(words[i], std::memory_order_release);
    entry.number.store(number, std::memory_order_release);
    layout_->sequence.store(number, std::memory_order_release);
}

std::vector<PageChange> SharedPage::RecentChanges() const {
    const std::uint64_t last = Sequence();
    std::vector<PageChange> changes;
    changes.reserve(Layout::kRing);
    const std::uint64_t first = last >= Layout::kRing ? last - Layout::kRing + 1 : 1;
    for (std::uint64_t number = first; number <= last; ++number) {
        const Layout::Entry& entry = layout_->ring[number % Layout::kRing];
        std::uint64_t words[kWords];
        if (entry.number.load(std::memory_order_acquire) != number) continue;
        for (std::size_t i = 0; i < kWords; ++i)
            words[i] = entry.words[i].load(std::memory_order_acquire);
        if (entry.number.load(std::memory_order_relaxed) != number) continue;
        changes.push_back(Decode(words));
    }
    return changes;
}

}  // namespace plakor
