#include "shared_page.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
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

std::uint64_t SharedPage::Sequence() const {
    return layout_->sequence.load(std::memory_order_acquire);
}

void SharedPage::Advance() { layout_->sequence.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace plakor
