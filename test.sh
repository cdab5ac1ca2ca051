#!/usr/bin/env bash
# Builds the library, the console and every test, and runs the tests.
#   ./test.sh            build in build/ and run the whole suite
#   BUILD_DIR=dir ./test.sh   build elsewhere
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD_DIR:-build}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" "${generator[@]}" -DPLAKOR_BUILD_TESTS=ON "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
