// Adds records one after another in the current directory until it is
// killed.  After each add that returned 0 it writes "ID KIND PATH" as one
// line on stdout, so that whoever kills it knows which adds were
// acknowledged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "plakor.h"

namespace {

constexpr int kMaxAdds = 5000;

bool MakePlugin(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    return fd >= 0 && close(fd) == 0;
}

bool Report(const TDllInfo& info) {
    char line[64];
    int len = std::snprintf(line, sizeof line, "%d %d %s\n", info.id, info.type, info.filepath);
    // One short write to a pipe is never interleaved or cut.
    return write(STDOUT_FILENO, line, static_cast<std::size_t>(len)) == len;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PLUGIN_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if (mkdir(dir.c_str(), 0755) != 0 || plakor_init() != PLAKOR_OK) return 3;
    for (int n = 0; n < kMaxAdds; ++n) {
        TDllInfo info{};
        info.type = n % 3;
        std::snprintf(info.filepath, sizeof info.filepath, "%s/%d.so", dir.c_str(), n);
        if (!MakePlugin(info.filepath)) return 4;
        int result = add_dll_info(&info);
        if (result != PLAKOR_OK) {
            std::fprintf(stderr, "add %s: %s\n", info.filepath, plakor_error_text(result));
            return 5;
        }
        if (!Report(info)) return 6;
    }
    return 0;
}
