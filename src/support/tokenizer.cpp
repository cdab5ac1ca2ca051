#include "tokenizer.h"

#include <cstring>

char* sys_strtok(char* /*reserved*/, const char* delimiters, char** cursor) {
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr)
        return nullptr;
    char* start = *cursor;
    char* end = start + std::strcspn(start, delimiters);
    if (*end == '\0') {
        *cursor = nullptr;
    } else {
        *end = '\0';
        *cursor = end + 1;
    }
    return start;
}
