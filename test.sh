#!/usr/bin/env bash
# Builds the library, the console and every test, and runs the tests, with
# warnings as errors.
#   ./test.sh                   build in build/ and run the whole suite
#   BUILD_DIR=dir ./test.sh     build elsewhere
#   ./test.sh -DNAME=VALUE ...  more CMake settings (-DCMAKE_BUILD_TYPE=Debug)
# What the build and the tests need beyond a C++ tool chain and CMake
# (libxxhash-dev, libedit-dev, pkg-config, libgtest-dev) is installed first with apt-get
# when run as root, and otherwise named in one command to run.
# PLAKOR_CHECK_PACKAGES=0 skips that check (for packages in other places,
# found through CMake settings).
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD_DIR:-build}
cxx=${CXX:-c++}

# CMake's false constants.
is_false() {
    case $(printf '%s' "$1" | tr '[:lower:]' '[:upper:]') in
        OFF | 0 | NO | FALSE | N | IGNORE | NOTFOUND | *-NOTFOUND | "") return 0 ;;
    esac
    return 1
}

# False when the configure arguments turn off the console or its line
# editing (the last setting of each counts, as in CMake).
console_with_libedit() {
    local arg console=ON libedit=ON
    for arg in "$@"; do
        case $arg in
            -DPLAKOR_BUILD_CONSOLE=* | -DPLAKOR_BUILD_CONSOLE:*=*) console=${arg#*=} ;;
            -DPLAKOR_CONSOLE_LIBEDIT=* | -DPLAKOR_CONSOLE_LIBEDIT:*=*) libedit=${arg#*=} ;;
        esac
    done
    ! is_false "$console" && ! is_false "$libedit"
}

# A header the compiler finds (without a compiler: one in the usual places).
have_header() {
    if command -v "$cxx" >/dev/null 2>&1; then
        printf '#include <%s>\n' "$1" | "$cxx" -E -x c++ - >/dev/null 2>&1
    else
        [ -f "/usr/include/$1" ] || [ -f "/usr/local/include/$1" ]
    fi
}

# A library the compiler's linker finds, shared or static.
have_library() {
    local file found
    command -v "$cxx" >/dev/null 2>&1 || return 1
    for file in "lib$1.so" "lib$1.a"; do
        found=$("$cxx" -print-file-name="$file" 2>/dev/null) || continue
        [ "$found" = "$file" ] || return 0
    done
    return 1
}

# The Debian packages of what is missing, one word each.
missing_packages() {
    local missing=()
    command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    command -v "$cxx" >/dev/null 2>&1 || missing+=(g++)
    command -v ninja >/dev/null 2>&1 || command -v make >/dev/null 2>&1 || missing+=(make)
    # pkg-config finds libedit for the console, and the tests build a host
    # with it.
    command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
    if console_with_libedit "$@"; then
        if ! have_header histedit.h ||
           { command -v pkg-config >/dev/null 2>&1 && ! pkg-config --exists libedit; }; then
            missing+=(libedit-dev)
        fi
    fi
    # The library's record fingerprints come from xxhash.h alone.
    have_header xxhash.h || missing+=(libxxhash-dev)
    if ! have_header gtest/gtest.h || { command -v "$cxx" >/dev/null 2>&1 && ! have_library gtest; }; then
        missing+=(libgtest-dev)
    fi
    echo "${missing[*]}"
}

if [ "${PLAKOR_CHECK_PACKAGES:-1}" != 0 ]; then
    missing=$(missing_packages "$@")
    if [ -n "$missing" ]; then
        if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
            echo "test.sh: installing $missing" >&2
            apt-get update >&2
            # shellcheck disable=SC2086  # one word per package
            DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >&2
            missing=$(missing_packages "$@")
        fi
    fi
    if [ -n "$missing" ]; then
        echo "test.sh: the build and the tests need packages this machine lacks; install them with" >&2
        echo "  sudo apt-get update && sudo apt-get install $missing" >&2
        echo "(or set PLAKOR_CHECK_PACKAGES=0 when CMake finds them elsewhere)" >&2
        exit 1
    fi
fi

generator=()
# A build folder keeps the generator it was made with.
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
fi
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" "${generator[@]}" -DPLAKOR_BUILD_TESTS=ON -DPLAKOR_WERROR=ON "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
