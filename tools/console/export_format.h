// The text form of a registry that --export writes and --import reads
// (docs/export-format.md): a first line naming the format and its
// version, then one record a line, in list order, as
//   IDENTIFIER <TAB> KIND <TAB> PATH
// with each byte of the path outside printable ASCII, and the backslash,
// written as \xHH.  Pure functions over text.
#pragma once

#include <string>

#include "plakor.h"

namespace console {

// The first line, without its newline.
constexpr const char* kExportHeader = "# plakor registry export 1";

// "vision", "motor" or "robot"; null for a kind outside 0 to 2.
const char* KindName(int type);

// The path with every byte below 0x20 or above 0x7E, and the backslash,
// as \xHH (lower-case hex), so that the text reads back byte for byte.
std::string EscapePath(const char* path);

// One record's line, newline included.
std::string FormatRecordLine(const TDllInfo& record);

// What a line of the text is, after the first.
enum class LineKind { kSkipped, kRecord, kBad };

// Reads one line (without its newline; a final CR is dropped): blank and
// '#' lines are skipped; a record line fills *record.  What is wrong
// with a bad line goes to *problem, in words.
LineKind ParseRecordLine(const std::string& line, TDllInfo* record, std::string* problem);

// Whether the first line names this format; *problem says why not.
bool ParseHeaderLine(const std::string& line, std::string* problem);

}  // namespace console
