#include "integer_text.h"

#include <climits>

int get_str_type(const char* text, int /*reserved*/) {
    if (text == nullptr) return 0;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '\0') return 0;
    long long value = 0;
    bool too_large = false;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        if (!too_large) {
            value = value * 10 + (*p - '0');
            too_large = value > static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (too_large || (!negative && value > INT_MAX)) return 2;
    return 1;
}
