// A gate for the seams of the tests that act while a call of the library
// stands still: the first call that goes through Hold() waits there until
// Release(); WaitHeld() returns once one does.
#pragma once

#include <condition_variable>
#include <mutex>

namespace plakor_reliability {

class HeldCall {
public:
    void Hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_) return;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    void WaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

}  // namespace plakor_reliability
