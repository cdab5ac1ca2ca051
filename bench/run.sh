#!/bin/sh
# Builds the benchmarks optimised in build-bench/, runs them once and
# prints the tables of bench/RESULTS.md.  Every figure and its peer come
# from this one run, and the change and load benchmarks run their floor
# beside each call.  Extra arguments go to the
# benchmark program (for example --benchmark_filter=Init).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# What the benchmarks build with beyond a C++ tool chain and CMake: Google
# Benchmark, SQLite and LMDB for the peers and the xxhash header for the
# library.
# Installed with apt-get when run as root, otherwise named.
have_header() {
    printf '#include <%s>\n' "$1" | "${CXX:-c++}" -E -x c++ - >/dev/null 2>&1
}
missing=
have_header benchmark/benchmark.h || missing="$missing libbenchmark-dev"
have_header sqlite3.h || missing="$missing libsqlite3-dev"
have_header lmdb.h || missing="$missing liblmdb-dev"
command -v sqlite3 >/dev/null 2>&1 || missing="$missing sqlite3"
have_header xxhash.h || missing="$missing libxxhash-dev"
if [ -n "$missing" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "bench/run.sh: installing$missing" >&2
    apt-get update >&2
    # shellcheck disable=SC2086  # one word per package
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >&2
elif [ -n "$missing" ]; then
    echo "bench/run.sh: the benchmarks need packages this machine lacks; install them with" >&2
    echo "  sudo apt-get update && sudo apt-get install$missing" >&2
    exit 1
fi
build=${PLAKOR_BENCH_BUILD:-$root/build-bench}
generator=
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=-GNinja
fi
cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release \
    -DPLAKOR_BUILD_BENCH=ON -DPLAKOR_BUILD_TESTS=OFF -DPLAKOR_BUILD_CONSOLE=ON \
    -DPLAKOR_CONSOLE_LIBEDIT=OFF >/dev/null
cmake --build "$build" --target plakor_bench
"$build/bench/plakor_bench" \
    --benchmark_min_time=0.2 \
    --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$build/bench.json" --benchmark_out_format=json "$@"
python3 "$root/bench/report.py" "$build/bench.json"
