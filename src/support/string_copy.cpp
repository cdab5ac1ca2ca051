#include "string_copy.h"

#include <cstring>

char* comm_strcpy(char* dst, const char* src, int /*reserved*/) {
    std::size_t n = std::strlen(src);
    std::memcpy(dst, src, n + 1);
    return dst + n;
}
