// A small page that the processes of one registry share, on which every
// committed change moves a counter before its caller is answered: a read
// that finds the counter where its last look at the file left it needs no
// system call.  It is a POSIX shared-memory object named after the device
// and inode of data/, made by the first change, and trusted only when its
// owner and mode are data/'s (a page someone who cannot change the
// registry could write is ignored).  It is advisory: the registry file
// stays the truth, and a missing, damaged or foreign page is ignored.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "sys_calls.h"

namespace plakor {

class SharedPage {
public:
    // The page of the data directory whose stat is data_dir, made when
    // create is set and none is there; null when it cannot be had or is
    // not to be trusted.  Throws std::bad_alloc when memory runs out.
    static std::unique_ptr<SharedPage> Open(SysCalls& sys, const struct stat& data_dir,
                                            bool create);
    ~SharedPage();
    SharedPage(const SharedPage&) = delete;
    SharedPage& operator=(const SharedPage&) = delete;

    // The number of changes committed on the page.
    std::uint64_t Sequence() const;
    // Whether the page still holds what this build made of it (a page
    // damaged since, or taken over by another build, is no longer used).
    bool Valid() const;
    // Moves the counter for a change that committed.
    void Advance();
    // Whether this is the page of the data directory whose stat is data_dir.
    bool Of(const struct stat& data_dir) const {
        return data_dir.st_dev == dev_ && data_dir.st_ino == ino_;
    }

    // The page's name for a data directory.
    struct Name {
        char text[48];
    };
    static Name NameOf(const struct stat& data_dir);

    struct Layout;

private:
    SharedPage(Layout* layout, dev_t dev, ino_t ino) : layout_(layout), dev_(dev), ino_(ino) {}

    Layout* layout_;
    dev_t dev_;
    ino_t ino_;
};

// What the page holds, in the order it holds it.  A page whose magic,
// version or size differ (damaged, or made by another build) is ignored.
struct SharedPage::Layout {
    std::atomic<std::uint64_t> magic;  // kMagic once the page is made whole
    std::uint32_t version;
    std::uint32_t size;
    std::atomic<std::uint64_t> sequence;
};

}  // namespace plakor
