// Who besides the owner and root can change what a host loads: the lines
// of --check and the start-up's warning, for a table of modes and owners.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/console_process.h"
#include "console/registry_files.h"
#include "permissions.h"
#include "test_util.h"

namespace {

using console::PathFacts;
using console::PathRole;
using console_test::Outcome;
using console_test::RunConsole;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// A user that owns nothing here; the owner cases give it their file.
constexpr uid_t kOtherUid = 4242;

const char* const kDataDirSays =
    "the registry file can be replaced, and with it the plug-ins a host loads";
const char* const kDataFileSays =
    "the registry can be rewritten, and with it the plug-ins a host loads";
const char* const kBaseDirSays =
    "data/ and the plug-in files under it can be replaced, and with them the plug-ins a "
    "host loads";
const char* const kPluginSays = "the code a host loads from it can be changed";
const char* const kPluginDirSays =
    "the plug-in files under it can be replaced, and with them the code a host loads";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Named(const char* name, unsigned long id) {
    if (name == nullptr) return std::to_string(id);
    return std::string(name) + " (" + std::to_string(id) + ")";
}

std::string UserText(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return Named(entry ? entry->pw_name : nullptr, uid);
}

std::string GroupText(gid_t gid) {
    const group* entry = getgrgid(gid);
    return Named(entry ? entry->gr_name : nullptr, gid);
}

// The user running the tests, as a chown names it.
// A user as a chown names it: by name, or by number.
std::string ChownName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string Me() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

const char* const kOrAsHost = ", or run the check as the host's user";

// The line of --check that starts with "warning: path: ", or "".
std::string WarningFor(const std::string& out, const std::string& path) {
    const std::string start = "warning: " + path + ": ";
    std::size_t at = out.rfind(start, 0) == 0 ? 0 : out.find("\n" + start);
    if (at == std::string::npos) return "";
    if (at != 0) ++at;
    return out.substr(at, out.find('\n', at) + 1 - at);
}

// A registry whose one record, plugins/deep/cam.so, loads; every path
// has a mode of its own, whatever the umask.
void WriteLoadingRegistry() {
    Touch("plugins/deep/cam.so");
    console_test::WriteRegistry({Record(0, "plugins/deep/cam.so", 6001)});
    for (const char* dir : {".", "data", "plugins", "plugins/deep"}) chmod(dir, 0755);
    for (const char* file : {"data/plakor.dat", "plugins/deep/cam.so"}) chmod(file, 0644);
}

struct Case {
    const char* path;   // as --check names it
    const char* target; // the file or directory given the mode and owner
    mode_t mode;
    std::string reasons;  // "" when no line is due
    const char* says;
    std::string fix;      // the commands the line ends with
};

std::string ExpectedLine(const Case& c, uid_t owner) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    return std::string("warning: ") + c.path + ": mode " + mode + ", owner " +
           UserText(owner) + ": " + c.reasons + ": " + c.says + " (to fix: " + c.fix + ")\n";
}

// Sets up the registry, gives c.target its mode (and owner), runs --check
// and compares the line for c.path; every other path stays silent.
void CheckCase(const Case& c, bool chown_to_other) {
    ScratchDir dir;
    WriteLoadingRegistry();
    uid_t owner = geteuid();
    if (chown_to_other) {
        ASSERT_EQ(chown(c.target, kOtherUid, static_cast<gid_t>(-1)), 0) << c.target;
        owner = kOtherUid;
    }
    ASSERT_EQ(chmod(c.target, c.mode), 0) << c.target;
    Outcome run = RunConsole({"--check"}, "");
    EXPECT_TRUE(Contains(run.out, "result: all 1 records load\n")) << c.path << "\n" << run.out;
    std::string expected = c.reasons.empty() ? "" : ExpectedLine(c, owner);
    EXPECT_EQ(WarningFor(run.out, c.path), expected) << c.path << " " << std::oct << c.mode;
    EXPECT_EQ(console_test::Occurrences(run.out, "warning: "), c.reasons.empty() ? 0 : 1)
        << run.out;
    EXPECT_EQ(run.status, 0) << c.path;
}

