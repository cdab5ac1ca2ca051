// The load check against the loader itself: each fixture is built here
// with the compilers of the machine, judged by a LoadChecker of this
// process, and opened with dlopen(RTLD_NOW) in a forked child.  The two
// must agree; the table's expected outcome only keeps each fixture what
// its name says.  Then the checker's reads fail one at a time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ld_cache.h"
#include "plakor.h"
#include "load_check.h"
#include "load_settings.h"
#include "sys_calls.h"
#include "test_util.h"

namespace {

using plakor::LoadOutcome;

// Which compilers a fixture's script needs. Missing() turns this into what the machine lacks: kCc
// needs one C compiler, kClang needs both clang and lld, since the prelude's cross() links with
// lld for a foreign target.
enum class Tool { kCc, kClang };

// kEither is for fixtures whose outcome depends on the machine or the user running the test, such
// as a file of mode 000, which root can still read. For these the check must still agree with
// dlopen, but no fixed outcome is asserted.
enum class Expect { kOpens, kWillNotOpen, kEither };

// One row of the table. The script in build runs after kPrelude in the same shell, so p.c already
// exists, cross() is defined, and "set -e" makes the first failing command the script's failing
// exit status.
struct Fixture {
    const char* name;
    Tool tool;
    const char* build;   // a shell script run in the fixture's directory
    const char* path;    // the path checked and opened, from that directory
    Expect expect;
    // Matched as a plain substring by Mentions(), so it needs to hold just the telling words of
    // the message.
    const char* detail;  // in the reason or a warning; "" for none
};

// Sources the scripts share: $P is a plain plug-in, $M a program.
constexpr const char* kPrelude =
    "set -e\n"
    "P='int plugin_value(void) { return 7; }'\n"
    "M='int main(void) { return 0; }'\n"
    "cross() { \"$CLANG\" --target=$1 -nostdlib -fuse-ld=lld -shared -fPIC -o plugin.so p.c; }\n"
    "echo \"$P\" > p.c\n";

// A row's index is also its directory's name and its place in dirs_, missing_ and built_, so rows
// may be added or moved freely as long as nothing else stores an index.
// EveryFailedReadGivesAVerdict picks its row by looking for "RPATH" in the name; "RUNPATH" does
// not contain that text, so the two rows are not confused.
const Fixture kFixtures[] = {
    {"plain", Tool::kCc, "$CC -shared -fPIC -o plugin.so p.c", "./plugin.so", Expect::kOpens,
     ""},
    {"32-bit", Tool::kClang, "cross i386-linux-gnu", "./plugin.so", Expect::kWillNotOpen,
     "32-bit"},
    {"AArch64", Tool::kClang, "cross aarch64-linux-gnu", "./plugin.so", Expect::kWillNotOpen,
     "AArch64"},
    {"RISC-V", Tool::kClang, "cross riscv64-linux-gnu", "./plugin.so", Expect::kWillNotOpen,
     "RISC-V"},
    {"big-endian", Tool::kClang, "cross powerpc64-linux-gnu", "./plugin.so",
     Expect::kWillNotOpen, "big-endian"},
    {"another OS ABI", Tool::kClang, "cross x86_64-unknown-freebsd", "./plugin.so",
     Expect::kWillNotOpen, "FreeBSD"},
    {"truncated segment", Tool::kCc,
     "$CC -shared -fPIC -o full.so p.c\nhead -c 2000 full.so > plugin.so", "./plugin.so",
     Expect::kWillNotOpen, "truncated: segment"},
    {"empty", Tool::kCc, ": > plugin.so", "./plugin.so", Expect::kWillNotOpen, "empty"},
    {"a few bytes", Tool::kCc, "printf '\\177ELF' > plugin.so", "./plugin.so",
     Expect::kWillNotOpen, "too short"},
    {"linker script", Tool::kCc,
     "printf '/* GNU ld script */\\nGROUP ( libc.so.6 )\\n' > plugin.so",
     "./plugin.so", Expect::kWillNotOpen, "linker script"},
    {"static archive", Tool::kCc, "$CC -c -fPIC -o p.o p.c\nar rc plugin.so p.o",
     "./plugin.so", Expect::kWillNotOpen, "archive"},
    {"relocatable object", Tool::kCc, "$CC -c -fPIC -o plugin.so p.c", "./plugin.so",
     Expect::kWillNotOpen, "relocatable"},
    {"executable", Tool::kCc, "echo \"$M\" > m.c\n$CC -no-pie -fno-pie -o plugin.so m.c",
     "./plugin.so", Expect::kWillNotOpen, "an executable"},
    {"position-independent executable", Tool::kCc,
     "echo \"$M\" > m.c\n$CC -pie -fPIE -o plugin.so m.c", "./plugin.so", Expect::kWillNotOpen,
     "position-independent executable"},
    {"missing library", Tool::kCc,
     "echo 'int gone(void) { return 1; }' > g.c\n$CC -shared -fPIC -o libgone.so g.c\n"
     "echo 'int gone(void); int f(void) { return gone(); }' > p.c\n"
     "$CC -shared -fPIC -o plugin.so p.c -L. -lgone\nrm libgone.so",
     "./plugin.so", Expect::kWillNotOpen, "needs libgone.so: not found in"},
    {"RPATH reaches the dependencies' dependencies", Tool::kCc,
     "mkdir r r2\necho 'int leaf(void) { return 1; }' > l.c\n"
     "echo 'int leaf(void); int mid(void) { return leaf(); }' > m.c\n"
     "echo 'int mid(void); int f(void) { return mid(); }' > p.c\n"
     "$CC -shared -fPIC -o r2/libleaf.so l.c\n"
     "$CC -shared -fPIC -o r/libmid.so m.c -Lr2 -lleaf\n"
     "$CC -shared -fPIC -Wl,--disable-new-dtags -Wl,-rpath,'$ORIGIN/r:$ORIGIN/r2' "
     "-o plugin.so p.c -Lr -lmid -Wl,-rpath-link,r2",
     "./plugin.so", Expect::kOpens, ""},
    {"RUNPATH does not", Tool::kCc,
     "mkdir r r2\necho 'int leaf(void) { return 1; }' > l.c\n"
     "echo 'int leaf(void); int mid(void) { return leaf(); }' > m.c\n"
     "echo 'int mid(void); int f(void) { return mid(); }' > p.c\n"
     "$CC -shared -fPIC -o r2/libleaf.so l.c\n"
     "$CC -shared -fPIC -o r/libmid.so m.c -Lr2 -lleaf\n"
     "$CC -shared -fPIC -Wl,--enable-new-dtags -Wl,-rpath,'$ORIGIN/r:$ORIGIN/r2' "
     "-o plugin.so p.c -Lr -lmid -Wl,-rpath-link,r2",
     "./plugin.so", Expect::kWillNotOpen, "needs libleaf.so (needed by"},
    {"$ORIGIN through a link", Tool::kCc,
     "mkdir -p real/dep link\necho 'int dep(void) { return 1; }' > d.c\n"
     "echo 'int dep(void); int f(void) { return dep(); }' > p.c\n"
     "$CC -shared -fPIC -o real/dep/libdep.so d.c\n"
     "$CC -shared -fPIC -Wl,-rpath,'$ORIGIN/dep' -o real/plugin.so p.c -Lreal/dep -ldep\n"
     "ln -s ../real/plugin.so link/plugin.so",
     "link/plugin.so", Expect::kWillNotOpen, "needs libdep.so"},
    {"$ORIGIN in the real directory", Tool::kCc,
     "mkdir -p real/dep\necho 'int dep(void) { return 1; }' > d.c\n"
     "echo 'int dep(void); int f(void) { return dep(); }' > p.c\n"
     "$CC -shared -fPIC -o real/dep/libdep.so d.c\n"
     "$CC -shared -fPIC -Wl,-rpath,'$ORIGIN/dep' -o real/plugin.so p.c -Lreal/dep -ldep",
     "real/plugin.so", Expect::kOpens, ""},
    {"a version missing from a dependency", Tool::kCc,
     "echo 'int dep_old(void) { return 1; } int dep_new(void) { return 2; }' > d.c\n"
     "echo 'DEP_1 { global: dep_old; local: *; }; DEP_2 { global: dep_new; } DEP_1;' > new.map\n"
     "echo 'DEP_1 { global: dep_old; dep_new; local: *; };' > old.map\n"
     "echo 'int dep_new(void); int f(void) { return dep_new(); }' > p.c\n"
     "$CC -shared -fPIC -Wl,--version-script=new.map -Wl,-soname,libdep.so -o libdep.so d.c\n"
     "$CC -shared -fPIC -Wl,-rpath,'$ORIGIN' -o plugin.so p.c -L. -ldep\n"
     "$CC -shared -fPIC -Wl,--version-script=old.map -Wl,-soname,libdep.so -o libdep.so d.c",
     "./plugin.so", Expect::kWillNotOpen, "version 'DEP_2' not found (required by ./plugin.so)"},
    {"a version missing from libc", Tool::kCc,
     "mkdir stub\necho 'int plakor_future(void) { return 0; }' > s.c\n"
     "echo 'GLIBC_2.99 { global: plakor_future; local: *; };' > s.map\n"
     "$CC -shared -fPIC -nostdlib -Wl,--version-script=s.map -Wl,-soname,libc.so.6 "
     "-o stub/libc.so.6 s.c\n"
     "echo 'int plakor_future(void); int f(void) { return plakor_future(); }' > p.c\n"
     "$CC -shared -fPIC -nostdlib -o plugin.so p.c stub/libc.so.6",
     "./plugin.so", Expect::kWillNotOpen, "version 'GLIBC_2.99' not found"},
    {"an undefined function", Tool::kCc,
     "echo 'int missing_function(void); int f(void) { return missing_function(); }' > p.c\n"
     "$CC -shared -fPIC -o plugin.so p.c",
     "./plugin.so", Expect::kWillNotOpen, "undefined symbol: missing_function"},
    {"undefined data", Tool::kCc,
     "echo 'extern int missing_data; int f(void) { return missing_data; }' > p.c\n"
     "$CC -shared -fPIC -o plugin.so p.c",
     "./plugin.so", Expect::kWillNotOpen, "undefined symbol: missing_data"},
    {"a weak undefined symbol", Tool::kCc,
     "echo 'int maybe(void) __attribute__((weak)); "
     "int f(void) { return maybe ? maybe() : 0; }' > p.c\n$CC -shared -fPIC -o plugin.so p.c",
     "./plugin.so", Expect::kOpens, ""},
    {"a symbol of libc", Tool::kCc,
     "echo '#include <string.h>\nsize_t f(const char* s) { return strlen(s); }' > p.c\n"
     "$CC -shared -fPIC -o plugin.so p.c",
     "./plugin.so", Expect::kOpens, ""},
    {"bind-now", Tool::kCc, "$CC -shared -fPIC -Wl,-z,now -o plugin.so p.c", "./plugin.so",
     Expect::kOpens, ""},
    {"NODEFLIB", Tool::kCc,
     "echo 'int f(void) { return 0; }' > p.c\n"
     "$CC -shared -fPIC -Wl,-z,nodefaultlib -Wl,--no-as-needed -o plugin.so p.c -lresolv",
     "./plugin.so", Expect::kWillNotOpen, "NODEFLIB"},
    {"an executable stack", Tool::kCc, "$CC -shared -fPIC -Wl,-z,execstack -o plugin.so p.c",
     "./plugin.so", Expect::kOpens, "executable stack"},
    {"static TLS beyond the reserve", Tool::kCc,
     "echo '__thread char big[4096] __attribute__((tls_model(\"initial-exec\"))); "
     "char* f(void) { return big; }' > p.c\n$CC -shared -fPIC -o plugin.so p.c",
     "./plugin.so", Expect::kWillNotOpen, "static TLS"},
    {"a path without a slash", Tool::kCc, "$CC -shared -fPIC -o camera.so p.c", "camera.so",
     Expect::kEither, "has no slash"},
    {"an unreadable file", Tool::kCc, "$CC -shared -fPIC -o plugin.so p.c\nchmod 000 plugin.so",
     "./plugin.so", Expect::kEither, ""},
    {"a dangling link", Tool::kCc, "ln -s nowhere.so plugin.so", "./plugin.so",
     Expect::kWillNotOpen, ""},
    {"a directory", Tool::kCc, "mkdir plugin.so", "./plugin.so", Expect::kWillNotOpen,
     "directory"},
};

// Returns the first entry of a space-separated list that this process may execute, or "" when
// there is none. access() takes each entry as a path and does not search PATH.
std::string Find(const char* names) {
    std::string list = names;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(' ', start);
        // For the last name end is npos, and substr cuts the oversized count at the end of the
        // list. With "/a/cc /b/cc" the first pass takes 5 characters from 0, the second everything
        // from 6.
        std::string name = list.substr(start, end - start);
        // Two spaces in a row, or one at either end, give an empty name, which is passed over.
        if (!name.empty() && access(name.c_str(), X_OK) == 0) return name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

// What the machine lacks for fixtures of tool, "" when nothing.
std::string Missing(Tool tool) {
    // The text returned completes the sentence "this machine has no ...", so it is a noun phrase;
    // an empty one means the fixture can be built.
    if (tool == Tool::kCc) return Find(PLAKOR_TEST_CC).empty() ? "a C compiler" : "";
    if (Find(PLAKOR_TEST_CLANG).empty()) return "clang";
    if (Find(PLAKOR_TEST_LLD).empty()) return "lld (the ld.lld linker)";
    return "";
}

// Runs the fixtures' scripts at once, each in its own directory; the
// exit status of each.
std::vector<int> BuildAll(const std::vector<std::string>& dirs, const std::vector<bool>& wanted) {
    // -1 marks a directory with no child to wait for, either because it was not wanted or because
    // fork failed.
    std::vector<pid_t> children(dirs.size(), -1);
    // All children are started before the first wait, so the scripts run side by side; waiting
    // inside this loop would run them one after another.
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (!wanted[i]) continue;
        std::string script = std::string(kPrelude) + kFixtures[i].build + "\n";
        pid_t pid = fork();
        if (pid == 0) {
            // The child leaves through _exit on each failure, so that it neither runs the test
            // program's exit handlers nor flushes a copy of its buffered output.
            if (chdir(dirs[i].c_str()) != 0) _exit(126);
            int null = open("/dev/null", O_WRONLY);
            // Just standard output is silenced; the compilers' errors still reach the test's log
            // through standard error.
            if (null >= 0) dup2(null, STDOUT_FILENO);
            // Set in the child alone, so the environment that the checker's settings are later
            // read from stays as it was.
            setenv("CC", Find(PLAKOR_TEST_CC).c_str(), 1);
            setenv("CLANG", Find(PLAKOR_TEST_CLANG).c_str(), 1);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails; the non-zero status then counts as a failed script.
            _exit(127);
        }
        children[i] = pid;
    }
    // A status stays -1 for a fixture that was skipped, could not be forked or was ended by a
    // signal, so it cannot be mistaken for the 0 of a finished script.
    std::vector<int> status(dirs.size(), -1);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (children[i] < 0) continue;
        int s = 0;
        if (waitpid(children[i], &s, 0) == children[i] && WIFEXITED(s)) status[i] = WEXITSTATUS(s);
    }
    return status;
}

