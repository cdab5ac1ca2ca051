#!/bin/sh
# Lines of the project's C and C++ sources stay within 100 characters
# (.clang-format).  Prints each longer line's place and fails when there
# is one.
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"
find src include tools tests fuzz bench -type f \
    \( -name '*.h' -o -name '*.c' -o -name '*.cpp' \) | sort |
    xargs awk 'length($0) > 100 { print FILENAME ":" FNR ": " length($0) " characters"; bad = 1 }
               END { exit bad }'