TEST(ConsolePermissions, ModesNameWhoElseCanWrite) {
    const std::string group = "writable by group " + GroupText(getegid());
    const std::string both = group + ", writable by others";
    const std::string others = "writable by others";
    const std::vector<Case> cases = {
        {"data/", "data", 0777, both, kDataDirSays, "chmod go-w data/"},
        {"data/", "data", 0775, group, kDataDirSays, "chmod g-w data/"},
        {"data/", "data", 0757, others, kDataDirSays, "chmod o-w data/"},
        {"data/", "data", 0755, "", "", ""},
        {"data/", "data", 0700, "", "", ""},
        // The sticky bit does not shield data/: anyone could put a
        // registry file there where there is none.
        {"data/", "data", 01777, both, kDataDirSays, "chmod go-w data/"},
        {"data/plakor.dat", "data/plakor.dat", 0666, both, kDataFileSays,
         "chmod go-w data/plakor.dat"},
        {"data/plakor.dat", "data/plakor.dat", 0602, others, kDataFileSays,
         "chmod o-w data/plakor.dat"},
        {"data/plakor.dat", "data/plakor.dat", 0644, "", "", ""},
        {"data/plakor.dat", "data/plakor.dat", 0600, "", "", ""},
        {"plugins/deep/cam.so", "plugins/deep/cam.so", 0666, both, kPluginSays,
         "chmod go-w plugins/deep/cam.so"},
        {"plugins/deep/cam.so", "plugins/deep/cam.so", 0664, group, kPluginSays,
         "chmod g-w plugins/deep/cam.so"},
        {"plugins/deep/cam.so", "plugins/deep/cam.so", 0755, "", "", ""},
        {"plugins/deep/cam.so", "plugins/deep/cam.so", 01646, others, kPluginSays,
         "chmod o-w plugins/deep/cam.so"},
        {"plugins/deep/", "plugins/deep", 0770, group, kPluginDirSays, "chmod g-w plugins/deep/"},
        {"plugins/deep/", "plugins/deep", 01777, "", "", ""},
        {"plugins/", "plugins", 0777, both, kPluginDirSays, "chmod go-w plugins/"},
        {"plugins/", "plugins", 01777, "", "", ""},
        {"plugins/", "plugins", 0555, "", "", ""},
        {"./", ".", 0777, both, kBaseDirSays, "chmod go-w ."},
        {"./", ".", 01777, "", "", ""},
        {"./", ".", 0700, "", "", ""},
    };
    for (const Case& c : cases) CheckCase(c, false);
}

TEST(ConsolePermissions, AnotherUsersFileIsNamed) {
    {
        ScratchDir probe;
        Touch("probe");
        if (chown("probe", kOtherUid, static_cast<gid_t>(-1)) != 0)
            GTEST_SKIP() << "cannot give a file to uid " << kOtherUid
                         << " (needs root): the owner cases are not run";
    }
    const std::string foreign = "owned by another user";
    const std::vector<Case> cases = {
        {"data/", "data", 0755, foreign, kDataDirSays, "chown " + Me() + " data/" + kOrAsHost},
        {"data/plakor.dat", "data/plakor.dat", 0644, foreign, kDataFileSays,
         "chown " + Me() + " data/plakor.dat" + kOrAsHost},
        {"data/plakor.dat", "data/plakor.dat", 0606, foreign + ", writable by others",
         kDataFileSays,
         "chmod o-w data/plakor.dat; chown " + Me() + " data/plakor.dat" + kOrAsHost},
        {"plugins/deep/cam.so", "plugins/deep/cam.so", 0444, foreign, kPluginSays,
         "chown " + Me() + " plugins/deep/cam.so" + kOrAsHost},
        // A sticky directory's owner can still replace what is in it.
        {"plugins/deep/", "plugins/deep", 01777, foreign, kPluginDirSays,
         "chown " + Me() + " plugins/deep/" + kOrAsHost},
        {"./", ".", 0755, foreign, kBaseDirSays, "chown " + Me() + " ." + kOrAsHost},
    };
    for (const Case& c : cases) CheckCase(c, true);
}

