// Disks and file systems that fail in ways a plain error return does not
// show: a rename that reports an error but took effect, a directory sync
// that fails and takes the restore with it, an operator's mv right after
// a rename, a crash in the middle of a kept copy, and reads whose reload
// cannot open the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "plakor.h"
#include "command.h"
#include "manage.h"
#include "paths.h"
#include "registry_file.h"
#include "sys_calls.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

using plakor_reliability::FileLoadsWhole;
using plakor_reliability::StrayFiles;
using plakor_reliability::Take;
using plakor_test::Exists;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using Bytes = std::vector<unsigned char>;

bool IsDirectory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// A seam whose calls a test may bend, one hook per call.
class BentSysCalls : public plakor::SysCalls {
public:
    std::function<int(int fd)> fsync;
    std::function<int(int, const char*, int, const char*, unsigned)> renameat;
    std::function<int(int, const char*, int, mode_t)> openat;
    std::function<ssize_t(int, const void*, std::size_t)> write;
    std::function<int(int, const char*, int, const char*)> linkat;

    int Fsync(int fd) override { return fsync ? fsync(fd) : SysCalls::Fsync(fd); }
    int Renameat(int a, const char* from, int b, const char* to, unsigned flags) override {
        return renameat ? renameat(a, from, b, to, flags)
                        : SysCalls::Renameat(a, from, b, to, flags);
    }
    int Openat(int dir, const char* path, int flags, mode_t mode) override {
        return openat ? openat(dir, path, flags, mode) : SysCalls::Openat(dir, path, flags, mode);
    }
    ssize_t Write(int fd, const void* buf, std::size_t size) override {
        return write ? write(fd, buf, size) : SysCalls::Write(fd, buf, size);
    }
    int Linkat(int a, const char* from, int b, const char* to) override {
        return linkat ? linkat(a, from, b, to) : SysCalls::Linkat(a, from, b, to);
    }
};

void WriteFile(const std::vector<TDllInfo>& records) {
    for (const TDllInfo& r : records) Touch(r.filepath);
    plakor_test::WriteBytes(plakor::kDataFile, plakor::EncodeImage(records, plakor::CipherKeys()));
}

// Every directory sync fails from some point on (a disk turned read-only):
// the restore of the old file fails with it.  The change is reported as
// failed, never as made, and the registry reads back what the disk holds.
TEST(DiskFault, FailedDirectorySyncIsNeverASuccess) {
    ScratchDir dir;
    WriteFile({Record(DLL_TYPE_VISION, "a.so", 6001)});
    Touch("b.so");
    BentSysCalls sys;
    CManage registry(plakor::CipherKeys(), sys);
    sys.fsync = [](int fd) {
        if (IsDirectory(fd)) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    };
    TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
    EXPECT_EQ(registry.AddDllInfo(&info), ERR_SAVE_FAILED);
    EXPECT_EQ(registry.DelDllInfo(6001), ERR_SAVE_FAILED);
    sys.fsync = nullptr;
    CManage fresh;
    EXPECT_EQ(Take(registry), Take(fresh));
    EXPECT_TRUE(StrayFiles().empty());
}

// A rename that reports an error after it took effect, as over some
// network file systems: the change is there, so it is made.
TEST(DiskFault, RenameThatReportsAnErrorButTookEffectIsTakenAsDone) {
    ScratchDir dir;
    WriteFile({Record(DLL_TYPE_VISION, "a.so", 6001)});
    Touch("b.so");
    BentSysCalls sys;
    sys.renameat = [](int a, const char* from, int b, const char* to, unsigned flags) {
        int result = renameat2(a, from, b, to, flags);
        if (result == 0 && std::string(to) == plakor::kFileName) {
            errno = EIO;
            return -1;
        }
        return result;
    };
    CManage registry(plakor::CipherKeys(), sys);
    TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
    EXPECT_EQ(registry.AddDllInfo(&info), PLAKOR_OK);
    CManage fresh;
    EXPECT_EQ(fresh.GetDllInfo(info.id, nullptr), PLAKOR_OK);
    EXPECT_EQ(Take(registry), Take(fresh));
    EXPECT_TRUE(StrayFiles().empty());
}

