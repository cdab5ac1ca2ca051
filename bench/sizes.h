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

inline int RecordCount(const benchmark::State& state) {
    return static_cast<int>(state.range(0));
}

}  // namespace bench