// dlopen(path, RTLD_NOW) in a child working in dir: whether it opened,
// and the loader's message (or the signal that ended the child).
bool OpensInChild(const std::string& dir, const std::string& path, std::string* message) {
    // The load happens in a child so that a crash, a hang or a library left mapped cannot touch
    // this process or the fixtures after it. The message travels back through a pipe and the
    // outcome through the exit status.
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A load that hangs is ended by SIGALRM after 30 seconds and is then reported as a child
        // killed by a signal.
        alarm(30);
        if (chdir(dir.c_str()) != 0) _exit(2);
        void* handle = dlopen(path.c_str(), RTLD_NOW);
        // dlerror() is asked at once, before another dl call could replace its message. On success
        // the text is empty and the write below sends nothing.
        const char* error = handle == nullptr ? dlerror() : "";
        if (error != nullptr && write(fds[1], error, std::strlen(error)) < 0) _exit(3);
        _exit(handle != nullptr ? 0 : 1);
    }
    // The parent must give up its own writing end, or the read loop would never see the end of the
    // pipe and would wait forever.
    close(fds[1]);
    char buf[512];
    ssize_t n;
    // The pipe is drained before waitpid: a child blocked on a full pipe could not exit, and a
    // parent already waiting for it would never read.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        message->append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The signal replaces whatever part of a message had arrived, since it is the real reason the
    // child ended.
    if (WIFSIGNALED(status)) *message = std::string("killed by ") + strsignal(WTERMSIG(status));
    // Statuses 1, 2 and 3 all count as not opened, so a failed chdir in the child shows up as a
    // disagreement when the check says the file opens.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Judges path as if the process stood in dir. Replacing cwd in the settings matches the chdir that
