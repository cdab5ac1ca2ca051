// What the fuzzers and their seed generator share: a scratch directory
// with plug-in files, the records of the starting registry, and checks
// that stop the run on the first broken property.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plakor.h"
#include "paths.h"
#include "registry_file.h"
#include "support.h"

namespace plakor_fuzz {

// Plug-in files made in the scratch directory.  The first six are the
// starting registry's; the rest are free to add.  "lib" is a directory.
inline const std::vector<std::string>& Plugins() {
    static const std::vector<std::string> plugins = {
        "a.so", "lib/b.so", "c.so", "d.so", "lib/e.so", "f.so",
        "free.so", "lib/free.so", "p", "abcdefghijklmnopqrstuvwxyz012.so"};
    return plugins;
}

// Two records of each kind; the largest identifier is at the ceiling, so
// that an add takes the smallest free one.
inline std::vector<TDllInfo> StartingRecords() {
    const int ids[] = {6001, 6002, 6003, 6010, 59999, 60000};
    std::vector<TDllInfo> records;
    for (int i = 0; i < 6; ++i) {
        TDllInfo r{};
        r.id = ids[i];
        r.type = i % 3;
        std::strcpy(r.filepath, Plugins()[static_cast<std::size_t>(i)].c_str());
        records.push_back(r);
    }
    return records;
}

inline std::vector<unsigned char> StartingImage() {
    return plakor::EncodeImage(StartingRecords(), plakor::CipherKeys());
}

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "broken property: %s\n", what.c_str());
    std::abort();
}

// Takes a plain text, so that a passing check allocates nothing.
inline void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

inline std::string& ScratchPath() {
    static std::string path;
    return path;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return std::remove(path);
}

inline void RemoveScratch() {
    if (ScratchPath().empty() || chdir("/") != 0) return;
    nftw(ScratchPath().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

inline std::string Absolute(const std::string& path, const std::string& cwd) {
    return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
}

// Rewrites libFuzzer's relative paths (corpus directories, files and the
// path options) as absolute ones, since the fuzzers change directory
// before libFuzzer reads or writes them.  The new texts live until exit.
inline void MakePathArgumentsAbsolute(int* argc, char*** argv) {
    static const char* const kPathOptions[] = {"-artifact_prefix=", "-exact_artifact_path=",
                                               "-dict=", "-features_dir=", "-seed_inputs="};
    char cwd[4096];
    if (argc == nullptr || argv == nullptr || getcwd(cwd, sizeof cwd) == nullptr) return;
    for (int i = 1; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        std::string rewritten;
        if (arg[0] != '-') rewritten = Absolute(arg, cwd);
        for (const char* option : kPathOptions)
            if (arg.rfind(option, 0) == 0 && arg.find(',') == std::string::npos)
                rewritten = option + Absolute(arg.substr(std::strlen(option)), cwd);
        if (!rewritten.empty() && rewritten != arg) (*argv)[i] = strdup(rewritten.c_str());
    }
}

// Makes a temporary directory the current one, with the plug-in files
// (and data/ when asked), and removes it when the process exits.
inline void EnterScratchDirectory(bool with_data_dir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/plakor-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Check(mkdtemp(name.data()) != nullptr && chdir(name.data()) == 0, "scratch directory");
    ScratchPath() = name.data();
    std::atexit(RemoveScratch);
    mkdir("lib", 0755);
    for (const std::string& plugin : Plugins()) std::ofstream(plugin).put('x');
    if (with_data_dir) mkdir(plakor::kDataDir, 0755);
}

inline void WriteFile(const std::string& path, const unsigned char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.good()) Fail("write " + path);
}

inline std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// What the registry holds, kind by kind, through the exports.
inline std::vector<TDllInfo> ExportedRecords(int type) {
    int count = get_dll_list(type, nullptr, 0);
    Check(count >= 0, "get_dll_list count");
    std::vector<TDllInfo> records(static_cast<std::size_t>(count));
    Check(get_dll_list(type, records.data(), count) == count, "get_dll_list changed");
    return records;
}

inline std::vector<TDllInfo> OfKind(const std::vector<TDllInfo>& records, int type) {
    std::vector<TDllInfo> some;
    for (const TDllInfo& r : records)
        if (r.type == type) some.push_back(r);
    return some;
}

inline bool SameRecords(const std::vector<TDllInfo>& a, const std::vector<TDllInfo>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(TDllInfo)) == 0);
}

// Every record a registry can hold: a kind 0 to 2, an identifier 6000 to
// 60000, a NUL-terminated path shorter than 32 characters naming a file.
inline const char* RecordFault(const TDllInfo& r, int type) {
    if (r.type != type) return "listed under another kind";
    if (r.id < plakor::kMinFileId || r.id > plakor::kMaxFileId) return "identifier";
    if (std::memchr(r.filepath, '\0', sizeof r.filepath) == nullptr) return "path not ended";
    if (std::strlen(r.filepath) > PLAKOR_PATH_MAX) return "path too long";
    if (is_file_exist(r.filepath) == 0) return "no file at the path";
    return nullptr;
}

inline void CheckRecord(const TDllInfo& r, int type) {
    if (const char* fault = RecordFault(r, type))
        Fail("record " + std::to_string(r.id) + ": " + fault);
}

}  // namespace plakor_fuzz
