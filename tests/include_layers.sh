#!/bin/sh
# The library's includes run one way: support, the file codec, the file
# code, the registry, the commands, the C interface (docs/design.md).
# Prints every include of a later layer and fails when there is one.
set -eu
src=${1:-$(dirname "$0")/../src}
cd "$src"
grep -o '#include "[^"]*"' */*.h */*.cpp | sed 's/:#include "/ /; s/"$//' | awk '
function layer(path) {
    if (path ~ /^support\//) return 0
    if (path ~ /registry\/(registry_file|kind_path_index)\./) return 1
    if (path ~ /registry\/(sys_calls|paths|background_close|file_identity|plugin_check|reload|loader|keep_aside|replace|directory_lock|change_notice)\./) return 2
    if (path ~ /^registry\//) return 3
    if (path ~ /^command\//) return 4
    if (path ~ /^api\//) return 5
    return -1  # the public header and the system headers
}
layer($2) > layer($1) { print $1 " includes " $2 ", a later layer"; bad = 1 }
END { exit bad }'
