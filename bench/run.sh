#!/bin/sh
# Builds the benchmarks optimised in build-bench/, runs them once and
# prints the tables of bench/RESULTS.md.  Extra arguments go to the
# benchmark program (for example --benchmark_filter=Init).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLAKOR_BENCH_BUILD:-$root/build-bench}
generator=
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=-GNinja
fi
cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release \
    -DPLAKOR_BUILD_BENCH=ON -DPLAKOR_BUILD_TESTS=OFF -DPLAKOR_BUILD_CONSOLE=OFF >/dev/null
cmake --build "$build" --target plakor_bench
"$build/bench/plakor_bench" \
    --benchmark_min_time=0.2 \
    --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$build/bench.json" --benchmark_out_format=json "$@"
python3 "$root/bench/report.py" "$build/bench.json"
