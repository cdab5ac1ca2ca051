// A small page that the processes of one registry share, on which every
// committed change moves a counter before its caller is answered: a read
// that finds the counter where its last look at the file left it needs no
// system call.  It is a POSIX shared-memory object named after the device
// and inode of data/, made by the first change (or the first read of a
// process of data/'s owner), and trusted only when its
// owner and mode are data/'s (a page someone who cannot change the
// registry could write is ignored).  It is advisory: the registry file
// stays the truth, and a missing, damaged or foreign page is ignored.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "file_identity.h"
#include "splice.h"
#include "sys_calls.h"

namespace plakor {

// Which file a change replaced and which it made: device, inode, size and
// modification time (not the change time, which a rename moves).
struct FileKey {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = -1;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;

    static FileKey Of(const FileIdentity& file);
    bool operator==(const FileKey& other) const;
};

// A committed change as the page tells it: the file it replaced, the file
// it made, and where their records differ when that is known (spliced).
struct PageChange {
    FileKey from;
    FileKey to;
    bool spliced = false;
    Splice splice;
};

// How a file the page's changes lead to came of the one they start from:
// the splice of each change on the way, in order.
struct ToldSplice {
    FileKey to;
    std::vector<Splice> steps;
};

// The files the changes lead to from the file from, each with the splices
// on the way; it stops at the first change that does not follow or whose
// splice is unknown.
std::vector<ToldSplice> SplicesFrom(const std::vector<PageChange>& changes, const FileKey& from);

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
    // Tells of a change that committed, then moves the counter.  Only the
    // holder of the directory lock calls it.
    void Advance(const PageChange& change);
    // The changes still on the page, oldest first: those the ring holds,
    // read whole (one being written meanwhile is left out).
    std::vector<PageChange> RecentChanges() const;
    // The device and inode of the data directory the page is for.
    struct stat DataDir() const {
        struct stat st {};
        st.st_dev = dev_;
        st.st_ino = ino_;
        return st;
    }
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
    // One change of the ring, written under a sequence lock: its number is
    // 0 while it is written, then the number of the change it tells.
    struct Entry {
        std::atomic<std::uint64_t> number;
        std::atomic<std::uint64_t> words[14];
    };
    static constexpr std::size_t kRing = 32;

    std::atomic<std::uint64_t> magic;  // kMagic once the page is made whole
    std::uint32_t version;
    std::uint32_t size;
    std::atomic<std::uint64_t> sequence;
    Entry ring[kRing];
};

}  // namespace plakor
