#!/usr/bin/env bash
# Checks ELF binaries: no RUNPATH or RPATH has an empty entry (which the
# loader takes for the current directory), and with --hardened also the
# distribution's hardening: full RELRO (a GNU_RELRO segment and bind-now),
# the stack protector and fortified libc calls.
#   check_elf.sh [--hardened] FILE...
set -euo pipefail

hardened=0
if [ "${1:-}" = --hardened ]; then
    hardened=1
    shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--hardened] FILE..." >&2; exit 2; }
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

check_search_paths() {
    local file=$1 dynamic=$2 path
    while IFS= read -r path; do
        case ":$path:" in
            *::*) fail "$file: empty entry in search path '$path'" ;;
        esac
    done < <(sed -n 's/.*(\(RUNPATH\|RPATH\)).*: \[\(.*\)\]$/\2/p' <<<"$dynamic")
}

check_hardening() {
    local file=$1 dynamic=$2 imports
    readelf -lW "$file" | grep -q GNU_RELRO || fail "$file: no RELRO segment"
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ||
        fail "$file: not linked with bind-now"
    imports=$(nm -D --undefined-only "$file" | awk '{ sub(/@.*/, "", $2); print $2 }')
    grep -qx __stack_chk_fail <<<"$imports" || fail "$file: no stack protector"
    # Fortified code calls the __*_chk forms wherever a size is known.
    grep -Eq '^__[a-z]+_chk$' <<<"$imports" || fail "$file: no fortified calls"
}

for file in "$@"; do
    dynamic=$(readelf -dW "$file") || { fail "$file: not an ELF file"; continue; }
    check_search_paths "$file" "$dynamic"
    [ "$hardened" = 0 ] || check_hardening "$file" "$dynamic"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "ELF checks passed: $# file(s)"
