// Tab completion of command lines: command words, kinds, identifiers of
// the registry, and plug-in paths under the current directory.
#pragma once

#include <string>
#include <vector>

namespace console {

struct Completion {
    std::string token;                 // the end of the line being completed
    std::vector<std::string> choices;  // what token may become, sorted
};

// The completions of the line typed so far (the text before the cursor).
// Identifiers come from the library, which must be initialised.
Completion Complete(const std::string& typed);

// The longest text that every choice begins with.
std::string CommonPrefix(const std::vector<std::string>& choices);

}  // namespace console
