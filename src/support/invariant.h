// Invariants the code relies on, checked in debug builds (NDEBUG unset):
// a broken one is a fault of the library, which stops with the condition
// and its place rather than go on with state it cannot trust.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace plakor {

[[noreturn]] inline void InvariantBroken(const char* condition, const char* file,
                                         int line) noexcept {
    std::fprintf(stderr, "plakor: invariant broken at %s:%d: %s\n", file, line, condition);
    std::abort();
}

}  // namespace plakor

#ifdef NDEBUG
#define PLAKOR_ASSERT(condition) static_cast<void>(0)
#else
#define PLAKOR_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::plakor::InvariantBroken(#condition, __FILE__, __LINE__))
#endif
