/*
 * Keeps one process-wide prefix, built from the -C directories, and puts it before relative paths
 * so that messages and suggested commands work from where the console was started.
 * SetStartDirectories must run before the other functions can reflect it.
 */
#include "shown_path.h"

namespace console {

namespace {

std::string g_prefix;  // "" or a directory ending in '/'

}  // namespace

void SetStartDirectories(const std::vector<std::string>& directories) {
    g_prefix.clear();
    for (const std::string& dir : directories) {
        if (dir.empty() || dir == ".") continue;
        // An absolute directory replaces what came before: "demo", "sub" gives "demo/sub/", but
        // "demo", "/srv" gives "/srv/".
        g_prefix = dir[0] == '/' ? dir : g_prefix + dir;
        if (g_prefix.back() != '/') g_prefix += '/';
    }
}

std::string Shown(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    return g_prefix + path;
}

std::string ConsoleInvocation() {
    if (g_prefix.empty()) return "plakor-console";
    // Drops the final slash, except for the root itself.
    std::string dir = g_prefix.size() > 1 ? g_prefix.substr(0, g_prefix.size() - 1) : g_prefix;
    return "plakor-console -C " + ShellWord(dir);
}

std::string ShellWord(const std::string& text) {
    const char* plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:@%";
    // Empty text is quoted as '', or the shell would see no word.
    if (!text.empty() && text.find_first_not_of(plain) == std::string::npos) return text;
    std::string quoted = "'";
    // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace console