// OpensInChild makes in its child, without moving the test process itself. Each call builds its
// own checker, so nothing held in one checker reaches the next check.
plakor::LoadVerdict CheckIn(plakor::SysCalls& sys, const std::string& dir,
                            const std::string& path) {
    plakor::LoadSettings settings = plakor::LoadSettingsFromEnvironment();
    settings.cwd = dir;
    plakor::LoadChecker checker(sys, settings, plakor::ThisProcessHost());
    return checker.Check(path);
}

// The verdict as one line for failure messages. Any outcome but kWillNotOpen reads as "opens", the
// same split the tests use.
std::string Shown(const plakor::LoadVerdict& v) {
    std::string text = v.outcome == LoadOutcome::kWillNotOpen ? "will not open: " + v.reason
                                                              : std::string("opens");
    for (const std::string& w : v.warnings) text += "; warning: " + w;
    return text;
}

// Warnings are searched as well as the reason, because a fixture that opens, such as the one with
// an executable stack, can have its expected text in a warning.
bool Mentions(const plakor::LoadVerdict& v, const std::string& detail) {
    if (v.reason.find(detail) != std::string::npos) return true;
    for (const std::string& w : v.warnings)
        if (w.find(detail) != std::string::npos) return true;
    return false;
}

// Builds the whole table for each test that uses it, since GoogleTest makes a new fixture object
// and calls SetUp per test. The three vectors run parallel to kFixtures: entry i of each belongs
// to row i.
class LoadCheckFixtures : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<bool> wanted;
        for (const Fixture& f : kFixtures) {
            // size() is read before the push, so the first directory is "0" and each number equals
            // the row's index.
            dirs_.push_back(scratch_.path() + "/" + std::to_string(dirs_.size()));
            ASSERT_EQ(mkdir(dirs_.back().c_str(), 0755), 0);
            missing_.push_back(Missing(f.tool));
            wanted.push_back(missing_.back().empty());
        }
        // Runs after the loop because BuildAll starts every script at once and needs each
        // directory to exist already.
        built_ = BuildAll(dirs_, wanted);
    }

    plakor_test::ScratchDir scratch_{false};
    std::vector<std::string> dirs_;
    std::vector<std::string> missing_;
    // Exit statuses from BuildAll; 0 means the script finished, -1 that it did not run or did not
    // exit normally.
    std::vector<int> built_;
};

