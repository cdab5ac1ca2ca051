/*
 * Turns registry records into lines of text and reads such a text back. ParseText takes lines from
 * Lines, has ParseRecordLine classify and split them, checks well-formed records against SeenLines
 * and reports through Problems. A bad first line ends the reading, while later faults are
 * collected so that one pass shows them together. No file is opened here: the caller's
 * plugin_exists answers for the plug-ins.
 */
#include "export_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "escape.h"
#include "registry_file.h"

namespace console {

namespace {

// Indexed by kind number, so the order must follow DLL_TYPE_VISION to DLL_TYPE_ROBOT.
constexpr const char* kKindNames[] = {"vision", "motor", "robot"};
constexpr const char* kHeaderStart = "# plakor registry export ";
constexpr const char* kEndStart = "# end:";
constexpr const char* kEndForm = "'# end: N records'";
// Counted before escaping: 40 unprintable bytes show as 160 characters.
constexpr std::size_t kQuotedBytes = 40;

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Signs, blanks and the empty field fail here, so the number conversions that follow this test
// always find digits and do not throw for lack of them.
bool AllDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string WithoutFinalReturn(const std::string& line) {
    if (!line.empty() && line.back() == '\r') return line.substr(0, line.size() - 1);
    return line;
}

// The identifier field: decimal digits alone, 6000 to 60000.
bool ParseId(const std::string& field, int* id, std::string* problem) {
    // At most six digits reach stol, so it cannot overflow. Leading zeros count towards the six:
    // "006000" reads as 6000, while "0006000" becomes -1 and is refused.
    long value = AllDigits(field) && field.size() <= 6 ? std::stol(field) : -1;
    if (value < 6000 || value > 60000) {
        *problem = "identifier " + Quote(field) + " is not a number from 6000 to 60000";
        return false;
    }
    *id = static_cast<int>(value);
    return true;
}

bool ParseKind(const std::string& field, int* type, std::string* problem) {
    for (int t = DLL_TYPE_VISION; t <= DLL_TYPE_ROBOT; ++t)
        if (field == kKindNames[t]) {
            *type = t;
            return true;
        }
    *problem = "kind " + Quote(field) + " is not vision, motor or robot";
    return false;
}

// Undoes EscapePath into out; false on a backslash not followed by x and
// two hex digits.
bool UnescapePath(const std::string& field, std::string* out, std::string* problem) {
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out->push_back(field[i]);
            continue;
        }
        // Three more bytes must follow the backslash. In a\x5cb it stands at i = 1 of 6 bytes, so
        // 4 < 6 holds; the digits 5 and 12 give 5 * 16 + 12 = 92, and the loop goes on at b. A
        // failed step leaves -1 for the next, so no byte past the end is read.
        const bool room = i + 3 < field.size();
        int high = room && field[i + 1] == 'x' ? HexDigit(field[i + 2]) : -1;
        int low = high >= 0 ? HexDigit(field[i + 3]) : -1;
        if (low < 0) {
            *problem = "the path has a backslash that is not \\xHH (write a backslash as \\x5c)";
            return false;
        }
        out->push_back(static_cast<char>(high * 16 + low));
        i += 3;
    }
    return true;
}

bool ParsePath(const std::string& field, char (&filepath)[32], std::string* problem) {
    std::string path;
    if (!UnescapePath(field, &path, problem)) return false;
    // The checks see the unescaped bytes, so a path of 31 bytes may take 124 characters in the
    // text. NUL is searched for in the std::string first, because HasControlByte receives a C
    // string, which would end at it.
    if (path.empty()) {
        *problem = "the path is empty";
    } else if (path.size() > PLAKOR_PATH_MAX) {
        *problem = "the path is longer than 31 characters";
    } else if (path.find('\0') != std::string::npos || plakor::HasControlByte(path.c_str())) {
        *problem = "the path holds a control byte";
    } else {
        // Zeroing the whole array ends the path with a NUL, which PairKey's comparison and hash
        // depend on.
        std::memset(filepath, 0, sizeof filepath);
        std::memcpy(filepath, path.data(), path.size());
        return true;
    }
    return false;
}

