#include "import_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "shown_path.h"

namespace console {

namespace {

std::string Failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// data/ itself: a directory, or none that the import may make.
bool DataDirUsable(ImportTarget* target) {
    const std::string shown = Shown(std::string(plakor::kDataDir) + "/");
    struct stat st;
    if (lstat(plakor::kDataDir, &st) != 0) {
        if (errno != ENOENT) {
            target->problem = Failure("cannot reach " + shown);
            return false;
        }
        target->makes_data_dir = true;
        if (access(".", W_OK | X_OK) != 0)
            target->problem = Failure("cannot make " + shown);
        return false;
    }
    if (stat(plakor::kDataDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        target->problem = Shown(plakor::kDataDir) + " is not a directory";
        return false;
    }
    return true;
}

// What stands at data/plakor.dat: a change replaces a regular file and
// keeps aside (by a link) anything else but a directory or a symlink.
bool DataFileReplaceable(ImportTarget* target) {
    const std::string shown = Shown(plakor::kDataFile);
    struct stat st;
    if (lstat(plakor::kDataFile, &st) != 0) return true;
    if (S_ISLNK(st.st_mode))
        target->problem = shown + " is a symbolic link, which a change never replaces: put "
                                  "the file it names in its place, or point " +
                          Shown(std::string(plakor::kDataDir) + "/") + " elsewhere";
    else if (S_ISDIR(st.st_mode))
        target->problem = shown + " is a directory, which a change can neither replace nor "
                                  "keep aside: move it away";
    return target->problem.empty();
}

// A save writes a new file beside the old one: try one that leaves no
// name behind, or else one of the names every save sweeps away.
bool DataDirWritable(ImportTarget* target) {
    int fd = open(plakor::kDataDir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        char name[] = "data/.plakor.dat.probe-XXXXXX.tmp";
        fd = mkstemps(name, 4);
        if (fd >= 0) unlink(name);
    }
    if (fd < 0) {
        target->problem = Failure("cannot write in " + Shown(std::string(plakor::kDataDir) + "/"));
        return false;
    }
    close(fd);
    return true;
}

// Every change takes a flock on data/; one held by another process now is
// waited for, one that cannot be had at all fails the change.
bool DataDirLockable(ImportTarget* target) {
    int fd = open(plakor::kDataDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && (fd < 0 || errno != EWOULDBLOCK))
        target->problem = Failure("cannot lock " + Shown(std::string(plakor::kDataDir) + "/"));
    if (locked) flock(fd, LOCK_UN);
    if (fd >= 0) close(fd);
    return target->problem.empty();
}

}  // namespace

ImportTarget ProbeImportTarget() {
    ImportTarget target;
    if (DataDirUsable(&target) && DataFileReplaceable(&target) && DataDirWritable(&target))
        DataDirLockable(&target);
    return target;
}

}  // namespace console
