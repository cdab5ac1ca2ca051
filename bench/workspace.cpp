#include "workspace.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "paths.h"
#include "registry_file.h"
#include "settings.h"
#include "shared_page.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

const char* const kKindWords[] = {"vision", "motor", "robot"};

std::string& RunRoot() {
    static std::string root;
    return root;
}

// Pads to at least five digits: "case-" and 7 give "case-00007". The text holds at most 63
// characters.
std::string Numbered(const char* prefix, int number, const char* suffix) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%05d%s", prefix, number, suffix);
    return text;
}

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure; close comes first below so that the descriptor is released
    // either way.
    bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && ok;
}

bool MakePluginFile(const std::string& path) {
    const std::string content = "plug-in " + path + "\n";
    return WriteFile(path, content.data(), content.size());
}

bool MakePluginFiles() {
    if (!fs::create_directory("plugins")) return false;
    for (int i = 0; i < kLargestRegistry; ++i)
        if (!MakePluginFile(PluginPath(i))) return false;
    for (int i = 0; i < kSpareFiles; ++i)
        if (!MakePluginFile(SpareRecord(i).filepath)) return false;
    return true;
}

std::string MakeTempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "plakor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return "";
    return pattern;
}

}  // namespace

// Index 4 has kind 4 % 3 = 1 and gives "plugins/motor_plugin_00004.so".
std::string PluginPath(int index) {
    std::string prefix = std::string("plugins/") + kKindWords[KindOf(index)] + "_plugin_";
    return Numbered(prefix.c_str(), index, ".so");
}

int KindOf(int index) { return index % 3; }

TDllInfo RecordAt(int index) {
    TDllInfo info{};
    info.id = kFirstId + index;
    info.type = KindOf(index);
    std::snprintf(info.filepath, sizeof info.filepath, "%s", PluginPath(index).c_str());
    return info;
}

std::vector<TDllInfo> Records(int count) {
    std::vector<TDllInfo> records;
    records.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) records.push_back(RecordAt(i));
    return records;
}

// The id stays 0, so a caller that updates an existing record must set it first.
TDllInfo SpareRecord(int which) {
    TDllInfo info{};
    info.type = DLL_TYPE_VISION;
    std::snprintf(info.filepath, sizeof info.filepath, "%s",
                  Numbered("plugins/spare_plugin_", which, ".so").c_str());
    return info;
}

std::size_t RegistryFileSize(int count) {
    return plakor::kHeaderSize + plakor::kRecordSize * static_cast<std::size_t>(count);
}

std::string OwnFile(const char* kind, int n) {
    return std::string("own/") + kind + "_" + std::to_string(n) + ".so";
}

bool MakeOwnFiles(const char* kind, int count) {
    // An existing own/ is accepted, so several kinds can share it.
    if (::mkdir("own", 0755) != 0 && errno != EEXIST) return false;
    for (int n = 0; n < count; ++n) {
        int fd = ::open(OwnFile(kind, n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::close(fd) != 0) return false;
    }
    return true;
}

RunDirectory::RunDirectory() {
    // Saved before the chdir below, so that the destructor can return there.
    original_cwd_ = fs::current_path().string();
    RunRoot() = MakeTempDirectory();
    if (RunRoot().empty() || ::chdir(RunRoot().c_str()) != 0) return;
    ok_ = MakePluginFiles();
}

RunDirectory::~RunDirectory() {
    if (RunRoot().empty()) return;
    if (::chdir(original_cwd_.c_str()) != 0) std::perror("chdir");
    std::error_code ignored;
    fs::remove_all(RunRoot(), ignored);
}

CaseDirectory::CaseDirectory() {
    static int counter = 0;
    path_ = Numbered((RunRoot() + "/case-").c_str(), ++counter, "");
    std::error_code error;
    if (!fs::create_directory(path_, error)) return;
    // The target is resolved from the link's own directory, so it names plugins/ in the run root.
    fs::create_directory_symlink("../plugins", path_ + "/plugins", error);
    if (error || !fs::create_directory(path_ + "/data", error)) return;
    ok_ = ::chdir(path_.c_str()) == 0;
}

void CaseDirectory::Enter() {
    if (ok_ && ::chdir(path_.c_str()) != 0) ok_ = false;
}

CaseDirectory::~CaseDirectory() {
    if (::chdir(RunRoot().c_str()) != 0) std::perror("chdir");
    // The page the registries of data/ shared outlives them, and a later
    // case's data/ of the same inode would find it.
    struct stat data;
    if (::stat((path_ + "/data").c_str(), &data) == 0)
        ::shm_unlink(plakor::SharedPage::NameOf(data).text);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

bool WriteRegistryFile(int count) {
    plakor::CipherKeys keys;
    if (!plakor::CipherKeysFromEnvironment(&keys)) return false;
    std::vector<unsigned char> image = plakor::EncodeImage(Records(count), keys);
    return WriteFile(plakor::kDataFile, image.data(), image.size());
}

OpenRegistry::OpenRegistry(int count) {
    // The order matters: the file must be in place before plakor_init loads it, and the count then
    // shows that no record was dropped.
    ok_ = dir_.ok() && WriteRegistryFile(count) && plakor_init() == PLAKOR_OK &&
          LoadedRecords() == count;
}

OpenRegistry::~OpenRegistry() { plakor_deinit(); }

std::unique_ptr<Fixture>& CurrentFixture() {
    static std::unique_ptr<Fixture> fixture;
    return fixture;
}

std::string& CurrentFixtureKey() {
    static std::string key;
    return key;
}

std::string FixtureKey(const char* function, int count) {
    return std::string(function) + "/" + std::to_string(count);
}

// The cleared key matches no FixtureKey result, since those contain a slash.
void ReleaseFixture() {
    CurrentFixture().reset();
    CurrentFixtureKey().clear();
}

// Passes no buffer and adds up the returned counts.
int LoadedRecords() {
    return get_dll_list(DLL_TYPE_VISION, nullptr, 0) +
           get_dll_list(DLL_TYPE_MOTOR, nullptr, 0) +
           get_dll_list(DLL_TYPE_ROBOT, nullptr, 0);
}

std::size_t HeapInUse() {
    struct mallinfo2 info = ::mallinfo2();
    // Large blocks that malloc maps separately are counted only in hblkhd, so both fields are
    // needed.
    return info.uordblks + info.hblkhd;
}

}  // namespace bench
