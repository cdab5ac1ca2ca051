// Runs the benchmarks inside a temporary directory that holds the
// plug-in files, and removes it afterwards.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "workspace.h"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RunDirectory run;
    if (!run.ok()) {
        std::fprintf(stderr, "plakor_bench: could not make the plug-in files\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    bench::ReleaseFixture();
    benchmark::Shutdown();
    return 0;
}
