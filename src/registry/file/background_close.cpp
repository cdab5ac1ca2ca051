#include "background_close.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <vector>

namespace plakor {

namespace {

constexpr const char* kClosingThreadName = "plakor-close";

// The descriptors waiting to be closed and the thread closing them.  Never
// destroyed, so that a closing thread still waiting at exit finds them.
// A descriptor to close, with what it must still be when it is closed.
struct QueuedClose {
    int fd;
    dev_t dev;
    ino_t ino;
    int flags;
};

// Whether fd is still the file (dev, ino) opened with flags.
bool StillTheFile(const QueuedClose& file) {
    struct stat st;
    return ::fstat(file.fd, &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino &&
           ::fcntl(file.fd, F_GETFL) == file.flags;
}

struct CloseQueue {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t more = PTHREAD_COND_INITIALIZER;  // queued, or a stop
    std::vector<QueuedClose> queued;
    bool has_thread = false;  // a closing thread runs and is to be joined
    pthread_t thread{};
    // The threads are numbered as they start; those up to stop_through end
    // once nothing is queued.
    std::uintptr_t started = 0;
    std::uintptr_t stop_through = 0;
    // In a child of fork everything is closed at once: a thread started
    // there could find locks held by the threads the fork left behind.
    bool forked = false;
};

// The process's one queue; the first call registers the fork handlers.
CloseQueue& ProcessCloseQueue();

// The child of a fork has no closing thread; the descriptors it inherited
// queued are its own to close.  One the parent's thread had taken and was
// closing as the fork came stays open in the child: it may already be
// closed, and its number given to another file.  (Registered as the
// library loads, so that every child knows it is one.)
void LockForFork() { pthread_mutex_lock(&ProcessCloseQueue().mutex); }
void UnlockInParent() { pthread_mutex_unlock(&ProcessCloseQueue().mutex); }
void RestartInChild() {
    CloseQueue& closes = ProcessCloseQueue();
    for (const QueuedClose& file : closes.queued)
        if (StillTheFile(file)) ::close(file.fd);
    closes.queued.clear();
    closes.has_thread = false;
    closes.forked = true;
    pthread_mutex_unlock(&closes.mutex);
}

CloseQueue& ProcessCloseQueue() {
    static CloseQueue* const closes = [] {
        CloseQueue* made = new CloseQueue;
        pthread_atfork(LockForFork, UnlockInParent, RestartInChild);
        return made;
    }();
    return *closes;
}

[[maybe_unused]] const bool kWatchingForks = (ProcessCloseQueue(), true);

// Takes the descriptors one at a time, so that a fork finds each either
// queued or taken.
void* CloseQueued(void* number) {
    const auto self = reinterpret_cast<std::uintptr_t>(number);
    CloseQueue& closes = ProcessCloseQueue();
    pthread_mutex_lock(&closes.mutex);
    for (;;) {
        while (!closes.queued.empty()) {
            const QueuedClose file = closes.queued.back();
            closes.queued.pop_back();
            pthread_mutex_unlock(&closes.mutex);
            if (StillTheFile(file)) ::close(file.fd);
            pthread_mutex_lock(&closes.mutex);
        }
        if (closes.stop_through >= self) break;
        pthread_cond_wait(&closes.more, &closes.mutex);
    }
    pthread_mutex_unlock(&closes.mutex);
    return nullptr;
}

// Starts the closing thread, with every signal blocked so that the host's
// signals keep going to its own threads.  Called with the mutex held.
bool StartClosing(CloseQueue& closes) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    void* number = reinterpret_cast<void*>(closes.started + 1);
    closes.has_thread = pthread_create(&closes.thread, nullptr, CloseQueued, number) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!closes.has_thread) return false;
    ++closes.started;
    pthread_setname_np(closes.thread, kClosingThreadName);  // for ps, top and debuggers
    return true;
}

}  // namespace

void CloseReleasedFile(int fd, dev_t dev, ino_t ino, int flags) noexcept {
    if (fd < 0) return;
    const QueuedClose file{fd, dev, ino, flags};
    struct stat st;
    // A number the host closed, or uses for a file of its own, is left alone.
    if (::fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino ||
        ::fcntl(fd, F_GETFL) != flags)
        return;
    if (st.st_nlink > 0) {
        ::close(fd);
        return;
    }
    CloseQueue& closes = ProcessCloseQueue();
    pthread_mutex_lock(&closes.mutex);
    bool queued = false;
    if (closes.has_thread || (!closes.forked && StartClosing(closes))) {
        try {
            closes.queued.push_back(file);
            queued = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (queued) pthread_cond_signal(&closes.more);
    pthread_mutex_unlock(&closes.mutex);
    if (!queued) ::close(fd);
}

void FinishBackgroundCloses() noexcept {
    CloseQueue& closes = ProcessCloseQueue();
    pthread_mutex_lock(&closes.mutex);
    if (!closes.has_thread) {
        pthread_mutex_unlock(&closes.mutex);
        return;
    }
    closes.stop_through = closes.started;
    closes.has_thread = false;
    const pthread_t thread = closes.thread;
    pthread_cond_broadcast(&closes.more);
    pthread_mutex_unlock(&closes.mutex);
    pthread_join(thread, nullptr);
}

}  // namespace plakor
