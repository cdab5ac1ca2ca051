// Saving the file: what a save writes, replaces and leaves behind, and how it fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plakor.h"
#include "command.h"
#include "manage.h"
#include "registry_file.h"
#include "file_fixture.h"
#include "test_util.h"

namespace {

using plakor::CipherKeys;
using plakor::EncodeImage;
using plakor_test::Exists;
using plakor_test::FileTest;
using plakor_test::kFile;
using plakor_test::ListDir;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using Bytes = std::vector<unsigned char>;

TEST_F(FileTest, UnchangedUpdateDoesNotTouchTheFile) {
    WriteRecords({Record(0, "a.so", 6001)});
    CManage registry;
    struct stat before;
    ASSERT_EQ(stat(kFile, &before), 0);
    TDllInfo same = Record(0, "a.so", 6001);
    EXPECT_EQ(registry.UpdateDllInfo(&same), 0);
    TDllInfo taken = Record(0, "a.so", 7000);
    EXPECT_EQ(registry.UpdateDllInfo(&taken), ERR_ALREADY_EXISTS);
    EXPECT_EQ(registry.DelDllInfo(7001), ERR_NOT_FOUND);
    struct stat after;
    ASSERT_EQ(stat(kFile, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // a save would rename a new file in
}

TEST_F(FileTest, SaveLeavesNoTemporaryFiles) {
    Touch("a.so");
    CManage registry;
    for (int type = 0; type <= 2; ++type) {
        TDllInfo info = Record(type, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
    }
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

TEST(NoDataDir, ChangesStayInMemoryAndNoDirectoryIsMade) {
    ScratchDir dir(false);
    Touch("a.so");
    CManage registry;
    TDllInfo info = Record(0, "a.so");
    EXPECT_EQ(registry.AddDllInfo(&info), 0);
    EXPECT_EQ(registry.GetDllInfo(info.id, nullptr), 0);
    EXPECT_EQ(registry.DelDllInfo(info.id), 0);
    EXPECT_FALSE(Exists("data"));
}

// A failed save returns -984 and leaves memory and file as they were.
using FailedSave = FileTest;

TEST_F(FailedSave, FileIsADirectory) {
    Touch("a.so");
    Touch("b.so");
    ASSERT_EQ(mkdir(kFile, 0755), 0);
    CManage registry;
    EXPECT_TRUE(All(registry).empty());
    TDllInfo info = Record(0, "a.so");
    EXPECT_EQ(registry.AddDllInfo(&info), ERR_SAVE_FAILED);
    EXPECT_TRUE(All(registry).empty());
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

TEST_F(FailedSave, FileSizeLimit) {
    WriteRecords({Record(0, "a.so", 6001), Record(1, "b.so", 6002)});
    const Bytes before = ReadBytes(kFile);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Too small for three records; SIGXFSZ ignored, so write fails.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {200, 200};
        setrlimit(RLIMIT_FSIZE, &limit);
        CManage registry;
        Touch("new.so");
        TDllInfo add = Record(0, "new.so");
        int rc = registry.AddDllInfo(&add);
        bool unchanged = registry.GetDllInfo(6003, nullptr) == ERR_NOT_FOUND;
        _exit(rc == ERR_SAVE_FAILED && unchanged && ReadBytes(kFile) == before ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadBytes(kFile), before);
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

// Every save removes every temporary file of an earlier save, however
// recent and whatever process its name says made it: only the holder of
// the directory lock makes them.  Other files are left alone.
TEST_F(FileTest, TemporaryFilesAreRemovedAtEverySave) {
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    auto temp = [](pid_t pid, int n) {
        return "data/.plakor.dat." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
    };
    const std::string running = temp(getppid(), 0);
    const std::string random = "data/.plakor.dat.0123456789abcdef.tmp";
    const std::string other = "data/plakor.notes.tmp";
    for (const std::string& path : {temp(dead, 0), running, random, other}) Touch(path);
    Touch("a.so");
    CManage registry;
    EXPECT_TRUE(Exists(temp(dead, 0)));  // loading removes nothing
    for (int save = 1; save <= 2; ++save) {
        SCOPED_TRACE(save);
        Touch(temp(dead, save));  // just left by a killed process
        TDllInfo info = Record(save, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        EXPECT_FALSE(Exists(temp(dead, 0)));
        EXPECT_FALSE(Exists(temp(dead, save)));
        EXPECT_FALSE(Exists(running));
        EXPECT_FALSE(Exists(random));
        EXPECT_TRUE(Exists(other));
    }
}

// After every kind of change, at the front, middle and end, the file holds
// exactly the image of the list in memory.
TEST_F(FileTest, FileIsTheImageOfTheListAfterEveryChange) {
    for (const char* path : {"a.so", "b.so", "c.so", "d.so"}) Touch(path);
    CManage registry;
    auto expect_file_matches = [&](const char* step) {
        std::vector<TDllInfo> list;
        std::string listing;
        plakor::Command(registry, "dir", &listing);
        for (int id = 6000; id <= 6010; ++id) {
            TDllInfo info{};
            if (registry.GetDllInfo(id, &info) == 0) list.push_back(info);
        }
        EXPECT_EQ(ReadBytes(kFile), EncodeImage(list, CipherKeys())) << step;
        CManage reloaded;
        EXPECT_EQ(Listing(reloaded), listing) << step;
    };
    for (const char* path : {"a.so", "b.so", "c.so", "d.so"}) {
        TDllInfo info = Record(1, path);
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        expect_file_matches(path);
    }
    for (TDllInfo info :
         {Record(0, "b.so", 6001), Record(2, "a.so", 6003), Record(0, "c.so", 6004)}) {
        ASSERT_EQ(registry.UpdateDllInfo(&info), 0) << info.id;
        expect_file_matches("update");
    }
    for (int id : {6002, 6001, 6004}) {
        ASSERT_EQ(registry.DelDllInfo(id), 0);
        expect_file_matches("del");
    }
    TDllInfo again = Record(0, "d.so");
    ASSERT_EQ(registry.AddDllInfo(&again), 0);
    expect_file_matches("add after deletes");
}

// A save keeps the permission bits and, where the process may, the owner
// of the file it replaces.
TEST_F(FileTest, SaveKeepsModeAndOwner) {
    Touch("a.so");
    for (mode_t mode : {0600, 0640, 0444, 0604}) {
        SCOPED_TRACE(mode);
        // A new file each time: a user other than root cannot write over
        // the read-only file of the turn before.
        unlink(kFile);
        WriteRecords({Record(0, "a.so", 6001)});
        ASSERT_EQ(chmod(kFile, mode), 0);
        bool chowned = chown(kFile, 4321, 4322) == 0;  // only as root
        CManage registry;
        TDllInfo info = Record(1, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        struct stat st;
        ASSERT_EQ(stat(kFile, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (chowned) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }
    }
}

// A symbolic link at data/plakor.dat is read through, but never replaced
// by a regular file: changes fail with ERR_SAVE_FAILED and change nothing.
TEST_F(FileTest, SymlinkedFileLoadsButIsNotReplaced) {
    WriteRecords({Record(0, "a.so", 6001)});
    ASSERT_EQ(rename(kFile, "real.dat"), 0);
    ASSERT_EQ(symlink("../real.dat", kFile), 0);
    const Bytes before = ReadBytes("real.dat");
    CManage registry;
    EXPECT_EQ(Ids(registry), (std::vector<int>{6001}));
    TDllInfo info = Record(1, "a.so");
    EXPECT_EQ(registry.AddDllInfo(&info), ERR_SAVE_FAILED);
    EXPECT_EQ(registry.DelDllInfo(6001), ERR_SAVE_FAILED);
    EXPECT_EQ(Ids(registry), (std::vector<int>{6001}));
    struct stat st;
    ASSERT_EQ(lstat(kFile, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadBytes("real.dat"), before);
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

}  // namespace
