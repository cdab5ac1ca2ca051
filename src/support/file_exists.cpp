#include "file_exists.h"

#include <sys/stat.h>

int is_file_exist(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
