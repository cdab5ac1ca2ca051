// Recursive lock.  The handle is opaque; null only when memory ran out.
#pragma once

using sys_lock_t = void*;
sys_lock_t sys_InitializeCriticalSection();
void sys_EnterCriticalSection(sys_lock_t lock);
void sys_LeaveCriticalSection(sys_lock_t lock);
void sys_DeleteCriticalSection(sys_lock_t lock);
// Makes the lock free again whatever thread held it: only for a forked
// child, whose other threads are gone.
void sys_ResetCriticalSection(sys_lock_t lock);
