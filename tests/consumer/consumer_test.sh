#!/usr/bin/env bash
# Builds and runs a C host (with pkg-config) and a C++ host (with
# find_package) against the library as a host developer gets it:
#   consumer_test.sh              installs the build tree BUILD_DIR into a
#                                 scratch prefix (run so by CTest);
#   consumer_test.sh --debs DIR   unpacks the three Debian packages in DIR
#                                 (from tools/package.sh) into a scratch root,
#                                 checks their fields and files, and runs the
#                                 packaged console.
#
# Read from the environment (CTest sets them; the defaults suit --debs):
# CMAKE GENERATOR MAKE_PROGRAM CC CXX, VERSION (the project's), CLIENTS (this
# folder); for the build tree also BUILD_DIR CONFIG, LIBDIR INCLUDEDIR BINDIR
# MANDIR (install dirs), HAS_CONSOLE and HAS_MANPAGE (1 or 0).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
debs=
if [ "${1:-}" = --debs ]; then
    [ $# = 2 ] || { echo "usage: $0 [--debs DIR]" >&2; exit 2; }
    debs=$(cd "$2" && pwd)
fi
CMAKE=${CMAKE:-cmake}
CC=${CC:-cc}
CXX=${CXX:-c++}
CLIENTS=${CLIENTS:-$here}
if [ -z "${GENERATOR:-}" ]; then
    GENERATOR="Unix Makefiles"
    command -v ninja >/dev/null && GENERATOR=Ninja
fi
MAKE_PROGRAM=${MAKE_PROGRAM:-}
VERSION=${VERSION:-$(sed -n 's/^project(plakor VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")}
[ -n "$VERSION" ] || { echo "FAIL: no project version" >&2; exit 1; }
generator_args=(-G "$GENERATOR")
[ -z "$MAKE_PROGRAM" ] || generator_args+=(-DCMAKE_MAKE_PROGRAM="$MAKE_PROGRAM")

for tool in pkg-config dpkg-deb readelf nm; do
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
    if [ ! -f "$lib/libplakor.so.$VERSION" ] || [ -L "$lib/libplakor.so.$VERSION" ]; then
        fail "$prefix: no libplakor.so.$VERSION"
    fi
    [ "$(readlink "$lib/libplakor.so.1" || true)" = "libplakor.so.$VERSION" ] ||
        fail "$prefix: libplakor.so.1 is not a link to libplakor.so.$VERSION"
    [ "$(readlink "$lib/libplakor.so" || true)" = libplakor.so.1 ] ||
        fail "$prefix: libplakor.so is not a link to libplakor.so.1"
    readelf -d "$lib/libplakor.so.$VERSION" | grep -q 'SONAME.*\[libplakor\.so\.1\]' ||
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
# $2 names the run, $3 is the root under which pkg-config puts the paths
# that the .pc file names (empty: none).
check_clients() {
    local prefix=$1 name=$2 sysroot=$3 lib="$1/$LIBDIR"
    local work="$scratch/host-$name"
    mkdir -p "$work"
    cp -R "$CLIENTS/c_client.c" "$CLIENTS/cxx_client" "$work/"

    # The C host, with nothing but what pkg-config reports.
    local pc=(env PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH=
              PKG_CONFIG_SYSROOT_DIR="$sysroot" pkg-config)
    local version flags
    version=$("${pc[@]}" --modversion plakor) || fail "$name: pkg-config"
    [ "$version" = "$VERSION" ] || fail "$name: pkg-config version '$version'"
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
    if quiet "$CMAKE" -S "$work/cxx_client" -B "$work/cxx-build" "${generator_args[@]}" \
            -DCMAKE_CXX_COMPILER="$CXX" \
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

# Runs the console under prefix $1 on a registry of its own: an add, then a
# listing that shows the record.
check_console_session() {
    local console="$1/$BINDIR/plakor-console" dir="$scratch/console-registry" out
    mkdir -p "$dir/data"
    : >"$dir/eye.so"
    if out=$(env -u LD_LIBRARY_PATH "$console" -C "$dir" -c "add 0,eye.so" -c dir 2>&1); then
        grep -q "eye.so" <<<"$out" || fail "$1: console listing lacks the record: $out"
    else
        fail "$1: console session failed: $out"
    fi
}

# The names each library exports, with their version node.
check_exports() {
    quiet "$CMAKE" -DNM=nm -DLIBRARY="$1" -DEXPECTED="$here/../../cmake/exported-symbols.txt" \
        -P "$here/check_symbols.cmake" || fail "$1: exported names"
}

# Checks the control field $2 of package file $1 against the pattern $3.
check_field() {
    local value
    value=$(dpkg-deb -f "$1" "$2")
    # shellcheck disable=SC2053  # $3 is a pattern
    [[ "$value" == $3 ]] || fail "$(basename "$1"): $2 is '$value'"
}

if [ -z "$debs" ]; then
    # An installation of the build tree into a prefix.
    prefix="$scratch/prefix"
    quiet "$CMAKE" --install "$BUILD_DIR" --config "$CONFIG" --prefix "$prefix" ||
        { echo "FAIL: cmake --install" >&2; exit 1; }
    grep -qx "prefix=$prefix" "$prefix/$LIBDIR/pkgconfig/plakor.pc" ||
        fail "plakor.pc does not name the prefix it was installed to"
    check_layout "$prefix"
    check_clients "$prefix" prefix ""
    [ "$HAS_CONSOLE" = 0 ] || check_console_session "$prefix"
    bash "$here/check_elf.sh" "$prefix/$LIBDIR/libplakor.so.$VERSION" \
        $([ "$HAS_CONSOLE" = 0 ] || echo "$prefix/$BINDIR/plakor-console") >/dev/null ||
        fail "$prefix: ELF checks"

    # A version of another major number is refused.
    if quiet "$CMAKE" -S "$scratch/host-prefix/cxx_client" -B "$scratch/major2" \
            "${generator_args[@]}" -DCMAKE_CXX_COMPILER="$CXX" \
            -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DPLAKOR_WANT_VERSION=2; then
        fail "find_package(plakor 2) accepted version $VERSION"
    fi
else
    # The three Debian packages, unpacked into a scratch root.
    command -v dpkg-architecture >/dev/null ||
        { echo "FAIL: dpkg-architecture not found (package dpkg-dev)" >&2; exit 1; }
    arch=$(dpkg-architecture -qDEB_HOST_ARCH)
    LIBDIR=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    INCLUDEDIR=include BINDIR=bin MANDIR=share/man HAS_CONSOLE=1 HAS_MANPAGE=1
    runtime="$debs/libplakor1_${VERSION}_$arch.deb"
    dev="$debs/libplakor-dev_${VERSION}_$arch.deb"
    console="$debs/plakor-console_${VERSION}_$arch.deb"
    for deb in "$runtime" "$dev" "$console"; do
        [ -f "$deb" ] || { echo "FAIL: no $deb" >&2; exit 1; }
    done
    check_field "$runtime" Section libs
    check_field "$dev" Section libdevel
    check_field "$console" Section utils
    check_field "$dev" Depends "*libplakor1 (= $VERSION)*"
    # The console calls plakor_import and plakor_export, which 1.2.0 brought.
    check_field "$console" Depends "*libplakor1 (>= 1.2.0)*"
    check_field "$console" Depends "*libedit2*"
    root="$scratch/root"
    for deb in "$runtime" "$dev" "$console"; do
        dpkg-deb -x "$deb" "$root"
        package=$(dpkg-deb -f "$deb" Package)
        grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
            "$root/usr/share/doc/$package/copyright" || fail "$package: no machine-readable copyright"
        [ -f "$root/usr/share/doc/$package/changelog.gz" ] || fail "$package: no changelog.gz"
    done
    dpkg-deb -c "$runtime" | grep -q "usr/$LIBDIR/libplakor.so.1 -> " ||
        fail "libplakor1 lacks the SONAME link"
    [ -f "$root/usr/$MANDIR/man1/plakor-console.1.gz" ] || fail "manual page not compressed"
    check_layout "$root/usr"
    # Its .pc names /usr, which pkg-config puts under the root.
    check_clients "$root/usr" deb "$root"
    check_console_session "$root/usr"
    check_exports "$root/usr/$LIBDIR/libplakor.so.$VERSION"
    bash "$here/check_elf.sh" --hardened "$root/usr/$LIBDIR/libplakor.so.$VERSION" \
        "$root/usr/$BINDIR/plakor-console" >/dev/null || fail "packaged binaries: ELF checks"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
if [ -z "$debs" ]; then
    echo "consumer test: the installed build tree works"
else
    echo "consumer test: the Debian packages work"
fi