// Each fixture is judged three ways: the checker against dlopen, both against the table's
// expectation, and the C export against the checker.
TEST_F(LoadCheckFixtures, EachVerdictAgreesWithDlopen) {
    std::size_t judged = 0;
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
        const Fixture& f = kFixtures[i];
        SCOPED_TRACE(f.name);
        if (!missing_[i].empty()) {
            // Printed rather than reported with GTEST_SKIP, which would return from the test and
            // leave the remaining fixtures unjudged.
            std::printf("skipped fixture \"%s\": this machine has no %s\n", f.name,
                        missing_[i].c_str());
            continue;
        }
        ASSERT_EQ(built_[i], 0) << "the fixture's script failed";
        plakor::LoadVerdict verdict = CheckIn(plakor::PosixSysCalls(), dirs_[i], f.path);
        std::string message;
        bool opened = OpensInChild(dirs_[i], f.path, &message);
        // An opening with warnings still counts as opening, as dlopen knows no middle outcome.
        bool opens = verdict.outcome != LoadOutcome::kWillNotOpen;
        // The central assertion, made for kEither fixtures too. On a mismatch it shows the
        // checker's text beside the loader's own message.
        EXPECT_EQ(opens, opened) << "check: " << Shown(verdict) << "\ndlopen: "
                                 << (opened ? "opened" : message);
        if (f.expect != Expect::kEither) {
            EXPECT_EQ(opens, f.expect == Expect::kOpens) << Shown(verdict);
        }
        if (f.detail[0] != '\0') {
            EXPECT_TRUE(Mentions(verdict, f.detail)) << Shown(verdict);
        }
        // The export, from the fixture's directory, says the same.
        ASSERT_EQ(chdir(dirs_[i].c_str()), 0);
        char text[2048];
        int result = plakor_check_plugin(f.path, text, sizeof text, nullptr);
        // Leaves the fixture's directory again before the next round; the export takes no
        // directory, so the process itself had to move there.
        ASSERT_EQ(chdir(scratch_.path().c_str()), 0);
        EXPECT_EQ(result, opens ? PLAKOR_OK : ERR_WILL_NOT_OPEN) << text;
        if (!opens) {
            // Holds as long as the reason and its terminator fit in the 2048 bytes of text; a
            // longer reason would arrive cut and compare unequal.
            EXPECT_EQ(text, verdict.reason);
        }
        ++judged;
    }
    // The test counts as skipped only when not one fixture was judged; a partly equipped machine
    // still gives a real result.
    if (judged == 0) GTEST_SKIP() << "no fixture could be built on this machine";
}

