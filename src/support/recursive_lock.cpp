#include "recursive_lock.h"

#include <mutex>
#include <new>

sys_lock_t sys_InitializeCriticalSection() {
    return new (std::nothrow) std::recursive_mutex();
}

void sys_EnterCriticalSection(sys_lock_t lock) {
    static_cast<std::recursive_mutex*>(lock)->lock();
}

void sys_LeaveCriticalSection(sys_lock_t lock) {
    static_cast<std::recursive_mutex*>(lock)->unlock();
}

void sys_DeleteCriticalSection(sys_lock_t lock) {
    delete static_cast<std::recursive_mutex*>(lock);
}

void sys_ResetCriticalSection(sys_lock_t lock) {
    // A held mutex cannot be unlocked by another thread: made anew in place.
    new (lock) std::recursive_mutex();
}
