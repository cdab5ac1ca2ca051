#include "load_settings.h"

#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace plakor {

namespace {

std::string CurrentDirectory() {
    std::vector<char> buf(PATH_MAX);
    for (int i = 0; i < 8; ++i) {
        if (getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
        buf.resize(buf.size() * 2);
    }
    return "";
}

std::string Directory(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

#if defined(__x86_64__)
// The x86-64 micro-architecture level of this processor (1 to 4), as
// the loader picks its glibc-hwcaps subdirectories.
int X86Level() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 1;
    const unsigned c1 = c;
    unsigned ext_c = 0;
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) ext_c = c;
    unsigned b7 = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) b7 = b;
    auto has = [](unsigned reg, int bit) { return (reg >> bit) & 1u; };
    bool v2 = has(c1, 0) && has(c1, 9) && has(c1, 13) && has(c1, 19) && has(c1, 20) &&
              has(c1, 23) && has(ext_c, 0);
    if (!v2) return 1;
    std::uint64_t xcr0 = 0;
    if (has(c1, 27)) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (std::uint64_t{hi} << 32) | lo;
    }
    bool ymm = (xcr0 & 0x6) == 0x6;
    bool v3 = ymm && has(c1, 12) && has(c1, 22) && has(c1, 26) && has(c1, 28) && has(c1, 29) &&
              has(b7, 3) && has(b7, 5) && has(b7, 8) && has(ext_c, 5);
    if (!v3) return 2;
    bool zmm = (xcr0 & 0xe6) == 0xe6;
    bool v4 = zmm && has(b7, 16) && has(b7, 17) && has(b7, 28) && has(b7, 30) && has(b7, 31);
    return v4 ? 4 : 3;
}
#endif

// The subdirectories glibc 2.36 tries in each search directory on this
// machine, in its order: glibc-hwcaps by level, then the legacy ones.
std::vector<std::string> HwcapSubdirectories(const std::string& platform) {
    std::vector<std::string> subdirs;
#if defined(__x86_64__)
    for (int level = X86Level(); level >= 2; --level)
        subdirs.push_back("glibc-hwcaps/x86-64-v" + std::to_string(level) + "/");
    if (!platform.empty()) {
        const std::string p = platform + "/";
        subdirs.insert(subdirs.end(), {"tls/" + p + "x86_64/", "tls/" + p, "tls/x86_64/",
                                       "tls/", p + "x86_64/", p, "x86_64/"});
    }
#else
    (void)platform;
#endif
    return subdirs;
}

int CollectObject(struct dl_phdr_info* info, std::size_t, void* data) {
    auto* names = static_cast<std::vector<std::string>*>(data);
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
        names->push_back(info->dlpi_name);
    return 0;
}

}  // namespace

LoadSettings LoadSettingsFromEnvironment() {
    LoadSettings settings;
    const char* path = std::getenv("LD_LIBRARY_PATH");
    if (path != nullptr && getauxval(AT_SECURE) == 0) {
        settings.has_library_path = true;
        settings.library_path = path;
    }
    settings.cwd = CurrentDirectory();
    const char* platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM));
    if (platform != nullptr) settings.platform = platform;
    settings.hwcap_subdirs = HwcapSubdirectories(settings.platform);
    return settings;
}

LoadHost ThisProcessHost() {
    LoadHost host;
    host.kind = LoadHost::Kind::kProcess;
    host.program = "/proc/self/exe";
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n > 0) host.program_origin = Directory(std::string(buf.data(), n));
    dl_iterate_phdr(CollectObject, &host.loaded);
    return host;
}

LoadHost ProgramHost(const std::string& path) {
    LoadHost host;
    host.kind = LoadHost::Kind::kProgram;
    host.program = path;
    char* real = realpath(path.c_str(), nullptr);
    if (real != nullptr) {
        host.program_origin = Directory(real);
        std::free(real);
    }
    return host;
}

}  // namespace plakor
