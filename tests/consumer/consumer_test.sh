#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and unpacks its Debian
# package into a scratch root, then builds and runs a C host (with
# pkg-config) and a C++ host (with find_package) against each of them.
#
# Set by the test: CMAKE CPACK BUILD_DIR CONFIG GENERATOR MAKE_PROGRAM CC CXX
# CLIENTS (this folder), LIBDIR INCLUDEDIR BINDIR MANDIR (install dirs),
# HAS_CONSOLE and HAS_MANPAGE (1 or 0).
set -euo pipefail

for tool in pkg-config dpkg-deb dpkg-shlibdeps readelf; do
    command -v "$tool" >/dev/null ||
        { echo "FAIL: $tool not found (packages pkgconf, dpkg-dev, binutils)" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/plakor-consumer.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Runs a command quietly, showing its output only when it fails.
quiet() {
    local log="$scratch/last.log"
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}

# The files every installation must hold, under its prefix $1.
check_layout() {
    local prefix=$1 lib="$1/$LIBDIR"
    [ -f "$prefix/$INCLUDEDIR/plakor.h" ] || fail "$prefix: no header"
    if [ ! -f "$lib/libplakor.so.1.0.0" ] || [ -L "$lib/libplakor.so.1.0.0" ]; then
        fail "$prefix: no libplakor.so.1.0.0"
    fi
    [ "$(readlink "$lib/libplakor.so.1" || true)" = libplakor.so.1.0.0 ] ||
        fail "$prefix: libplakor.so.1 is not a link to libplakor.so.1.0.0"
    [ "$(readlink "$lib/libplakor.so" || true)" = libplakor.so.1 ] ||
        fail "$prefix: libplakor.so is not a link to libplakor.so.1"
    readelf -d "$lib/libplakor.so.1.0.0" | grep -q 'SONAME.*\[libplakor\.so\.1\]' ||
        fail "$prefix: SONAME is not libplakor.so.1"
    local f
    for f in plakorConfig.cmake plakorConfigVersion.cmake plakorTargets.cmake; do
        [ -f "$lib/cmake/plakor/$f" ] || fail "$prefix: no $f"
    done
    [ -f "$lib/pkgconfig/plakor.pc" ] || fail "$prefix: no plakor.pc"
    if [ "$HAS_CONSOLE" = 1 ]; then
        # Started without LD_LIBRARY_PATH: the console finds its library itself.
        quiet env -u LD_LIBRARY_PATH "$prefix/$BINDIR/plakor-console" --version ||
            fail "$prefix: plakor-console --version"
    fi
    if [ "$HAS_MANPAGE" = 1 ]; then
        [ -f "$prefix/$MANDIR/man1/plakor-console.1" ] ||
            [ -f "$prefix/$MANDIR/man1/plakor-console.1.gz" ] ||
            fail "$prefix: no manual page"
    fi
}

# Builds and runs both hosts against the installation under prefix $1;
# $2 names the run, $3 is extra pkg-config options.
check_clients() {
    local prefix=$1 name=$2 pc_opts=$3 lib="$1/$LIBDIR"
    local work="$scratch/host-$name"
    mkdir -p "$work"
    cp -R "$CLIENTS/c_client.c" "$CLIENTS/cxx_client" "$work/"

    # The C host, with nothing but what pkg-config reports.
    local pc=(env PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH= pkg-config ${pc_opts:+"$pc_opts"})
    local version flags
    version=$("${pc[@]}" --modversion plakor) || fail "$name: pkg-config"
    [ "$version" = 1.0.0 ] || fail "$name: pkg-config version '$version'"
    flags=$("${pc[@]}" --cflags --libs plakor) || fail "$name: pkg-config flags"
    case " $flags " in
        *" -I$prefix/$INCLUDEDIR "*) ;;
        *) fail "$name: cflags '$flags' do not name $prefix/$INCLUDEDIR" ;;
    esac
    # shellcheck disable=SC2086  # the flags are words
    if quiet "$CC" -std=c99 -pedantic -Wall -Wextra -Werror \
            "$work/c_client.c" $flags -o "$work/c_client"; then
        (cd "$work" && quiet env LD_LIBRARY_PATH="$lib" TMPDIR="$work" ./c_client) ||
            fail "$name: C host failed"
    else
        fail "$name: C host does not build"
    fi

    # The C++ host, finding the package only under this prefix.
    if quiet "$CMAKE" -S "$work/cxx_client" -B "$work/cxx-build" -G "$GENERATOR" \
            -DCMAKE_MAKE_PROGRAM="$MAKE_PROGRAM" -DCMAKE_CXX_COMPILER="$CXX" \
            -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF &&
        quiet "$CMAKE" --build "$work/cxx-build"; then
        grep -qx "plakor_DIR:PATH=$lib/cmake/plakor" "$work/cxx-build/CMakeCache.txt" ||
            fail "$name: find_package took a package from elsewhere"
        (cd "$work" && quiet env LD_LIBRARY_PATH="$lib" TMPDIR="$work" \
            ./cxx-build/cxx_client) || fail "$name: C++ host failed"
    else
        fail "$name: C++ host does not build"
    fi
}

# 1. An installation into a prefix.
prefix="$scratch/prefix"
quiet "$CMAKE" --install "$BUILD_DIR" --config "$CONFIG" --prefix "$prefix" ||
    { echo "FAIL: cmake --install" >&2; exit 1; }
grep -qx "prefix=$prefix" "$prefix/$LIBDIR/pkgconfig/plakor.pc" ||
    fail "plakor.pc does not name the prefix it was installed to"
check_layout "$prefix"
check_clients "$prefix" prefix ""

# A version of another major number is refused.
if quiet "$CMAKE" -S "$scratch/host-prefix/cxx_client" -B "$scratch/major2" \
        -G "$GENERATOR" -DCMAKE_MAKE_PROGRAM="$MAKE_PROGRAM" \
        -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DPLAKOR_WANT_VERSION=2; then
    fail "find_package(plakor 2) accepted version 1.0.0"
fi

# 2. The Debian package, unpacked into a scratch root.
quiet "$CPACK" --config "$BUILD_DIR/CPackConfig.cmake" -C "$CONFIG" -G DEB \
    -B "$scratch/deb" || { echo "FAIL: cpack -G DEB" >&2; exit 1; }
debs=("$scratch"/deb/*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: cpack made no single .deb" >&2
    exit 1
fi
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = plakor ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.0.0 ] || fail "package version"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends lacks libc6"
dpkg-deb -x "$deb" "$scratch/root"
root="$scratch/root/usr"
check_layout "$root"
# Its .pc names /usr; pkg-config finds the real prefix from the file's place.
check_clients "$root" deb --define-prefix

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "consumer test: prefix and Debian package both work"