// A seam whose call number fail_at (counted over the calls the check
// makes) fails with EIO.
class FailingReads : public plakor::SysCalls {
public:
    // Counting starts at 1, so fail_at 1 fails the very first call. Openat, Pread and Fstat share
    // one count, and calls after the failing one go through to the real system again.
    explicit FailingReads(int fail_at) : fail_at_(fail_at) {}
    // Still false after a check when that check made fewer than fail_at counted calls, which is
    // how the test knows it has failed each of them.
    bool failed() const { return failed_; }
    int Openat(int dir, const char* path, int flags, mode_t mode) override {
        return Fail() ? -1 : SysCalls::Openat(dir, path, flags, mode);
    }
    ssize_t Pread(int fd, void* buf, std::size_t size, off_t offset) override {
        return Fail() ? -1 : SysCalls::Pread(fd, buf, size, offset);
    }
    int Fstat(int fd, struct stat* st) override { return Fail() ? -1 : SysCalls::Fstat(fd, st); }

private:
    bool Fail() {
        // The count goes on rising past fail_at, so exactly one call fails per object; a new run
        // needs a new object.
        if (++calls_ != fail_at_) return false;
        failed_ = true;
        // errno is set before the caller returns -1, as a failing system call leaves it.
        errno = EIO;
        return true;
    }
    int fail_at_;
    int calls_ = 0;
    bool failed_ = false;
};

