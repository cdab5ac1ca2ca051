// The registry sizes every benchmark runs at, and the settings they share.
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

// 10, 1,000 and 54,000 records, timed by the wall clock (a save waits on
// the disk, not on the processor), with a complexity fit over the sizes.
inline void AtRegistrySizes(benchmark::internal::Benchmark* b) {
    b->Arg(10)->Arg(1000)->Arg(54000);
    b->UseRealTime()->Unit(benchmark::kMicrosecond)->Complexity();
}

// The same sizes, timed by the benchmark itself with the steady clock
// (SetIterationTime): for calls of a few microseconds beside untimed
// work, where pausing and resuming the timers would cost as much as the
// call.
inline void AtRegistrySizesTimedByHand(benchmark::internal::Benchmark* b) {
    b->Arg(10)->Arg(1000)->Arg(54000);
    b->UseManualTime()->Unit(benchmark::kMicrosecond)->Complexity();
}

inline int RecordCount(const benchmark::State& state) {
    return static_cast<int>(state.range(0));
}

}  // namespace bench
