/*
 * Gives tests a throwaway working directory, plain file helpers and a fixture that starts and
 * stops the library inside that directory. The process's current directory is the shared state:
 * ScratchDir changes it, and the relative paths used by Touch, AnnounceChangeByHand and the
 * fixture resolve beneath it. LibraryTest therefore creates the directory before plakor_init and
 * deinitialises before deleting it.
 */
#include "test_util.h"

#include "shared_page.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>

namespace plakor_test {

namespace {

// lstat keeps a symbolic link from being followed: the link itself is unlinked and its target
// stays untouched.
void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken permissions away from a directory; without read, write and search
        // rights its entries could be neither listed nor removed.
        chmod(path.c_str(), 0700);
        for (const std::string& name : ListDir(path)) RemoveTree(path + "/" + name);
        // st was filled before the directory went, so the page's name can still be derived from it
        // after rmdir.
        rmdir(path.c_str());
        // The page the registries of a data/ here shared, if any.
        shm_unlink(plakor::SharedPage::NameOf(st).text);
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

ScratchDir::ScratchDir(bool with_data_dir) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd");
    previous_ = cwd;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/plakor-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name.data();
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
    if (with_data_dir) mkdir("data", 0755);
}

ScratchDir::~ScratchDir() {
    // Going back first lets a path_ built from a relative TMPDIR resolve as it did at creation.
    if (chdir(previous_.c_str()) != 0) std::perror("chdir");
    RemoveTree(path_);
}

void Touch(const std::string& path) {
    // For "a/b/c.so" this makes "a", then "a/b"; a directory that already exists only makes mkdir
    // fail, which is ignored.
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    // Append mode keeps what an existing file holds and makes it one byte longer.
    std::ofstream(path, std::ios::app).put('x');
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void AnnounceChangeByHand() {
    struct stat st;
    if (stat("data", &st) != 0) return;
    std::unique_ptr<plakor::SharedPage> page =
        plakor::SharedPage::Open(plakor::PosixSysCalls(), st, false);
    if (page != nullptr) page->Advance(plakor::PageChange());  // files unknown
}

// A dangling symbolic link counts as existing, since lstat looks at the link itself.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // readdir's order is the file system's own (hashed on ext4, newest
    // first on tmpfs), so the tests see the names sorted.
    std::sort(names.begin(), names.end());
    return names;
}

TDllInfo Record(int type, const std::string& path, int id) {
    TDllInfo info{};
    info.id = id;
    info.type = type;
    // Copying at most size - 1 bytes into a zeroed record keeps the final NUL; a longer path is
    // cut.
    std::strncpy(info.filepath, path.c_str(), sizeof info.filepath - 1);
    return info;
}

// Compares the bytes after the path's NUL too, so both records need their unused bytes set alike,
// as Record does by zeroing.
bool SameRecord(const TDllInfo& a, const TDllInfo& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void LibraryTest::SetUp() {
    dir_ = new ScratchDir();
    ASSERT_EQ(plakor_init(), 0);
}

void LibraryTest::TearDown() {
    plakor_deinit();
    delete dir_;
}

int LibraryTest::Add(int type, const std::string& path) {
    Touch(path);
    TDllInfo info = Record(type, path);
    EXPECT_EQ(add_dll_info(&info), 0) << path;
    // The id is whatever add_dll_info left in info, which started as 0.
    return info.id;
}

std::string LibraryTest::Run(const std::string& line, int* result) {
    // One run into a buffer larger than any listing of the tests.
    std::vector<char> out(1 << 22, '\0');
    size_t needed = 0;
    int rc = plakor_command_n(line.c_str(), out.data(), out.size(), &needed);
    if (result != nullptr) *result = rc;
    EXPECT_LE(needed, out.size());
    return needed == 0 ? std::string() : std::string(out.data());
}

void LibraryTest::Restart() {
    ASSERT_EQ(plakor_deinit(), 0);
    ASSERT_EQ(plakor_init(), 0);
}

std::uint32_t TestSeed() {
    std::uint32_t seed = 0;
    const char* given = std::getenv("PLAKOR_TEST_SEED");
    if (given != nullptr && *given != '\0') {
        char* end = nullptr;
        // strtoull reports overflow only through errno, which it never clears itself. "-1" wraps
        // to the largest 64-bit value and is caught by the range test.
        errno = 0;
        const unsigned long long value = std::strtoull(given, &end, 10);
        if (*end != '\0' || errno != 0 || value > UINT32_MAX)
            ADD_FAILURE() << "PLAKOR_TEST_SEED=" << given << " is not a 32-bit number";
        seed = static_cast<std::uint32_t>(value);
    } else {
        seed = std::random_device{}();
    }
    std::cout << "[   SEED   ] " << SeedNote(seed) << std::endl;
    return seed;
}

std::string SeedNote(std::uint32_t seed) {
    return "seed " + std::to_string(seed) + " (PLAKOR_TEST_SEED=" + std::to_string(seed) +
           " replays it)";
}

}  // namespace plakor_test
