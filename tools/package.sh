#!/usr/bin/env bash
# Builds the Debian packages libplakor1, libplakor-dev and plakor-console
# from this tree into OUTDIR:
#   tools/package.sh OUTDIR
# The tree (its tracked and new files, not build folders) is copied into a
# scratch folder and built there with dpkg-buildpackage, which writes its
# results beside the tree it builds; its log is OUTDIR/build.log.  What
# the build needs (dpkg-dev and debian/control's Build-Depends) is
# installed first with apt-get when run as root, and otherwise named in
# one command to run.  DEB_BUILD_OPTIONS=nocheck leaves out the test suite.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)

# debian/control's Build-Depends, one package a line, without versions and
# without those of the tests under nocheck; debhelper-compat is debhelper's.
build_depends() {
    awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, "") }
         on && /^[A-Za-z-]+:/ && !/^Build-Depends:/ { on = 0 }
         on { print }' "$root/debian/control" | tr ',' '\n' |
        while read -r name rest; do
            [ -n "$name" ] || continue
            case " ${DEB_BUILD_OPTIONS:-} " in
                *" nocheck "*) case $rest in *'<!nocheck>'*) continue ;; esac ;;
            esac
            [ "$name" = debhelper-compat ] && name=debhelper
            echo "$name"
        done
}

installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

missing_packages() {
    local missing=() name
    installed dpkg-dev || missing+=(dpkg-dev)
    for name in $(build_depends); do installed "$name" || missing+=("$name"); done
    echo "${missing[*]}"
}

missing=$(missing_packages)
if [ -n "$missing" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "package.sh: installing $missing" >&2
    apt-get update >&2
    # shellcheck disable=SC2086  # one word per package
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >&2
    missing=$(missing_packages)
fi
if [ -n "$missing" ]; then
    echo "package.sh: building the packages needs packages this machine lacks; install them with" >&2
    echo "  sudo apt-get update && sudo apt-get install $missing" >&2
    exit 1
fi

mkdir -p "$1"
out=$(cd "$1" && pwd)

# The package's version is the project's: refuse to build when they differ.
project_version=$(sed -n 's/^project(plakor VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
package_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
if [ "$project_version" != "$package_version" ]; then
    echo "$0: CMakeLists.txt says $project_version, debian/changelog $package_version" >&2
    exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/plakor-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
src="$scratch/plakor-$package_version"
mkdir "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$src"
else
    tar -C "$root" --exclude='./build*' --exclude=./out --exclude=./demo \
        -cf - . | tar -xf - -C "$src"
fi

# The debug symbol packages are left out: OUTDIR gets the three packages.
options="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }noautodbgsym"
log="$out/build.log"
echo "package.sh: building with dpkg-buildpackage (minutes, with the test suite); log: $log" >&2
(cd "$src" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -b -us -uc) >"$log" 2>&1 || {
    tail -n 80 "$log" >&2
    echo "$0: dpkg-buildpackage failed; the whole log is $log" >&2
    exit 1
}
cp "$scratch"/*.deb "$scratch"/*.changes "$scratch"/*.buildinfo "$out/"
ls "$scratch"/*.deb | xargs -n1 basename
