// The descriptor that wakes a host when the registry may have changed:
// an epoll set of an inotify watch of data/ (and of the directory that
// holds it, for data/ itself made or replaced) and of an eventfd that
// this process's changes signal, so that changes no file shows (without
// data/) wake it too.  Readable means "read again"; it may wake for
// nothing, but not miss a change made after Drain.
#pragma once

#include <memory>
#include <string>

#include "file_identity.h"
#include "sys_calls.h"

namespace plakor {

class ChangeNotice {
public:
    // The notice of the registry under the directory base (a descriptor,
    // or AT_FDCWD), or null with errno set when a descriptor cannot be had
    // (no inotify, no descriptors left).  Nothing is left open then.
    static std::unique_ptr<ChangeNotice> Open(SysCalls& sys, int base);
    ~ChangeNotice();
    ChangeNotice(const ChangeNotice&) = delete;
    ChangeNotice& operator=(const ChangeNotice&) = delete;

    // Close-on-exec; readable while a wake-up is pending.  It is polled,
    // never read.
    int fd() const { return set_; }
    // Takes every pending wake-up, and watches data/ afresh when it was
    // made, moved or removed.  Call before looking at the registry, so
    // that a change after that look wakes the descriptor again.
    // True when a file event was among them: something in data/ moved,
    // which only a look at the file tells (no counter of a change moves
    // for a file put there by hand).
    bool Drain();
    // Takes the wake-ups of this process's publishes alone: those of the
    // look after Drain, which the caller has seen.
    void DrainSignals();
    // Wakes the descriptor for a change of this process.
    void Signal();
    // One of its descriptors was closed or replaced by the host: the notice
    // no longer reads, writes or closes any of them, and wakes nothing.
    bool Lost() const { return lost_; }

private:
    ChangeNotice(SysCalls& sys, int base);
    bool Start();
    // Takes a descriptor just made, moved above the standard streams,
    // into *fd with its identity; false when there is none.
    bool Take(int made, int* fd, DescriptorIdentity* identity);
    // Whether the descriptors about to be read or written are still ours;
    // sets lost_ when one is not.
    bool StillOurs(bool set, bool inotify, bool signal);
    // False when data/ is there but cannot be watched (the watch quota
    // used up): a notice that could not see every change.
    bool WatchDataDir();
    // Reads the inotify events; true when data/ must be watched afresh.
    // *any is set when there was one.
    bool ReadEvents(bool* any);
    void ReadSignals();

    SysCalls& sys_;
    // The paths watched: inotify takes names, so a descriptor of the base
    // directory is reached through /proc/self/fd.
    std::string base_path_;
    std::string data_path_;
    int set_ = -1;
    int inotify_ = -1;
    int signal_ = -1;
    DescriptorIdentity set_identity_;
    DescriptorIdentity inotify_identity_;
    DescriptorIdentity signal_identity_;
    bool lost_ = false;
    int parent_watch_ = -1;
    int data_watch_ = -1;
};

}  // namespace plakor
