#include "registry/background_close.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

namespace plakor {

namespace {

constexpr time_t kIdleSeconds = 1;

// The descriptors waiting to be closed and the thread closing them.  Never
// destroyed, so that a closing thread still waiting at exit finds them.
struct Closes {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t more = PTHREAD_COND_INITIALIZER;   // queued, or stop
    pthread_cond_t ended = PTHREAD_COND_INITIALIZER;  // running went false
    std::vector<int> queued;
    bool running = false;     // the thread has not yet ended its loop
    bool has_thread = false;  // thread is still to be joined
    bool stop = false;
    pthread_t thread{};
};

Closes& State();

// The child of a fork has no closing thread; the descriptors it inherited
// queued are its own to close.  One the parent's thread had taken and was
// closing as the fork came stays open in the child: it may already be
// closed, and its number given to another file.
void LockForFork() { pthread_mutex_lock(&State().mutex); }
void UnlockInParent() { pthread_mutex_unlock(&State().mutex); }
void RestartInChild() {
    Closes& closes = State();
    for (int fd : closes.queued) ::close(fd);
    closes.queued.clear();
    closes.running = closes.has_thread = closes.stop = false;
    pthread_mutex_unlock(&closes.mutex);
}

Closes& State() {
    static Closes* const closes = [] {
        Closes* made = new Closes;
        pthread_atfork(LockForFork, UnlockInParent, RestartInChild);
        return made;
    }();
    return *closes;
}

// Waits for more to close, up to the idle time: false when none came.
bool AwaitMore(Closes& closes) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kIdleSeconds;
    while (closes.queued.empty() && !closes.stop)
        if (pthread_cond_timedwait(&closes.more, &closes.mutex, &deadline) == ETIMEDOUT)
            return !closes.queued.empty();
    return !closes.queued.empty();
}

// Takes the descriptors one at a time, so that a fork finds each either
// queued or taken.
void* CloseQueued(void*) {
    Closes& closes = State();
    pthread_mutex_lock(&closes.mutex);
    do {
        while (!closes.queued.empty()) {
            const int fd = closes.queued.back();
            closes.queued.pop_back();
            pthread_mutex_unlock(&closes.mutex);
            ::close(fd);
            pthread_mutex_lock(&closes.mutex);
        }
    } while (AwaitMore(closes));
    closes.running = false;
    pthread_cond_broadcast(&closes.ended);
    pthread_mutex_unlock(&closes.mutex);
    return nullptr;
}

// Starts the closing thread, with every signal blocked so that the host's
// signals keep going to its own threads.  Called with the mutex held.
bool StartClosing(Closes& closes) {
    if (closes.has_thread) {  // ended: nothing left but its exit
        pthread_join(closes.thread, nullptr);
        closes.has_thread = false;
    }
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const bool started = pthread_create(&closes.thread, nullptr, CloseQueued, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    closes.running = closes.has_thread = started;
    return started;
}

bool StillNamed(int fd) {
    struct stat st;
    return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

}  // namespace

void CloseReleasedFile(int fd) noexcept {
    if (fd < 0) return;
    if (StillNamed(fd)) {
        ::close(fd);
        return;
    }
    Closes& closes = State();
    pthread_mutex_lock(&closes.mutex);
    bool queued = false;
    if (closes.running || StartClosing(closes)) {
        try {
            closes.queued.push_back(fd);
            queued = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (queued) pthread_cond_signal(&closes.more);
    pthread_mutex_unlock(&closes.mutex);
    if (!queued) ::close(fd);
}

void FinishBackgroundCloses() noexcept {
    Closes& closes = State();
    pthread_mutex_lock(&closes.mutex);
    closes.stop = true;
    pthread_cond_signal(&closes.more);
    while (closes.running) pthread_cond_wait(&closes.ended, &closes.mutex);
    closes.stop = false;
    const bool join = closes.has_thread;
    closes.has_thread = false;
    const pthread_t thread = closes.thread;
    pthread_mutex_unlock(&closes.mutex);
    if (join) pthread_join(thread, nullptr);
}

}  // namespace plakor
