#!/bin/sh
# Builds plakor-console and opens it on a demo registry: demo/ with a data/
# directory and a few sample plug-in files.  Arguments are passed on to the
# console, so "tools/demo.sh -c dir" or a script on standard input work too;
# a first argument --fresh empties the demo registry first.
# The build is ./test.sh's (build/, or PLAKOR_DEMO_BUILD), so that either
# script reuses what the other built; PLAKOR_DEMO_DIR chooses another demo
# folder.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLAKOR_DEMO_BUILD:-$root/build}
demo=${PLAKOR_DEMO_DIR:-$root/demo}
plugins="plugins/camera.so plugins/scanner.so plugins/arm.so plugins/gripper.so"
jobs=$(nproc 2>/dev/null || echo 2)

fresh=no
if [ "${1:-}" = --fresh ]; then
    fresh=yes
    shift
fi

have_libedit() {
    command -v pkg-config >/dev/null 2>&1 && pkg-config --exists libedit
}

# The header the library's build needs (a compiler's view, else the usual
# places).
have_xxhash() {
    if command -v "${CXX:-c++}" >/dev/null 2>&1; then
        printf '#include <xxhash.h>\n' | "${CXX:-c++}" -E -x c++ - >/dev/null 2>&1
    else
        [ -f /usr/include/xxhash.h ] || [ -f /usr/local/include/xxhash.h ]
    fi
}

# The library needs libxxhash-dev, and line editing libedit-dev (and
# pkg-config to find it): installed here when we may, otherwise named.
# Without libedit the console is built without line editing; without the
# xxhash header nothing can be built.
wanted=
if ! have_xxhash; then wanted="libxxhash-dev"; fi
if ! have_libedit; then wanted="${wanted:+$wanted }libedit-dev pkg-config"; fi
if [ -n "$wanted" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "demo.sh: installing $wanted" >&2
    apt-get update >&2
    # shellcheck disable=SC2086  # one word per package
    DEBIAN_FRONTEND=noninteractive apt-get install -y $wanted >&2
fi
if ! have_xxhash; then
    echo "demo.sh: the library's build needs xxhash.h; install it with" >&2
    echo "  sudo apt-get update && sudo apt-get install libxxhash-dev" >&2
    exit 1
fi
if ! have_libedit; then
    echo "demo.sh: no line editing or history; for them, run:" >&2
    echo "  sudo apt-get update && sudo apt-get install libedit-dev pkg-config" >&2
fi
editing=OFF
if have_libedit; then editing=ON; fi

# Build output goes to standard error, so that standard output is the
# console's.  A new build folder is configured as ./test.sh configures it
# (warnings as errors; tests when GoogleTest is there), so that the test
# run after the demo builds only the tests.  A build made without libedit
# is configured again once libedit is there.
cache=$build/CMakeCache.txt
cached=$(sed -n 's/^PLAKOR_CONSOLE_LIBEDIT:BOOL=//p' "$cache" 2>/dev/null || true)
if [ ! -f "$cache" ]; then
    generator=
    if command -v ninja >/dev/null 2>&1; then generator="-GNinja"; fi
    cmake -S "$root" -B "$build" $generator -DPLAKOR_WERROR=ON \
        -DPLAKOR_CONSOLE_LIBEDIT="$editing" >&2
elif [ "$cached" != "$editing" ]; then
    cmake -S "$root" -B "$build" -DPLAKOR_CONSOLE_LIBEDIT="$editing" >&2
fi
cmake --build "$build" --target plakor-console -j "$jobs" >&2

if [ "$fresh" = yes ]; then
    rm -f "$demo/data/plakor.dat" "$demo/data/plakor.dat.kept-"* "$demo/data/.plakor.dat."*
fi
mkdir -p "$demo/data" "$demo/plugins"
for plugin in $plugins; do
    [ -e "$demo/$plugin" ] || echo "sample plug-in of the demo" > "$demo/$plugin"
done

if [ -t 0 ]; then
    echo "Demo registry in $demo, with the plug-in files:" >&2
    echo "  $plugins" >&2
    if [ -e "$demo/data/plakor.dat" ]; then
        echo "It keeps the records of earlier runs; tools/demo.sh --fresh starts it empty." >&2
    fi
    echo "Try: add 0,plugins/camera.so   then: dir   and: quit" >&2
    echo "The console is $build/tools/plakor-console; to run it by name:" >&2
    echo "  export PATH=\"$build/tools:\$PATH\"" >&2
fi
exec "$build/tools/plakor-console" -C "$demo" "$@"