// The count includes "." and ".." and the descriptor opendir itself holds. These extras are the
// same each time, so two counts can be compared though neither is the exact number of open files.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}

// Every open, stat and read of a check fails in turn: each run gives a
// verdict, the clean one or one that says a file could not be read, and
// leaves no descriptor open.
TEST_F(LoadCheckFixtures, EveryFailedReadGivesAVerdict) {
    // The RPATH fixture is used because its check has to follow a chain of libraries, plugin.so to
    // libmid.so to libleaf.so, and so reads several files. The search stops only at a match, so
    // the table must keep a row with "RPATH" in its name.
    std::size_t chain = 0;
    while (std::string(kFixtures[chain].name).find("RPATH") == std::string::npos) ++chain;
    if (!missing_[chain].empty()) GTEST_SKIP() << "this machine has no " << missing_[chain];
    ASSERT_EQ(built_[chain], 0);
    // Without a failure the fixture must open; otherwise a refusal in the loop below could not be
    // put down to the failed call.
    plakor::LoadVerdict clean = CheckIn(plakor::PosixSysCalls(), dirs_[chain], "./plugin.so");
    ASSERT_EQ(clean.outcome, LoadOutcome::kOpens) << Shown(clean);
    std::size_t descriptors = OpenDescriptors();
    // The loop needs no count of the calls beforehand. If a check made 12 counted calls, runs 1 to
    // 12 would each fail one of them, and run 13 would fail none and end the loop.
    for (int fail_at = 1;; ++fail_at) {
        SCOPED_TRACE("call " + std::to_string(fail_at) + " fails");
        FailingReads sys(fail_at);
        plakor::LoadVerdict verdict = CheckIn(sys, dirs_[chain], "./plugin.so");
        // Compared before the break, so the last run, in which nothing failed, is held to the same
        // count.
        EXPECT_EQ(OpenDescriptors(), descriptors);
        if (!sys.failed()) break;
        // A failed read need not change the outcome, so a verdict that the file opens is accepted;
        // only a refusal has to say that something cannot be read.
        if (verdict.outcome != LoadOutcome::kWillNotOpen) continue;
        EXPECT_NE(verdict.reason.find("cannot"), std::string::npos) << verdict.reason;
        ASSERT_LT(fail_at, 10000);
    }
}

