#include "registry/commit_queue.h"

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

}  // namespace plakor
