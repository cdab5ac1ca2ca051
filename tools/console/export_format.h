// The text form of a registry that --export writes and --import reads
// (docs/export-format.md): a first line naming the format and its
// version, one record a line, in list order, as
//   IDENTIFIER <TAB> KIND <TAB> PATH
// with each byte of the path outside printable ASCII, and the backslash,
// written as \xHH, and an end line that counts the records, so that a
// text cut short is told from a whole one.  Pure functions over text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "plakor.h"

namespace console {

// The first line, without its newline.
constexpr const char* kExportHeader = "# plakor registry export 2";
constexpr const char* kExportHeaderVersion1 = "# plakor registry export 1";

// A text larger than this is refused unread: twice the largest export
// (54,001 records of the longest escaped path, under 8 MB).
constexpr std::size_t kMaxTextSize = 16u << 20;

// At most this many bad lines are reported one by one.
constexpr std::size_t kMaxReportedProblems = 100;

// "vision", "motor" or "robot"; null for a kind outside 0 to 2.
const char* KindName(int type);

// The path with every byte below 0x20 or above 0x7E, and the backslash,
// as \xHH (lower-case hex), so that the text reads back byte for byte.
std::string EscapePath(const char* path);

// A field of the text as a message shows it: in single quotes, with every
// byte outside printable ASCII (NUL included) as \xHH, and no more than
// its first 40 bytes, followed by its length, when it is longer.
std::string Quote(const std::string& field);

// One record's line, newline included.
std::string FormatRecordLine(const TDllInfo& record);

// What a line of the text is, after the first.
enum class LineKind { kSkipped, kRecord, kEnd, kBad };

// Reads one line (without its newline; a final CR is dropped): blank and
// '#' lines are skipped; a record line fills *record, an end line
// *count.  What is wrong with a bad line goes to *problem, in words.
LineKind ParseRecordLine(const std::string& line, TDllInfo* record, std::size_t* count,
                         std::string* problem);

// The end line for count records, newline included: "# end: 2 records".
std::string FormatEndLine(std::size_t count);

// A record of the text with the number of the line it is on.
struct TextRecord {
    TDllInfo record;
    std::size_t line;
};

// What is wrong with one line, in words.
struct TextProblem {
    std::size_t line;
    std::string text;
};

struct ParsedText {
    std::vector<TextRecord> records;            // the good record lines
    std::vector<TextProblem> problems;          // the first kMaxReportedProblems
    std::size_t bad_lines = 0;                  // all of them
    std::size_t record_lines = 0;               // good and bad record lines
    bool has_end_line = false;
    // 1 for a text earlier consoles wrote, which has no end line: it is
    // read as whole, since nothing can tell.
    int version = 2;
};

// Whether a text must end with its end line: an import's must, so that a
// text cut short changes nothing; one the operator edits in place need
// not (when it has one, its count must be right).
enum class EndLine { kRequired, kOptional };

// Reads a whole text: the first line, then record lines (blank lines and
// '#' comments skipped; one carriage return at a line's end dropped),
// then the end line.  Each record is checked against those before it
// (identifiers and kind and path pairs are unique) and with
// plugin_exists, which tells whether a path names a plug-in file.
ParsedText ParseText(const std::string& text, EndLine end_line,
                     const std::function<bool(const char*)>& plugin_exists);

}  // namespace console
