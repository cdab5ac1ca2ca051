// Hosts run as system services: under another user, in a data/ whose
// group new files take, where a privileged call can end the process and
// errno is all a refused change tells the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "paths.h"
#include "registry_file.h"
#include "sys_calls.h"
#include "host_process.h"
#include "test_util.h"

namespace {

using plakor_reliability::InHost;
using plakor_reliability::Problem;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// The user and group a service runs as here ("nobody").
constexpr uid_t kServiceUser = 65534;
constexpr gid_t kServiceGroup = 65534;

void WriteRegistry(const std::vector<TDllInfo>& records) {
    for (const TDllInfo& r : records) Touch(r.filepath);
    plakor_test::WriteBytes(plakor::kDataFile, plakor::EncodeImage(records, plakor::CipherKeys()));
}

// Counts the changes of ownership a registry asks for.
class ChownCountingSysCalls : public plakor::SysCalls {
public:
    int Fchown(int fd, uid_t owner, gid_t group) override {
        ++fchowns;
        return SysCalls::Fchown(fd, owner, group);
    }
    int fchowns = 0;
};

// A group of the process other than its effective one, which it may give
// a file it owns: any, for root; else a supplementary group, or none (-1).
gid_t OtherGroupOfProcess() {
    if (geteuid() == 0) return kServiceGroup;
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)) + 1);
    groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()),
                                                     groups.data())));
    for (gid_t group : groups)
        if (group != getegid()) return group;
    return static_cast<gid_t>(-1);
}

// Makes the process the service user, with its group alone.
bool BecomeServiceUser() {
    return setgroups(0, nullptr) == 0 && setresgid(-1, kServiceGroup, -1) == 0 &&
           setresuid(-1, kServiceUser, -1) == 0;
}

struct OwnershipCase {
    const char* name;
    // Sets up the registry's directory; false (with *skip saying why)
    // where this process cannot set the case up.
    std::function<bool(std::string* skip)> prepare;
    bool as_service_user;    // the change is made by the service user
    int fchowns;             // the changes of ownership its save asks for
};

// A data/ whose group every new file takes: the registry's file has it,
// and so does the new file of each save, with no call to give it.
bool SetgidDataDir(std::string* skip) {
    const gid_t group = OtherGroupOfProcess();
    if (group == static_cast<gid_t>(-1)) {
        *skip = "the process has no group but its own";
        return false;
    }
    if (chown(plakor::kDataDir, static_cast<uid_t>(-1), group) != 0 ||
        chmod(plakor::kDataDir, 02775) != 0) {
        *skip = std::string("cannot make data/ setgid: ") + std::strerror(errno);
        return false;
    }
    WriteRegistry({Record(DLL_TYPE_VISION, "a.so", 6001)});
    return true;
}

