// What a process that forks must put right in its child before the child
// uses a registry.  Only the forking thread goes on in the child: a lock
// another thread held, a group it was leading and the changes waiting
// for it stay behind as they were.  Each registry makes itself known here,
// and in the child (pthread_atfork) each is told to start afresh.
#pragma once

namespace plakor {

class ForkHook {
public:
    // Called by the forking thread just before the fork: a hook takes here
    // the short locks whose state the child must find consistent.
    virtual void BeforeFork() noexcept {}
    // Called in the parent after the fork, before fork returns there.
    virtual void AfterForkInParent() noexcept {}
    // Called in the child, by its only thread, before fork returns there.
    virtual void AfterForkInChild() noexcept = 0;

protected:
    ForkHook() = default;
    ~ForkHook() = default;

private:
    friend void WatchForks(ForkHook*) noexcept;
    friend void UnwatchForks(ForkHook*) noexcept;
    friend struct ForkHooks;
    ForkHook* next_ = nullptr;
    ForkHook* previous_ = nullptr;
};

void WatchForks(ForkHook* hook) noexcept;
void UnwatchForks(ForkHook* hook) noexcept;

}  // namespace plakor
