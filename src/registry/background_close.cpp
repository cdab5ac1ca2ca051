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
    bool running = false;  // the (detached) thread has not yet ended its loop
    bool stop = false;
    // In a child of fork everything is closed at once: a thread started
    // there could find locks held by the threads the fork left behind.
    bool forked = false;
};

Closes& State();

// The child of a fork has no closing thread; the descriptors it inherited
// queued are its own to close.  One the parent's thread had taken and was
// closing as the fork came stays open in the child: it may already be
// closed, and its number given to another file.  (Registered as the
// library loads, so that every child knows it is one.)
void LockForFork() { pthread_mutex_lock(&State().mutex); }
void UnlockInParent() { pthread_mutex_unlock(&State().mutex); }
void RestartInChild() {
    Closes& closes = State();
    for (int fd : closes.queued) ::close(fd);
    closes.queued.clear();
    closes.running = closes.stop = false;
    closes.forked = true;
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

[[maybe_unused]] const bool kWatchingForks = (State(), true);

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
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    closes.running = pthread_create(&thread, &attributes, CloseQueued, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return closes.running;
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
    if (closes.running || (!closes.forked && StartClosing(closes))) {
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
    pthread_mutex_unlock(&closes.mutex);
}

}  // namespace plakor
