// Group commit: changes that arrive while a group is being saved wait,
// and form the next group, run by the first of them (its leader).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "plakor.h"
#include "decisions.h"

namespace plakor {

// One change waiting for its group's save.
struct CommitRequest {
    Decision decide;
    int result = PLAKOR_OK;
    int error = 0;  // errno behind a failed result, when there is one
    bool done = false;
};

using CommitGroup = std::vector<CommitRequest*>;

class CommitQueue {
public:
    // Queues request and returns once a group that holds it has run:
    // run_group(group) is called, by one caller at a time and without the
    // queue's mutex held, with every request waiting at that moment; it
    // must set each one's result and not throw.
    template <typename RunGroup>
    void Submit(CommitRequest* request, RunGroup run_group) {
        std::unique_lock<std::mutex> queue(mutex_);
        waiting_.push_back(request);
        while (!request->done) {
            if (leading_) {
                group_done_.wait(queue);
                continue;
            }
            CommitGroup group = TakeGroup(&queue);
            queue.unlock();
            run_group(group);
            queue.lock();
            EndGroup(group);
        }
    }

    // In a forked child: no group is running and none waits, whatever the
    // parent's other threads were doing (they do not exist here).
    void ResetAfterFork() noexcept;

private:
    // Tests read waiting_ to know when changes have queued up.
    friend struct CommitQueueProbe;

    // Makes the caller the leader and takes every request waiting.
    CommitGroup TakeGroup(std::unique_lock<std::mutex>* queue);
    void EndGroup(const CommitGroup& group);

    std::mutex mutex_;
    std::condition_variable group_done_;
    CommitGroup waiting_;
    bool leading_ = false;
};

}  // namespace plakor