// The export's arguments and its bounded text, on the library's own file
// and on a file of one byte.
TEST(CheckPlugin, WritesItsTextAsTheBoundedExportsDo) {
    plakor_test::ScratchDir dir(false);
    plakor_test::WriteBytes("lib.so", plakor_test::ReadBytes(PLAKOR_SHARED_OBJECT));
    plakor_test::WriteBytes("byte.so", {'x'});
    // Starts at a value no result here gives, so the 0 expected next proves that the export wrote
    // it.
    std::size_t needed = 99;
    // A file that opens without remark has no text, and needed is then 0 rather than 1 for a lone
    // terminator. A null buffer of size 0 is a valid way to ask.
    EXPECT_EQ(plakor_check_plugin("./lib.so", nullptr, 0, &needed), PLAKOR_OK);
    EXPECT_EQ(needed, 0u);
    const std::string reason = "not an ELF file (the loader says \"file too short\")";
    char text[8];
    EXPECT_EQ(plakor_check_plugin("./byte.so", text, sizeof text, &needed), ERR_WILL_NOT_OPEN);
    // needed is the full size with its terminator, 51 for this reason of 50 characters, even
    // though the buffer held 8.
    EXPECT_EQ(needed, reason.size() + 1);
    // The 8 bytes take the first 7 characters, "not an ", and the terminator, so the cut text is
    // still a proper string.
    EXPECT_EQ(std::string(text), reason.substr(0, sizeof text - 1));
    // Both outputs may be left out at once; the verdict then comes back as the return value alone.
    EXPECT_EQ(plakor_check_plugin("./byte.so", nullptr, 0, nullptr), ERR_WILL_NOT_OPEN);
    // A bad argument also resets needed, which still held 51 from the earlier call.
    EXPECT_EQ(plakor_check_plugin(nullptr, text, sizeof text, &needed), ERR_INVALID_PARAM);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(plakor_check_plugin("", text, sizeof text, &needed), ERR_INVALID_PARAM);
    // A path that names no file is a verdict about the file, unlike the null and empty paths
    // above, which are errors in the call.
    EXPECT_EQ(plakor_check_plugin("./gone.so", text, sizeof text, &needed), ERR_WILL_NOT_OPEN);
}

