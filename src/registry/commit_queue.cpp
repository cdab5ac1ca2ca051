#include "commit_queue.h"

#include <new>
#include <thread>

namespace plakor {

CommitGroup CommitQueue::TakeGroup(std::unique_lock<std::mutex>* queue) {
    leading_ = true;
    // The callers of the group just saved are about to come back with
    // their next changes: let them join first.
    queue->unlock();
    std::this_thread::yield();
    queue->lock();
    CommitGroup group;
    group.swap(waiting_);
    return group;
}

void CommitQueue::EndGroup(const CommitGroup& group) {
    for (CommitRequest* request : group) request->done = true;
    leading_ = false;
    group_done_.notify_all();
}

void CommitQueue::ResetAfterFork() noexcept {
    // Made anew in place: another thread may have held them, or been
    // changing the list, when the process forked.  The old list's memory
    // is left behind.
    new (&mutex_) std::mutex();
    new (&group_done_) std::condition_variable();
    new (&waiting_) CommitGroup();
    leading_ = false;
}

}  // namespace plakor