// Only what loads counts: a dropped record's directory is not named, and a
// symbolic link is judged by what it points to.
TEST(ConsolePermissions, WhatLoadsIsWhatIsChecked) {
    ScratchDir dir;
    Touch("real/cam.so");
    ASSERT_EQ(symlink("real/cam.so", "link.so"), 0);
    mkdir("gone", 0755);
    console_test::WriteRegistry({Record(0, "link.so", 6001), Record(1, "gone/arm.so", 6002)});
    for (const char* path : {".", "data", "real"}) chmod(path, 0755);
    chmod("data/plakor.dat", 0644);
    chmod("real/cam.so", 0646);
    chmod("gone", 0777);
    Outcome run = RunConsole({"--check"}, "");
    EXPECT_EQ(WarningFor(run.out, "link.so"),
              "warning: link.so: mode 0646, owner " + UserText(geteuid()) +
                  ": writable by others: " + kPluginSays + " (to fix: chmod o-w link.so)\n")
        << run.out;
    EXPECT_EQ(WarningFor(run.out, "gone/"), "") << run.out;
    EXPECT_EQ(console_test::Occurrences(run.out, "\nwarning: "), 1) << run.out;
}

// The modes an operator found silent: data/ 0777, the file and the
// plug-in 0666.
TEST(ConsolePermissions, OpenRegistryIsNamedByCheckAndAtStart) {
    ScratchDir dir;
    WriteLoadingRegistry();
    chmod("data", 0777);
    chmod("data/plakor.dat", 0666);
    chmod("plugins/deep/cam.so", 0666);
    Outcome check = RunConsole({"--check"}, "");
    for (const char* path : {"data/", "data/plakor.dat", "plugins/deep/cam.so"})
        EXPECT_NE(WarningFor(check.out, path), "") << path << "\n" << check.out;
    EXPECT_EQ(check.status, 0);
    Outcome strict = RunConsole({"--check", "--strict"}, "");
    EXPECT_EQ(strict.out, check.out);
    EXPECT_EQ(strict.status, 1);

    Outcome run = RunConsole({"-c", "dir 0"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "plakor-console: data/ is writable by others (mode 0777), data/plakor.dat is "
              "writable by others (mode 0666): other users can choose the plug-ins a host "
              "loads (to fix: chmod o-w data/; chmod o-w data/plakor.dat); plakor-console "
              "--check also checks the plug-in files\n");
}

TEST(ConsolePermissions, StrictFailsOnlyOnAFinding) {
    ScratchDir dir;
    WriteLoadingRegistry();
    // A plug-in that opens, so that its file check is no finding either.
    plakor_test::WriteBytes("plugins/deep/cam.so", plakor_test::ReadBytes(PLAKOR_SHARED_OBJECT));
    EXPECT_EQ(RunConsole({"--check", "--strict"}, "").status, 0);
    chmod("plugins", 0777);
    EXPECT_EQ(RunConsole({"--check", "--strict"}, "").status, 1);
    EXPECT_EQ(RunConsole({"--strict", "-c", "dir"}, "").status, 2);
}

// The start-up speaks of data/ and data/plakor.dat only, of others' write
// bits and of the owner, never of the group.
TEST(ConsolePermissions, StartUpWarnsOfOthersAndOwnersOfData) {
    struct StartCase {
        const char* target;
        mode_t mode;
        bool chown_to_other;
        std::string warning;  // the start of the line, "" for none
    };
    const std::string other = UserText(kOtherUid);
    const std::vector<StartCase> cases = {
        {"data", 0775, false, ""},
        {"data/plakor.dat", 0664, false, ""},
        {"plugins", 0777, false, ""},
        {"data", 0757, false, "plakor-console: data/ is writable by others (mode 0757): "},
        {"data/plakor.dat", 0646, false,
         "plakor-console: data/plakor.dat is writable by others (mode 0646): "},
        {"data", 0755, true, "plakor-console: data/ is owned by " + other + ": "},
        {"data/plakor.dat", 0666, true,
         "plakor-console: data/plakor.dat is writable by others (mode 0666) and owned by " +
             other + ": "},
    };
    bool can_chown = geteuid() == 0;
    for (const StartCase& c : cases) {
        if (c.chown_to_other && !can_chown) continue;  // the owner test says why
        ScratchDir dir;
        WriteLoadingRegistry();
        if (c.chown_to_other) {
            ASSERT_EQ(chown(c.target, kOtherUid, static_cast<gid_t>(-1)), 0);
        }
        ASSERT_EQ(chmod(c.target, c.mode), 0);
        Outcome run = RunConsole({"-c", "dir 0"}, "");
        EXPECT_EQ(run.status, 0) << c.target;
        if (c.warning.empty()) {
            EXPECT_EQ(run.err, "") << c.target << " " << std::oct << c.mode;
        } else {
            EXPECT_EQ(run.err.rfind(c.warning, 0), 0u) << run.err;
            EXPECT_EQ(console_test::Occurrences(run.err, "\n"), 1) << run.err;
        }
    }
}

// The decisions alone, for what a test process cannot arrange: another
// running user, root's files, names the user database lacks.
TEST(ConsolePermissions, DecisionsForOtherRunningUsers) {
    struct DecisionCase {
        PathRole role;
        mode_t mode;
        uid_t owner;
        uid_t running;
        std::string line;
    };
    const mode_t dir = S_IFDIR;
    const mode_t file = S_IFREG;
    const std::vector<DecisionCase> cases = {
        // root's files are trusted by everyone, as are one's own.
        {PathRole::kPluginFile, file | 0644, 0, 1000, ""},
        {PathRole::kPluginFile, file | 0644, 1000, 1000, ""},
        {PathRole::kPluginFile, file | 0644, 1001, 1000,
         "warning: p.so: mode 0644, owner bob (1001): owned by another user: " +
             std::string(kPluginSays) + " (to fix: chown " + ChownName(1000) + " p.so" +
             kOrAsHost + ")\n"},
        {PathRole::kPluginDir, dir | 0755, 1000, 0,
         "warning: p.so: mode 0755, owner bob (1000): owned by another user: " +
             std::string(kPluginDirSays) + " (to fix: chown root p.so" + kOrAsHost + ")\n"},
        // What is not of its kind is not what a host loads.
        {PathRole::kDataDir, file | 0666, 1000, 1000, ""},
        {PathRole::kDataFile, dir | 0777, 1000, 1000, ""},
        {PathRole::kPluginFile, dir | 0777, 1000, 1000, ""},
    };
    for (const DecisionCase& c : cases) {
        PathFacts facts;
        facts.path = "p.so";
        facts.role = c.role;
        facts.mode = c.mode;
        facts.owner = c.owner;
        facts.owner_name = "bob";
        EXPECT_EQ(console::CheckLine(facts, c.running), c.line) << std::oct << c.mode;
    }
    PathFacts unnamed;
    unnamed.path = "x\n.so";
    unnamed.mode = file | 0620;
    unnamed.owner = 1000;
    unnamed.group = 77;
    EXPECT_EQ(console::CheckLine(unnamed, 1000),
              "warning: x\\x0a.so: mode 0620, owner 1000: writable by group 77: " +
                  std::string(kPluginSays) + " (to fix: chmod g-w 'x\\x0a.so')\n");
}

TEST(ConsolePermissions, DirectoriesOnAPluginsPath) {
    using Dirs = std::vector<std::string>;
    EXPECT_EQ(console::DirectoriesOnPath("cam.so"), Dirs({"./"}));
    EXPECT_EQ(console::DirectoriesOnPath("a/b/cam.so"), Dirs({"a/b/", "a/", "./"}));
    EXPECT_EQ(console::DirectoriesOnPath("./a//b/cam.so"), Dirs({"a/b/", "a/", "./"}));
    EXPECT_EQ(console::DirectoriesOnPath("../lib/cam.so"), Dirs({"../lib/", "../", "./"}));
    EXPECT_EQ(console::DirectoriesOnPath("/opt/p/cam.so"), Dirs({"/opt/p/", "/opt/", "/"}));
}

}  // namespace