// An operator moves another file into place right after the registry's
// rename: the registry holds the file it wrote, not the operator's, and
// its next read loads the operator's file.
TEST(DiskFault, FileMovedInRightAfterTheRenameIsNotTakenForTheOneWritten) {
    ScratchDir dir;
    WriteFile({Record(DLL_TYPE_VISION, "a.so", 6001)});
    Touch("b.so");
    Touch("op.so");
    const Bytes operators =
        plakor::EncodeImage({Record(DLL_TYPE_ROBOT, "op.so", 6100)}, plakor::CipherKeys());
    plakor_test::WriteBytes("operators.dat", operators);
    BentSysCalls sys;
    sys.renameat = [](int a, const char* from, int b, const char* to, unsigned flags) {
        int result = renameat2(a, from, b, to, flags);
        if (result == 0 && std::string(to) == plakor::kFileName)
            rename("operators.dat", plakor::kDataFile);
        return result;
    };
    CManage registry(plakor::CipherKeys(), sys);
    TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
    EXPECT_EQ(registry.AddDllInfo(&info), PLAKOR_OK);
    sys.renameat = nullptr;
    EXPECT_EQ(ReadBytes(plakor::kDataFile), operators);
    EXPECT_EQ(registry.GetDllInfo(6100, nullptr), PLAKOR_OK);
    EXPECT_EQ(registry.GetDllInfo(info.id, nullptr), ERR_NOT_FOUND);
    CManage fresh;
    EXPECT_EQ(Take(registry), Take(fresh));
}

// Without hard links a kept copy is a copy: a process killed while writing
// it leaves no kept copy that lacks the file's bytes, and the next save
// keeps the file whole.
TEST(DiskFault, KeptCopyCutShortByACrashIsNeverLeftUnderItsName) {
    ScratchDir dir;
    // A record whose plug-in file is gone: the file does not load whole.
    WriteFile({Record(DLL_TYPE_VISION, "a.so", 6001), Record(DLL_TYPE_MOTOR, "gone.so", 6002)});
    ASSERT_EQ(unlink("gone.so"), 0);
    Touch("b.so");
    const Bytes start = ReadBytes(plakor::kDataFile);
    pid_t pid = fork();
    if (pid == 0) {
        BentSysCalls sys;
        sys.linkat = [](int, const char*, int, const char*) {
            errno = EPERM;
            return -1;
        };
        sys.write = [](int, const void*, std::size_t) -> ssize_t { _exit(3); };
        CManage registry(plakor::CipherKeys(), sys);
        TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
        registry.AddDllInfo(&info);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "no write was reached";
    for (const std::string& name : plakor_test::ListDir(plakor::kDataDir))
        EXPECT_NE(name.rfind("plakor.dat.kept-", 0), 0u) << name << " left incomplete";
    EXPECT_EQ(ReadBytes(plakor::kDataFile), start);

    CManage registry;
    TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
    EXPECT_EQ(registry.AddDllInfo(&info), PLAKOR_OK);
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), start);
    EXPECT_TRUE(StrayFiles().empty());
}

// Another process changed the file, and this process cannot open it (no
// descriptors left, or a permission): its reads fail rather than serve
// the old records, until the file can be read again.
TEST(ReadFault, ReadWhoseReloadFailsReportsIt) {
    ScratchDir dir;
    WriteFile({Record(DLL_TYPE_VISION, "a.so", 6001)});
    Touch("b.so");
    BentSysCalls sys;
    CManage registry(plakor::CipherKeys(), sys);
    TDllInfo other = Record(DLL_TYPE_VISION, "b.so");
    {
        CManage writer;
        ASSERT_EQ(writer.AddDllInfo(&other), PLAKOR_OK);
    }
    for (int error : {EMFILE, EACCES}) {
        SCOPED_TRACE(error);
        sys.openat = [error](int, const char*, int, mode_t) {
            errno = error;
            return -1;
        };
        TDllInfo out;
        EXPECT_EQ(registry.GetDllInfo(6001, &out), ERR_LOAD_FAILED);
        EXPECT_EQ(registry.GetDllList(DLL_TYPE_VISION, nullptr, 0), ERR_LOAD_FAILED);
        std::string text;
        EXPECT_EQ(plakor::Command(registry, "dir", &text), ERR_LOAD_FAILED);
        EXPECT_EQ(text, "");
    }
    sys.openat = nullptr;
    EXPECT_EQ(registry.GetDllList(DLL_TYPE_VISION, nullptr, 0), 2);
    EXPECT_EQ(registry.GetDllInfo(other.id, nullptr), PLAKOR_OK);
}

}  // namespace
