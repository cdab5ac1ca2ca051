/*
 * Turns control bytes in text bound for the terminal into visible \xHH. EscapeControls works on
 * one text by itself and lets newlines through. EscapeRecordPaths also asks the library for the
 * records whose paths hold such bytes, rewrites their lines inside a listing, and then passes the
 * result through EscapeControls for whatever is left.
 */
#include "escape.h"

#include <cstdio>
#include <vector>

#include "command/texts.h"
#include "plakor.h"

namespace console {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string Escaped(unsigned char c) {
    // An escape is four characters and a NUL, so it fits; byte 0x1b gives \x1b.
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", c);
    return text;
}

bool HasControl(const char* path) {
    for (const char* p = path; *p != '\0'; ++p)
        if (IsControl(static_cast<unsigned char>(*p))) return true;
    return false;
}

std::string EscapeAll(const char* path) {
    std::string text;
    for (const char* p = path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        text += IsControl(c) ? Escaped(c) : std::string(1, *p);
    }
    return text;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::string(prefix).size(), prefix) == 0;
}

// The records whose path holds a control byte; few or none.
std::vector<TDllInfo> RecordsWithControls() {
    std::vector<TDllInfo> found;
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type) {
        int count = get_dll_list(type, nullptr, 0);
        if (count <= 0) continue;
        std::vector<TDllInfo> records(static_cast<std::size_t>(count));
        // The loop below stops at the smaller of copied and count, so it stays inside records even
        // if the list grew after it was counted.
        int copied = get_dll_list(type, records.data(), count);
        for (int i = 0; i < copied && i < count; ++i)
            if (HasControl(records[static_cast<std::size_t>(i)].filepath))
                found.push_back(records[static_cast<std::size_t>(i)]);
    }
    return found;
}

// The line of a listing for a record, with its path as given.
std::string RecordLine(const TDllInfo& info, const std::string& path) {
    return std::to_string(info.id) + "    " + plakor::kTypeNames[info.type] + "    " + path +
           "\n";
}

}  // namespace

std::string EscapeControls(const std::string& text) {
    std::string shown;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        shown += IsControl(c) && ch != '\n' ? Escaped(c) : std::string(1, ch);
    }
    return shown;
}

std::string EscapeRecordPaths(const std::string& text) {
    // A text with neither start goes back before the library is asked for anything.
    if (!StartsWith(text, "list size = ") && !StartsWith(text, "list info:\n")) return text;
    std::string shown = text;
    for (const TDllInfo& info : RecordsWithControls()) {
        // Each record's line follows the header's or the one before it.
        std::string raw = "\n" + RecordLine(info, info.filepath);
        // The match begins at the newline before the line; at + 1 and size - 1 leave that newline
        // in place.
        std::size_t at = shown.find(raw);
        if (at != std::string::npos)
            shown.replace(at + 1, raw.size() - 1, RecordLine(info, EscapeAll(info.filepath)));
    }
    // This must come last: once the control bytes are escaped, the raw paths would no longer be
    // found in shown.
    return EscapeControls(shown);
}

}  // namespace console