// "# end: N records" (or "1 record"), blanks around it aside.
bool ParseEndLine(const std::string& line, std::size_t* count, std::string* problem) {
    // The find succeeds because ParseRecordLine calls this after IsEndLine has accepted the line.
    std::string rest = line.substr(line.find(kEndStart) + std::strlen(kEndStart));
    std::size_t begin = rest.find_first_not_of(" \t");
    std::size_t end = rest.find_last_not_of(" \t");
    rest = begin == std::string::npos ? "" : rest.substr(begin, end - begin + 1);
    // "2 records" splits at its first space. A second space would leave " records" as the word,
    // and a tab would leave a single piece; both are refused. The plural is not checked against
    // the number: "1 records" passes.
    std::size_t blank = rest.find(' ');
    std::string number = rest.substr(0, blank);
    std::string word = blank == std::string::npos ? "" : rest.substr(blank + 1);
    if (!AllDigits(number) || number.size() > 6 || (word != "records" && word != "record")) {
        *problem = "the end line must be " + std::string(kEndForm) + ", not " + Quote(line);
        return false;
    }
    *count = static_cast<std::size_t>(std::stoul(number));
    return true;
}

// A prefix test: "# end: soon" is taken for a malformed end line, not for a comment.
bool IsEndLine(const std::string& line) {
    std::size_t start = line.find_first_not_of(" \t");
    return start != std::string::npos &&
           line.compare(start, std::strlen(kEndStart), kEndStart) == 0;
}

// What is wrong with a first line that is not the header.
std::string HeaderProblem(const std::string& line) {
    const std::string wanted = std::string("the first line must be '") + kExportHeader + "'";
    // The order picks the most exact message. A byte order mark would also fail the header test
    // below, and a text with carriage returns alone arrives as one long line. ParseText has
    // dropped a final return already, so one found here lies inside the line.
    if (line.rfind("\xef\xbb\xbf", 0) == 0)
        return "the text starts with a byte order mark (BOM): save it without one";
    if (line.find('\r') != std::string::npos)
        return "the lines end in a carriage return alone: save the text with newlines";
    if (line.rfind(kHeaderStart, 0) != 0)
        return "not a registry export: " + wanted + ", not " + Quote(line);
    std::string version = line.substr(std::strlen(kHeaderStart));
    return "format version " + Quote(version) + " is not one this console reads (1 or 2)";
}

std::string KindAndPath(const TDllInfo& record) {
    return std::string(KindName(record.type)) + " " + Quote(EscapePath(record.filepath));
}

// The lines each identifier and each kind and path pair were first on.
// A kind and path as a key of its own, with no allocation of its own.
struct PairKey {
    int type;
    char path[sizeof(TDllInfo::filepath)];
    // Compares up to the NUL, the same bytes PairKeyHash covers; equal keys must have equal
    // hashes.
    bool operator==(const PairKey& other) const {
        return type == other.type && std::strcmp(path, other.path) == 0;
    }
};

struct PairKeyHash {
    // Adding the kind after the multiplication gives one path three different hashes for kinds 0,
    // 1 and 2.
    std::size_t operator()(const PairKey& key) const {
        return std::hash<std::string_view>()(std::string_view(key.path)) * 3 +
               static_cast<std::size_t>(key.type);
    }
};

// The first line of each identifier and of each kind and path.
struct SeenLines {
    std::unordered_map<int, std::size_t> of_id;
    std::unordered_map<PairKey, std::size_t, PairKeyHash> of_pair;
};

// What is wrong with a well-formed record on line number, or "": an
// identifier or a kind and path of an earlier line, a missing plug-in.
std::string RecordProblem(const TDllInfo& record, std::size_t number, SeenLines* seen,
                          const std::function<bool(const char*)>& plugin_exists) {
    auto id = seen->of_id.emplace(record.id, number);
    PairKey key{record.type, {}};
    std::memcpy(key.path, record.filepath, sizeof key.path);
    auto pair = seen->of_pair.emplace(key, number);
    if (!id.second)
        return "identifier " + std::to_string(record.id) + " is also on line " +
               std::to_string(id.first->second);
    if (!pair.second)
        return KindAndPath(record) + " is also on line " + std::to_string(pair.first->second);
    if (!plugin_exists(record.filepath))
        return "plug-in file " + Quote(EscapePath(record.filepath)) + " does not exist";
    return "";
}

