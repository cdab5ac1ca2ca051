#include "fork_hooks.h"

#include <pthread.h>

namespace plakor {

// The hooks of the registries alive, and the mutex that guards the list.
// The mutex is held across fork, so that no list is copied half-changed;
// each hook's BeforeFork runs with it held, so a hook's own locks are
// taken after it.
struct ForkHooks {
    static pthread_mutex_t mutex;
    static ForkHook* first;

    static void Prepare() {
        pthread_mutex_lock(&mutex);
        for (ForkHook* hook = first; hook != nullptr; hook = hook->next_) hook->BeforeFork();
    }
    static void Parent() {
        for (ForkHook* hook = first; hook != nullptr; hook = hook->next_)
            hook->AfterForkInParent();
        pthread_mutex_unlock(&mutex);
    }
    static void Child() {
        for (ForkHook* hook = first; hook != nullptr; hook = hook->next_)
            hook->AfterForkInChild();
        pthread_mutex_unlock(&mutex);
    }
    static void Register() {
        static const bool registered =
            pthread_atfork(Prepare, Parent, Child) == 0;  // once per process
        (void)registered;
    }
};

pthread_mutex_t ForkHooks::mutex = PTHREAD_MUTEX_INITIALIZER;
ForkHook* ForkHooks::first = nullptr;

void WatchForks(ForkHook* hook) noexcept {
    ForkHooks::Register();
    pthread_mutex_lock(&ForkHooks::mutex);
    hook->previous_ = nullptr;
    hook->next_ = ForkHooks::first;
    if (ForkHooks::first != nullptr) ForkHooks::first->previous_ = hook;
    ForkHooks::first = hook;
    pthread_mutex_unlock(&ForkHooks::mutex);
}

void UnwatchForks(ForkHook* hook) noexcept {
    pthread_mutex_lock(&ForkHooks::mutex);
    if (hook->previous_ != nullptr) hook->previous_->next_ = hook->next_;
    else if (ForkHooks::first == hook) ForkHooks::first = hook->next_;
    if (hook->next_ != nullptr) hook->next_->previous_ = hook->previous_;
    hook->next_ = hook->previous_ = nullptr;
    pthread_mutex_unlock(&ForkHooks::mutex);
}

}  // namespace plakor