// The loader cache's entries, of this host's kind and of another.
TEST(LdCache, TakesTheFirstEntryOfTheHostsKind) {
    // The three strings start at offsets 0, 8 and 23: "libx.so" takes 8 bytes with its terminator
    // and "/other/libx.so" takes 15.
    const char strings[] = "libx.so\0/other/libx.so\0/lib/libx.so\0";
    // A header of 48 bytes and three entries of 24, 120 bytes in all and zero until written. The
    // strings are appended behind them later.
    std::vector<unsigned char> bytes(48 + 3 * 24);
    std::memcpy(bytes.data(), "glibc-ld.so.cache1.1", 20);
    // Copies the value in the host's byte order, through memcpy so that no offset has to be
    // aligned.
    auto word = [&bytes](std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
    word(20, 3);
    word(24, sizeof strings);
    bytes[28] = 2;  // little-endian
    // Taken before the strings are appended, so it is 120, the offset where they will begin.
    // Entries give string positions from the start of the file, hence base + 8 = 128 for the first
    // path.
    const std::uint32_t base = static_cast<std::uint32_t>(bytes.size());
    // The first entry is of the other kind and the next two share the host's. All three have the
    // same name, so only the flags and the order can decide a look-up.
    const std::int32_t flags[] = {0x0a03, 0x0303, 0x0303};
    // The third entry points at the first one's path again, so a look-up that took the last match
    // instead of the first would give "/other/libx.so" and fail.
    const std::uint32_t paths[] = {8, 23, 8};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t at = 48 + i * 24;
        std::memcpy(&bytes[at], &flags[i], 4);
        word(at + 4, base);
        word(at + 8, base + paths[i]);
    }
    bytes.insert(bytes.end(), strings, strings + sizeof strings);
    plakor::LdCache cache = plakor::ParseLdCache(bytes.data(), bytes.size());
    ASSERT_TRUE(cache.valid);
    EXPECT_EQ(cache.entries.size(), 3u);
    // The first entry is passed over for its flags and the second, whose path is at offset 23, is
    // taken.
    EXPECT_EQ(plakor::LdCacheLookup(cache, "libx.so", 0x0303), "/lib/libx.so");
    EXPECT_EQ(plakor::LdCacheLookup(cache, "libx.so", 0x0a03), "/other/libx.so");
    // A name the cache does not hold gives an empty string.
    EXPECT_EQ(plakor::LdCacheLookup(cache, "liby.so", 0x0303), "");
    // 60 bytes hold the header and half of the first entry, while the header still announces three
    // entries, which would need 120. The parser has to refuse this rather than read beyond the
    // buffer.
    bytes.resize(60);  // entries past the end
    EXPECT_FALSE(plakor::ParseLdCache(bytes.data(), bytes.size()).valid);
}

}  // namespace