// Collects the problems of a text, keeping the first few whole.
class Problems {
public:
    explicit Problems(ParsedText* parsed) : parsed_(parsed) {}
    // bad_lines goes on counting after the list is full, so the total stays exact.
    void Add(std::size_t line, const std::string& text) {
        ++parsed_->bad_lines;
        if (parsed_->problems.size() < kMaxReportedProblems)
            parsed_->problems.push_back(TextProblem{line, text});
    }

private:
    ParsedText* parsed_;
};

// The lines of a text one at a time, without their newline.
class Lines {
public:
    // Keeps a reference, so the text must outlive this object.
    explicit Lines(const std::string& text) : text_(text) {}
    // The next line into *line; false after the last.
    bool Next(std::string* line) {
        // A final newline starts no further line: "a\nb\n" gives two lines, and an empty text
        // gives none.
        if (start_ >= text_.size()) return false;
        std::size_t end = text_.find('\n', start_);
        if (end == std::string::npos) end = text_.size();
        line->assign(text_, start_, end - start_);
        start_ = end + 1;
        ++number_;
        return true;
    }
    std::size_t number() const { return number_; }  // of the line last read

private:
    const std::string& text_;
    std::size_t start_ = 0;
    std::size_t number_ = 0;
};

}  // namespace

const char* KindName(int type) {
    // The test comes first because kKindNames has no entry for other numbers.
    return plakor::ValidKind(type) ? kKindNames[type] : nullptr;
}

