#include "escape.h"

namespace plakor {

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool HasControlByte(const char* text) {
    for (const char* p = text; *p != '\0'; ++p)
        if (IsControlByte(static_cast<unsigned char>(*p))) return true;
    return false;
}

void AppendEscaped(std::string* out, const char* text) {
    static const char kHex[] = "0123456789abcdef";
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!IsControlByte(c)) {
            out->push_back(*p);
            continue;
        }
        // Holds no terminating NUL, so the append below must pass the size: 0x1B yields the four
        // characters \x1b.
        const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        out->append(escape, sizeof escape);
    }
}

std::string Escaped(const char* text) {
    std::string out;
    AppendEscaped(&out, text);
    return out;
}

}  // namespace plakor
