// Paths as the operator names them from the directory the console was
// started in: after "-C demo", data/ is "demo/data/".  Messages and the
// commands they suggest use these, so that both work where they are read.
#pragma once

#include <string>
#include <vector>

namespace console {

// Records the -C directories, in the order they were entered.
void SetStartDirectories(const std::vector<std::string>& directories);

// path (relative to the registry's directory) as seen from the start.
std::string Shown(const std::string& path);

// "plakor-console", with the -C that reaches the registry from the start.
std::string ConsoleInvocation();

// A word for a shell command line: text as it is when it holds only
// characters that need no quoting, else in single quotes.
std::string ShellWord(const std::string& text);

}  // namespace console
