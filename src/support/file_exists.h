// Nonzero when path names an existing regular file (symlinks followed).
#pragma once

int is_file_exist(const char* path);