std::string EscapePath(const char* path) {
    std::string out;
    for (const char* p = path; *p != '\0'; ++p) {
        // Where char is signed, byte 0xE9 would otherwise reach the format as a negative int and
        // print as ffffffe9, cut short by the buffer.
        unsigned char c = static_cast<unsigned char>(*p);
        // The backslash is escaped too; otherwise a path that holds the four characters \x41 would
        // read back as A.
        if (IsPrintableAscii(c) && c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
    return out;
}

std::string Quote(const std::string& field) {
    std::string out = "'";
    const std::size_t shown = field.size() < kQuotedBytes ? field.size() : kQuotedBytes;
    for (std::size_t i = 0; i < shown; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        // A backslash passes as it is, so quoting the result of EscapePath does not escape it
        // twice.
        if (IsPrintableAscii(c)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
    // A field of 45 bytes ends as ...' (45 bytes) after its first 40; one of exactly 40 is shown
    // whole.
    if (shown == field.size()) return out + "'";
    return out + "...' (" + std::to_string(field.size()) + " bytes)";
}

std::string FormatRecordLine(const TDllInfo& record) {
    const char* kind = KindName(record.type);
    // A kind without a name is written as "?", which ParseKind refuses when the text is read back.
    return std::to_string(record.id) + "\t" + (kind != nullptr ? kind : "?") + "\t" +
           EscapePath(record.filepath) + "\n";
}

std::string FormatEndLine(std::size_t count) {
    return "# end: " + std::to_string(count) + (count == 1 ? " record\n" : " records\n");
}

LineKind ParseRecordLine(const std::string& text, TDllInfo* record, std::size_t* count,
                         std::string* problem) {
    const std::string line = WithoutFinalReturn(text);
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return LineKind::kSkipped;
    // Tested ahead of the '#' check, since an end line starts with '#' too and would be skipped as
    // a comment.
    if (IsEndLine(line))
        return ParseEndLine(line, count, problem) ? LineKind::kEnd : LineKind::kBad;
    if (line[start] == '#') return LineKind::kSkipped;
    std::size_t first_tab = line.find('\t');
    std::size_t second_tab =
        first_tab == std::string::npos ? std::string::npos : line.find('\t', first_tab + 1);
    if (second_tab == std::string::npos) {
        *problem = "expected IDENTIFIER, KIND and PATH separated by tabs";
        return LineKind::kBad;
    }
    // Filled aside and copied at the end, so a bad line leaves the caller's record untouched.
    TDllInfo parsed;
    std::memset(&parsed, 0, sizeof parsed);
    if (!ParseId(line.substr(0, first_tab), &parsed.id, problem) ||
        !ParseKind(line.substr(first_tab + 1, second_tab - first_tab - 1), &parsed.type,
                   problem))
        return LineKind::kBad;
    // A tab at the end of the line is refused here as well. Spaces after the path are not trimmed;
    // they belong to it.
    if (line.find('\t', second_tab + 1) != std::string::npos) {
        *problem = "a field after the path: a line holds IDENTIFIER, KIND and PATH alone "
                   "(a tab in a path is written \\x09)";
        return LineKind::kBad;
    }
    if (!ParsePath(line.substr(second_tab + 1), parsed.filepath, problem))
        return LineKind::kBad;
    *record = parsed;
    return LineKind::kRecord;
}

ParsedText ParseText(const std::string& text, EndLine end_line,
                     const std::function<bool(const char*)>& plugin_exists) {
    ParsedText parsed;
    Problems problems(&parsed);
    Lines lines(text);
    std::string line;
    if (!lines.Next(&line)) {
        problems.Add(1, std::string("the text is empty: the first line must be '") +
                            kExportHeader + "'");
        return parsed;
    }
    // Both sides are compared without a final return, so a text with CRLF line ends is accepted.
    const std::string first = WithoutFinalReturn(line);
    if (first == kExportHeaderVersion1) parsed.version = 1;
    if (first != kExportHeader && parsed.version != 1) {
        problems.Add(1, HeaderProblem(first));
        return parsed;
    }
    // Room for every record at once (growing would hold two copies), but
    // never more than a registry holds, whatever the text.
    const std::size_t most =
        std::min(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
                 plakor::kMaxRecords);
    parsed.records.reserve(most);
    SeenLines seen;
    seen.of_id.reserve(most);
    seen.of_pair.reserve(most);
    std::size_t end_at = 0;  // the end line's number, once read
    while (lines.Next(&line)) {
        const std::size_t number = lines.number();
        TDllInfo record;
        std::size_t count = 0;
        std::string problem;
        LineKind kind = ParseRecordLine(line, &record, &count, &problem);
        if (kind == LineKind::kSkipped) continue;
        // Blank lines and comments have been passed over already. Anything else after the end line
        // is a fault, a second end line included, and is left out of record_lines.
        if (end_at != 0) {
            problems.Add(number, "a line after the end line (line " + std::to_string(end_at) +
                                     "): is this more than one text?");
            continue;
        }
        // kBad alone does not tell a bad end line from a bad record. Sorting it out here keeps it
        // out of record_lines, and setting end_at even for a bad one avoids a second report that
        // the end line is missing.
        if (IsEndLine(line)) {
            end_at = number;
            parsed.has_end_line = true;
            if (kind == LineKind::kBad)
                problems.Add(number, problem);
            else if (count != parsed.record_lines)
                problems.Add(number, "the end line counts " + std::to_string(count) +
                                         " records, but the text holds " +
                                         std::to_string(parsed.record_lines));
            continue;
        }
        if (kind == LineKind::kRecord)
            problem = RecordProblem(record, number, &seen, plugin_exists);
        // Bad record lines count as well: with three record lines, one of them bad, "# end: 3
        // records" is still right and adds no problem of its own.
        ++parsed.record_lines;
        if (problem.empty())
            parsed.records.push_back(TextRecord{record, number});
        else
            problems.Add(number, problem);
    }
    if (end_at == 0 && end_line == EndLine::kRequired && parsed.version != 1) {
        std::string whole = FormatEndLine(parsed.record_lines);
        // Drops the newline FormatEndLine adds, since the line is quoted inside a message.
        whole.pop_back();
        problems.Add(lines.number(), "the text ends without its end line: it may have been cut "
                                   "short (a whole one ends with '" + whole + "')");
    }
    return parsed;
}

}  // namespace console
