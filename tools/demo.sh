#!/bin/sh
# Builds plakor-console and opens it on a demo registry: demo/ with a data/
# directory and a few sample plug-in files.  Arguments are passed on to the
# console, so "tools/demo.sh -c dir" or a script on standard input work too.
# PLAKOR_DEMO_BUILD and PLAKOR_DEMO_DIR choose other build and demo folders.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLAKOR_DEMO_BUILD:-$root/build-demo}
demo=${PLAKOR_DEMO_DIR:-$root/demo}
plugins="plugins/camera.so plugins/scanner.so plugins/arm.so plugins/gripper.so"

have_libedit() {
    command -v pkg-config >/dev/null 2>&1 && pkg-config --exists libedit
}

# Line editing needs libedit-dev (and pkg-config to find it): installed
# here when we may, otherwise named, and the console is built without it.
if ! have_libedit; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "demo.sh: installing libedit-dev and pkg-config for line editing" >&2
        apt-get update >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y libedit-dev pkg-config >&2
    else
        echo "demo.sh: no line editing or history; for them, run:" >&2
        echo "  sudo apt-get install libedit-dev pkg-config" >&2
    fi
fi
editing=OFF
if have_libedit; then editing=ON; fi

# Build output goes to standard error, so that standard output is the console's.
# A build made without libedit is configured again once libedit is there.
cached=$(sed -n 's/^PLAKOR_CONSOLE_LIBEDIT:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ ! -f "$build/CMakeCache.txt" ] || [ "$cached" != "$editing" ]; then
    generator=
    if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
        generator="-GNinja"
    fi
    cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release \
        -DPLAKOR_BUILD_TESTS=OFF -DPLAKOR_CONSOLE_LIBEDIT="$editing" >&2
fi
cmake --build "$build" --target plakor-console >&2

mkdir -p "$demo/data" "$demo/plugins"
for plugin in $plugins; do
    [ -e "$demo/$plugin" ] || echo "sample plug-in of the demo" > "$demo/$plugin"
done

if [ -t 0 ]; then
    echo "Demo registry in $demo, with the plug-in files:" >&2
    echo "  $plugins" >&2
    echo "Try: add 0,plugins/camera.so   then: dir   and: quit" >&2
fi
exec "$build/tools/plakor-console" -C "$demo" "$@"
