#!/bin/bash
# Runs every fuzzer for a bounded time with its committed corpus as seeds.
#
#   fuzz/run.sh BUILD_DIR SECONDS
#
# BUILD_DIR is a build configured with clang and -DPLAKOR_BUILD_FUZZ=ON
# whose "fuzzers" target is built.  The committed corpus is copied to a
# temporary working corpus, so runs add nothing to the repository.  Exits
# non-zero when any fuzzer finds a crash; the input that crashed is kept
# in a directory named in the output.
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/plakor-fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=${PLAKOR_FUZZ_ARTIFACTS:-$build/fuzz/artifacts}
mkdir -p "$artifacts"

failed=0
for fuzzer in fuzz_command fuzz_registry_file fuzz_support fuzz_elf_inspect; do
  binary=$build/fuzz/$fuzzer
  if [ ! -x "$binary" ]; then
    echo "$fuzzer: not built in $build" >&2
    exit 2
  fi
  corpus=$work/$fuzzer
  mkdir -p "$corpus" "$artifacts/$fuzzer"
  cp "$here/corpus/$fuzzer"/* "$corpus"/ 2>/dev/null
  if [ "$fuzzer" = fuzz_registry_file ]; then
    "$build/fuzz/plakor_fuzz_seeds" "$corpus" || exit 2
  fi
  options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10
           -artifact_prefix="$artifacts/$fuzzer/")
  case $fuzzer in
    fuzz_command) options+=(-max_len=300 -dict="$here/fuzz_command.dict") ;;
    fuzz_registry_file) options+=(-max_len=1024) ;;
    fuzz_support) options+=(-max_len=512) ;;
    fuzz_elf_inspect) options+=(-max_len=4096) ;;
  esac
  log=$work/$fuzzer.log
  # The fuzzers make their scratch directories under TMPDIR.
  TMPDIR=$work "$binary" "${options[@]}" "$corpus" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $status -eq 0 ]; then
    echo "$fuzzer: ${runs:-?} executions in ${seconds}s, no crash"
  else
    failed=1
    echo "$fuzzer: FAILED (exit $status) after ${runs:-?} executions"
    grep -E 'ERROR|broken property|SUMMARY|Test unit written' "$log" | head -n 20
    echo "$fuzzer: the input that crashed is in $artifacts/$fuzzer/;" \
         "copy it into fuzz/corpus/$fuzzer/ as a regression input, then fix the fault."
  fi
done
exit $failed
