#include "export_format.h"

#include <cstdio>
#include <cstring>

#include "registry_file.h"
#include "escape.h"

namespace console {

namespace {

constexpr const char* kKindNames[] = {"vision", "motor", "robot"};
constexpr const char* kHeaderStart = "# plakor registry export ";

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The identifier field: decimal digits alone, 6000 to 60000.
bool ParseId(const std::string& field, int* id, std::string* problem) {
    bool digits = !field.empty() && field.size() <= 6 &&
                  field.find_first_not_of("0123456789") == std::string::npos;
    long value = digits ? std::stol(field) : -1;
    if (value < 6000 || value > 60000) {
        *problem = "identifier '" + EscapePath(field.c_str()) +
                   "' is not a number from 6000 to 60000";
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
    *problem = "kind '" + EscapePath(field.c_str()) + "' is not vision, motor or robot";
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
    if (path.empty()) {
        *problem = "the path is empty";
    } else if (path.size() > PLAKOR_PATH_MAX) {
        *problem = "the path is longer than 31 characters";
    } else if (path.find('\0') != std::string::npos || plakor::HasControlByte(path.c_str())) {
        *problem = "the path holds a control byte";
    } else {
        std::memset(filepath, 0, sizeof filepath);
        std::memcpy(filepath, path.data(), path.size());
        return true;
    }
    return false;
}

}  // namespace

const char* KindName(int type) {
    return plakor::ValidKind(type) ? kKindNames[type] : nullptr;
}

std::string EscapePath(const char* path) {
    std::string out;
    for (const char* p = path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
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

std::string FormatRecordLine(const TDllInfo& record) {
    const char* kind = KindName(record.type);
    return std::to_string(record.id) + "\t" + (kind != nullptr ? kind : "?") + "\t" +
           EscapePath(record.filepath) + "\n";
}

LineKind ParseRecordLine(const std::string& text, TDllInfo* record, std::string* problem) {
    std::string line = text;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') return LineKind::kSkipped;
    std::size_t first_tab = line.find('\t');
    std::size_t second_tab =
        first_tab == std::string::npos ? std::string::npos : line.find('\t', first_tab + 1);
    if (second_tab == std::string::npos) {
        *problem = "expected IDENTIFIER, KIND and PATH separated by tabs";
        return LineKind::kBad;
    }
    TDllInfo parsed;
    std::memset(&parsed, 0, sizeof parsed);
    if (!ParseId(line.substr(0, first_tab), &parsed.id, problem) ||
        !ParseKind(line.substr(first_tab + 1, second_tab - first_tab - 1), &parsed.type,
                   problem) ||
        !ParsePath(line.substr(second_tab + 1), parsed.filepath, problem))
        return LineKind::kBad;
    *record = parsed;
    return LineKind::kRecord;
}

bool ParseHeaderLine(const std::string& text, std::string* problem) {
    std::string line = text;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == kExportHeader) return true;
    if (line.rfind(kHeaderStart, 0) == 0)
        *problem = "format version '" + EscapePath(line.c_str() + std::strlen(kHeaderStart)) +
                   "' is not one this console reads (1)";
    else
        *problem = std::string("not a registry export: the first line must be '") +
                   kExportHeader + "'";
    return false;
}

}  // namespace console
