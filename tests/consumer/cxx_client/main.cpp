// Adds plug-ins through operator commands and lists them, before and after
// a restart, in a temporary directory that it removes before it exits.
#include <plakor.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "cxx_client: %s\n", what.c_str());
        ++failures;
    }
}

// Runs one command, sizing the buffer from what the library asks for.
std::string Run(const std::string& line, int* result) {
    size_t needed = 0;
    *result = plakor_command_n(line.c_str(), nullptr, 0, &needed);
    if (needed == 0) return {};
    std::vector<char> out(needed);
    // "dir" changes nothing, so running it twice gives the same text.
    *result = plakor_command_n(line.c_str(), out.data(), out.size(), &needed);
    return std::string(out.data());
}

void Exercise() {
    Check(plakor_init() == PLAKOR_OK, "plakor_init failed");
    int result = 0;
    plakor_command_n("add 0,eye.so", nullptr, 0, nullptr);
    plakor_command_n("add 2,arm.so", nullptr, 0, nullptr);
    Check(get_vision_dll_list(nullptr) == 1 && get_robot_dll_list(nullptr) == 1,
          "commands did not add the records");
    Check(plakor_deinit() == PLAKOR_OK, "plakor_deinit failed");

    Check(plakor_init() == PLAKOR_OK, "second plakor_init failed");
    const std::string listing = Run("dir", &result);
    Check(result == PLAKOR_OK, "\"dir\" failed");
    Check(listing.find("list size = 2") == 0 &&
              listing.find("eye.so") != std::string::npos &&
              listing.find("arm.so") != std::string::npos,
          "listing after restart:\n" + listing);
    Check(plakor_command("frobnicate", nullptr) == ERR_INVALID_COMMAND,
          "unknown command accepted");
    Check(plakor_deinit() == PLAKOR_OK, "second plakor_deinit failed");
}

}  // namespace

int main() {
    const fs::path previous = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "plakor-cxx-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("cxx_client: temporary directory");
        return 2;
    }
    const fs::path dir = pattern;
    fs::current_path(dir);
    fs::create_directory("data");
    std::ofstream("eye.so").put('\0');
    std::ofstream("arm.so").put('\0');

    Exercise();

    // The page in /dev/shm the registries of data/ shared outlives them.
    struct stat st;
    if (stat("data", &st) == 0) {
        char name[64];
        std::snprintf(name, sizeof name, "/dev/shm/plakor-%jx-%jx",
                      static_cast<std::uintmax_t>(st.st_dev),
                      static_cast<std::uintmax_t>(st.st_ino));
        std::remove(name);
    }
    fs::current_path(previous);
    fs::remove_all(dir);
    if (failures == 0) std::printf("cxx_client: ok\n");
    return failures == 0 ? 0 : 1;
}