// The registry's file belongs to another owner (root) or group (any
// user): the new file is given them back.
bool FileOfAnotherOwner(std::string* skip) {
    WriteRegistry({Record(DLL_TYPE_VISION, "a.so", 6001)});
    const gid_t group = OtherGroupOfProcess();
    const uid_t owner = geteuid() == 0 ? kServiceUser : static_cast<uid_t>(-1);
    if (group == static_cast<gid_t>(-1)) {
        *skip = "the process has no group but its own";
        return false;
    }
    if (chown(plakor::kDataFile, owner, group) != 0) {
        *skip = std::string("cannot give the file away: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// root's registry, in a data/ the service user may write: the user's save
// cannot give its new file root's owner or group, so it does not try.
bool RootsFileInTheServicesDataDir(std::string* skip) {
    if (geteuid() != 0) {
        *skip = "only root can hand data/ to another user";
        return false;
    }
    WriteRegistry({Record(DLL_TYPE_VISION, "a.so", 6001)});
    if (chmod(".", 0755) != 0 || chown(plakor::kDataDir, kServiceUser, kServiceGroup) != 0) {
        *skip = std::string("cannot hand data/ over: ") + std::strerror(errno);
        return false;
    }
    return true;
}

const std::vector<OwnershipCase>& OwnershipCases() {
    static const std::vector<OwnershipCase> cases = {
        {"setgid data/", SetgidDataDir, false, 0},
        {"file of another owner or group", FileOfAnotherOwner, false, 1},
        {"root's file saved by the service user", RootsFileInTheServicesDataDir, true, 0},
    };
    return cases;
}

// A save asks for a change of ownership only where the new file lacks the
// old one's owner or group and the process may give them: a filter of
// system calls that ends a service at a privileged call must not meet
// one that can only fail or change nothing.
TEST(Service, SaveChangesOwnershipOnlyWhereNeededAndPossible) {
    for (const OwnershipCase& c : OwnershipCases()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string skip;
        if (!c.prepare(&skip)) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << skip << "\n";
            continue;
        }
        Touch("b.so");
        struct stat old;
        ASSERT_EQ(stat(plakor::kDataFile, &old), 0);
        std::string problem = InHost([&c] {
            if (c.as_service_user && !BecomeServiceUser())
                return std::string("cannot become the service user: ") + std::strerror(errno);
            ChownCountingSysCalls sys;
            CManage registry(plakor::CipherKeys(), sys);
            TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
            const int result = registry.AddDllInfo(&info);
            if (result != PLAKOR_OK) return Problem("add", result);
            if (sys.fchowns != c.fchowns)
                return "the save changed ownership " + std::to_string(sys.fchowns) +
                       " times, not " + std::to_string(c.fchowns);
            return std::string();
        });
        EXPECT_EQ(problem, "");
        struct stat now;
        ASSERT_EQ(stat(plakor::kDataFile, &now), 0);
        EXPECT_NE(now.st_ino, old.st_ino) << "the file was not replaced";
        EXPECT_EQ(now.st_mode, old.st_mode);
        if (!c.as_service_user) {
            EXPECT_EQ(now.st_uid, old.st_uid);
            EXPECT_EQ(now.st_gid, old.st_gid);
        }
    }
}

// Fails one kind of call with error: each open that would create a file
// (a read-only data/), each write (a full disk) or each rename.  Every
// other call works.
class RefusingSysCalls : public plakor::SysCalls {
public:
    enum class Call { kNone, kCreate, kWrite, kRename };
    Call refused = Call::kNone;
    int error = 0;

    int Openat(int dir, const char* path, int flags, mode_t mode) override {
        if ((flags & O_CREAT) != 0 && Refuse(Call::kCreate)) return -1;
        return SysCalls::Openat(dir, path, flags, mode);
    }
    ssize_t Write(int fd, const void* buf, std::size_t size) override {
        return Refuse(Call::kWrite) ? -1 : SysCalls::Write(fd, buf, size);
    }
    int Renameat(int from_dir, const char* from, int to_dir, const char* to,
                 unsigned flags) override {
        return Refuse(Call::kRename) ? -1 : SysCalls::Renameat(from_dir, from, to_dir, to, flags);
    }

private:
    bool Refuse(Call call) {
        if (call != refused) return false;
        errno = error;
        return true;
    }
};

// What data/ holds when the change is refused.
enum class StartingFile {
    kNone,     // no registry file yet
    kWhole,    // a file that loads whole
    kDamaged,  // one that does not: the save keeps it aside first
};

struct RefusalCase {
    const char* name;
    StartingFile file;
    RefusingSysCalls::Call refused;
    int error;
};

// A refused change leaves errno as the call that refused it left it, to
// the end of the change, so that the host can say why.
TEST(Service, RefusedChangeLeavesTheFailingCallsErrno) {
    using Call = RefusingSysCalls::Call;
    const RefusalCase cases[] = {
        {"read-only data/, no file yet", StartingFile::kNone, Call::kCreate, EROFS},
        {"read-only data/", StartingFile::kWhole, Call::kCreate, EROFS},
        {"read-only data/, file to keep aside", StartingFile::kDamaged, Call::kCreate, EROFS},
        {"full disk, no file yet", StartingFile::kNone, Call::kWrite, ENOSPC},
        {"full disk", StartingFile::kWhole, Call::kWrite, ENOSPC},
        {"full disk, file to keep aside", StartingFile::kDamaged, Call::kWrite, ENOSPC},
        {"failing rename, no file yet", StartingFile::kNone, Call::kRename, EIO},
        {"failing rename", StartingFile::kWhole, Call::kRename, EIO},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::vector<TDllInfo> records = {Record(DLL_TYPE_VISION, "a.so", 6001)};
        if (c.file == StartingFile::kDamaged)
            records.push_back(Record(DLL_TYPE_MOTOR, "gone.so", 6002));
        if (c.file != StartingFile::kNone) WriteRegistry(records);
        if (c.file == StartingFile::kDamaged) {
            ASSERT_EQ(unlink("gone.so"), 0);
        }
        RefusingSysCalls sys;
        CManage registry(plakor::CipherKeys(), sys);
        sys.refused = c.refused;
        sys.error = c.error;
        Touch("b.so");
        TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
        errno = 0;
        EXPECT_EQ(registry.AddDllInfo(&info), ERR_SAVE_FAILED);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        if (c.file == StartingFile::kNone) continue;
        errno = 0;
        EXPECT_EQ(registry.DelDllInfo(6001), ERR_SAVE_FAILED);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
}

}  // namespace
