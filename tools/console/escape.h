// Shows the library's texts without letting a record's path drive the
// terminal or forge a line of a listing.
#pragma once

#include <string>

namespace console {

// text with every control byte (below 0x20, and 0x7F) but the newline
// written as \xHH.
std::string EscapeControls(const std::string& text);

// A listing or record text with the control bytes of each record's path
// escaped, newlines included; other texts are returned as they are.
// Reads the records from the library, which must be initialised.
std::string EscapeRecordPaths(const std::string& text);

}  // namespace console
