#!/usr/bin/env bash
# Builds and runs a C host (with pkg-config) and a C++ host (with
# find_package) against the library as a host developer gets it:
#   consumer_test.sh              installs the build tree BUILD_DIR into a
#                                 scratch prefix (run so by CTest);
#   consumer_test.sh --debs DIR   takes the three Debian packages in DIR
#                                 (from tools/package.sh), checks their fields
#                                 and files, builds the hosts against
#                                 libplakor1 and libplakor-dev alone, runs
#                                 them with libplakor1 alone, and runs the
#                                 console with libplakor1 and plakor-console,
#                                 each set unpacked into a root of its own.
#
# Read from the environment (CTest sets them; the defaults suit --debs):
# CMAKE GENERATOR MAKE_PROGRAM CC CXX, VERSION (the project's), CLIENTS (this
# folder), WERROR (1, the default: the hosts are built with -Werror; 0: not);
# for the build tree also BUILD_DIR CONFIG, LIBDIR INCLUDEDIR BINDIR MANDIR
# (install dirs), HAS_CONSOLE and HAS_MANPAGE (1 or 0).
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
WERROR=${WERROR:-1}
werror=()
[ "$WERROR" = 0 ] || werror=(-Werror)
VERSION=${VERSION:-$(sed -n 's/^project(plakor VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")}
[ -n "$VERSION" ] || { echo "FAIL: no project version" >&2; exit 1; }
generator_args=(-G "$GENERATOR")
[ -z "$MAKE_PROGRAM" ] || generator_args+=(-DCMAKE_MAKE_PROGRAM="$MAKE_PROGRAM")

for tool in pkg-config dpkg-deb readelf nm; do
    command -v "$tool" >/dev/null ||
        { echo "FAIL: $tool not found (packages pkgconf, dpkg-dev, binutils)" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/plakor-consumer.XXXXXX")
# The pages in /dev/shm that the registries under the scratch directory
# shared (named after each data/'s device and inode) outlive them.
remove_shared_pages() {
    local dir
    while IFS= read -r dir; do
        # shellcheck disable=SC2046  # device and inode, two words
        rm -f "$(printf '/dev/shm/plakor-%x-%x' $(stat -c '%d %i' "$dir"))"
    done < <(find "$scratch" -type d -name data 2>/dev/null)
}
trap 'remove_shared_pages; rm -rf "$scratch"' EXIT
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
    # The records' fingerprints are XXH3 inlined from xxhash.h: the library
    # needs nothing of libxxhash to run.
    if readelf -d "$lib/libplakor.so.$VERSION" | grep -q 'NEEDED.*libxxhash'; then
        fail "$prefix: libplakor.so.$VERSION needs libxxhash"
    fi
    local f
    for f in plakorConfig.cmake plakorConfigVersion.cmake plakorTargets.cmake; do
        [ -f "$lib/cmake/plakor/$f" ] || fail "$prefix: no $f"
    done
    [ -f "$lib/pkgconfig/plakor.pc" ] || fail "$prefix: no plakor.pc"
    # The CMake package is the library's alone: a target of the console
    # would name a file that another package (plakor-console) holds.
    if grep -l 'plakor-console' "$lib/cmake/plakor/"*.cmake >/dev/null 2>&1; then
        fail "$prefix: the CMake package names plakor-console"
    fi
}

# The console under prefix $1 (HAS_CONSOLE) and its manual page (HAS_MANPAGE).
check_console() {
    local prefix=$1
    if [ "$HAS_CONSOLE" = 1 ]; then
        # Started without LD_LIBRARY_PATH: the console finds its library itself.
        quiet env -u LD_LIBRARY_PATH "$prefix/$BINDIR/plakor-console" --version ||
            fail "$prefix: plakor-console --version"
    fi
    if [ "$HAS_CONSOLE" = 1 ]; then
        # Where bash-completion finds it: DATADIR, beside the manual pages.
        [ -f "$prefix/${MANDIR%/man}/bash-completion/completions/plakor-console" ] ||
            fail "$prefix: no bash completion of plakor-console"
    fi
    if [ "$HAS_MANPAGE" = 1 ]; then
        [ -f "$prefix/$MANDIR/man1/plakor-console.1" ] ||
            [ -f "$prefix/$MANDIR/man1/plakor-console.1.gz" ] ||
            fail "$prefix: no manual page"
    fi
}

# Builds and runs both hosts against the installation under prefix $1;
# $2 names the run, $3 is the root under which pkg-config puts the paths
# that the .pc file names (empty: none), $4 the folder of the library the
# hosts run with (default: the one they were built against).
check_clients() {
    local prefix=$1 name=$2 sysroot=$3 lib="$1/$LIBDIR"
    local run_lib=${4:-$lib}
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
    if quiet "$CC" -std=c99 -pedantic -Wall -Wextra "${werror[@]}" \
            "$work/c_client.c" $flags -o "$work/c_client"; then
        (cd "$work" && quiet env LD_LIBRARY_PATH="$run_lib" TMPDIR="$work" ./c_client) ||
            fail "$name: C host failed"
    else
        fail "$name: C host does not build"
    fi

    # The C++ host, finding the package only under this prefix.
    if quiet "$CMAKE" -S "$work/cxx_client" -B "$work/cxx-build" "${generator_args[@]}" \
            -DCMAKE_CXX_COMPILER="$CXX" -DCLIENT_WERROR="$WERROR" \
            -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF &&
        quiet "$CMAKE" --build "$work/cxx-build"; then
        grep -qx "plakor_DIR:PATH=$lib/cmake/plakor" "$work/cxx-build/CMakeCache.txt" ||
            fail "$name: find_package took a package from elsewhere"
        (cd "$work" && quiet env LD_LIBRARY_PATH="$run_lib" TMPDIR="$work" \
            ./cxx-build/cxx_client) || fail "$name: C++ host failed"
    else
        fail "$name: C++ host does not build"
    fi
    check_example_host "$prefix" "$name" "$sysroot" "$run_lib"
}

# The README's complete host (docs/example-host), built with pkg-config
# and with find_package against the installation under prefix $1, as
# check_clients builds its hosts ($2 the run's name, $3 the sysroot, $4 the
# library's folder to run with); each lists a registry's vision plug-in.
check_example_host() {
    local prefix=$1 name=$2 sysroot=$3 run_lib=$4 lib="$1/$LIBDIR"
    local example="$here/../../docs/example-host" work="$scratch/example-$name" flags
    grep -qxF "$(head -n 1 "$example/host.c")" "$here/../../README.md" &&
        awk -v file="$example/host.c" 'BEGIN { while ((getline l < file) > 0) want = want l "\n" }
             { text = text $0 "\n" } END { exit index(text, want) == 0 }' "$here/../../README.md" ||
        fail "$name: README does not show docs/example-host/host.c as it is"
    mkdir -p "$work/registry/data"
    : >"$work/registry/eye.so"
    flags=$(env PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH= \
            PKG_CONFIG_SYSROOT_DIR="$sysroot" pkg-config --cflags --libs plakor)
    # shellcheck disable=SC2086  # the flags are words
    quiet "$CC" "$example/host.c" $flags -o "$work/host-pc" ||
        fail "$name: the example host does not build with pkg-config"
    quiet "$CMAKE" -S "$example" -B "$work/cmake" "${generator_args[@]}" \
            -DCMAKE_C_COMPILER="$CC" -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF &&
        quiet "$CMAKE" --build "$work/cmake" ||
        fail "$name: the example host does not build with find_package"
    local host out
    for host in "$work/host-pc" "$work/cmake/host"; do
        [ -x "$host" ] || continue
        out=$(cd "$work/registry" && rm -f data/plakor.dat &&
              env LD_LIBRARY_PATH="$run_lib" "$host" 2>&1) || fail "$name: $host failed: $out"
        [ -z "$out" ] || fail "$name: $host lists '$out' in an empty registry"
    done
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
    check_console "$prefix"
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
    # The three Debian packages, unpacked into scratch roots.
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
    [[ "$(dpkg-deb -f "$runtime" Depends)" != *libxxhash* ]] ||
        fail "libplakor1 depends on libxxhash"
    # Each package alone holds its copyright and changelog.
    for deb in "$runtime" "$dev" "$console"; do
        package=$(dpkg-deb -f "$deb" Package)
        one="$scratch/alone-$package"
        dpkg-deb -x "$deb" "$one"
        grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
            "$one/usr/share/doc/$package/copyright" || fail "$package: no machine-readable copyright"
        [ -f "$one/usr/share/doc/$package/changelog.gz" ] || fail "$package: no changelog.gz"
    done
    dpkg-deb -c "$runtime" | grep -q "usr/$LIBDIR/libplakor.so.1 -> " ||
        fail "libplakor1 lacks the SONAME link"

    # Each root holds what one kind of user installs, and nothing more.
    unpack() {
        local root=$1 deb
        shift
        for deb in "$@"; do dpkg-deb -x "$deb" "$root"; done
    }
    # A host's developer: libplakor1 and libplakor-dev.  Its .pc names /usr,
    # which pkg-config puts under the root; the hosts built there run with
    # libplakor1 alone, as on a host's target machine.
    dev_root="$scratch/root-dev" run_root="$scratch/root-run"
    unpack "$dev_root" "$runtime" "$dev"
    unpack "$run_root" "$runtime"
    [ ! -e "$dev_root/usr/$BINDIR/plakor-console" ] || fail "libplakor-dev holds the console"
    check_layout "$dev_root/usr"
    check_clients "$dev_root/usr" deb "$dev_root" "$run_root/usr/$LIBDIR"
    check_exports "$dev_root/usr/$LIBDIR/libplakor.so.$VERSION"

    # An operator: libplakor1 and plakor-console.
    console_root="$scratch/root-console"
    unpack "$console_root" "$runtime" "$console"
    [ -f "$console_root/usr/$MANDIR/man1/plakor-console.1.gz" ] || fail "manual page not compressed"
    check_console "$console_root/usr"
    check_console_session "$console_root/usr"
    bash "$here/check_elf.sh" --hardened "$run_root/usr/$LIBDIR/libplakor.so.$VERSION" \
        "$console_root/usr/$BINDIR/plakor-console" >/dev/null || fail "packaged binaries: ELF checks"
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
