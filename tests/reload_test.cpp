// Reloads of the registry file: a file replaced while it is read, and the
// reload that compares the new image with the last one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plakor.h"
#include "registry/loader.h"
#include "registry/paths.h"
#include "registry/registry_file.h"
#include "test_util.h"

namespace {

using plakor::CipherKeys;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

void WriteRegistry(const char* path, const std::vector<TDllInfo>& records) {
    for (const TDllInfo& r : records) Touch(r.filepath);
    plakor_test::WriteBytes(path, plakor::EncodeImage(records, CipherKeys()));
}

// Renames another registry file over data/plakor.dat at the first read of
// the file, as another process's save does; counts the opens of the path.
class ReplacingSysCalls : public plakor::SysCalls {
public:
    int Open(const char* path, int flags, mode_t mode) override {
        if (std::strcmp(path, plakor::kDataFile) == 0) ++opens_;
        return SysCalls::Open(path, flags, mode);
    }
    ssize_t Read(int fd, void* buf, std::size_t size) override {
        if (!replaced_) {
            replaced_ = true;
            EXPECT_EQ(std::rename("data/next.dat", plakor::kDataFile), 0);
        }
        return SysCalls::Read(fd, buf, size);
    }
    int opens_ = 0;
    bool replaced_ = false;
};

// A file replaced by rename while it is read keeps its contents: the load
// takes them as the file it pinned, and does not start again.
TEST(PinnedLoad, FileReplacedWhileReadLoadsOnce) {
    ScratchDir dir;
    WriteRegistry(plakor::kDataFile, {Record(0, "a.so", 6001), Record(1, "b.so", 6002)});
    WriteRegistry("data/next.dat", {Record(2, "c.so", 6003)});
    struct stat first;
    ASSERT_EQ(stat(plakor::kDataFile, &first), 0);
    ReplacingSysCalls sys;
    plakor::LoadedRegistry loaded = plakor::LoadPinnedRegistry(sys, CipherKeys());
    EXPECT_EQ(sys.opens_, 1);
    ASSERT_EQ(loaded.status, plakor::LoadStatus::kLoaded);
    ASSERT_EQ(loaded.records.size(), 2u);
    EXPECT_EQ(loaded.records[1].id, 6002);
    ASSERT_NE(loaded.pin, nullptr);
    EXPECT_EQ(loaded.identity.kind, plakor::FileIdentity::Kind::kRegular);
    EXPECT_EQ(loaded.identity.ino, first.st_ino);
    // The path names the new file now, so the next look sees a change.
    EXPECT_FALSE(plakor::SameFile(plakor::StatRegistryFile(sys), loaded.identity));
}

}  // namespace
