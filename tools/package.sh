#!/usr/bin/env bash
# Builds the Debian packages libplakor1, libplakor-dev and plakor-console
# from this tree into OUTDIR:
#   tools/package.sh OUTDIR
# The tree (its tracked and new files, not build folders) is copied into a
# scratch folder and built there with dpkg-buildpackage, which writes its
# results beside the tree it builds.  Needs the packages named in
# debian/control's Build-Depends, and dpkg-dev.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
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
(cd "$src" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -b -us -uc) >"$scratch/build.log" 2>&1 || {
    cat "$scratch/build.log" >&2
    echo "$0: dpkg-buildpackage failed" >&2
    exit 1
}
cp "$scratch"/*.deb "$scratch"/*.changes "$scratch"/*.buildinfo "$out/"
cp "$scratch/build.log" "$out/build.log"
ls "$scratch"/*.deb | xargs -n1 basename
