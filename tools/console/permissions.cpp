/*
 * Stats the paths a host loads from and reports those that someone other than the running user or
 * root could alter. StatPath fills a PathFacts, ExposureOf judges it from mode and owner alone,
 * and CheckLine or StartupLine turns the result into a warning with commands that mend it. Names
 * are added between judging and printing, so the text functions expect AddNames to have run
 * wherever a name should appear; without it they print bare numbers. The full check goes through
 * CheckReporter, while the start-up warning covers the data paths only.
 */
#include "permissions.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>

#include "escape.h"
#include "paths.h"
#include "shown_path.h"

namespace console {

namespace {

constexpr const char* kProgram = "plakor-console";

std::string UserName(uid_t uid) {
    // getpwuid may reuse its storage on the next call, so the name is copied into the returned
    // string at once. An unknown user gives "".
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "";
}

// The user a chown names: by name, or by number when it has none.
std::string ChownUser(uid_t uid) {
    std::string name = UserName(uid);
    return name.empty() ? std::to_string(uid) : name;
}

// A path of the wrong type counts as not exposed: a regular file where a plug-in directory is
// expected gets no warning.
bool TypeFitsRole(mode_t mode, PathRole role) {
    bool directory = role == PathRole::kDataDir || role == PathRole::kBaseDir ||
                     role == PathRole::kPluginDir;
    return directory ? S_ISDIR(mode) : S_ISREG(mode);
}

bool Exposed(const Exposure& exposure) {
    return exposure.foreign_owner || exposure.group_writable || exposure.others_writable;
}

// Gives "video (44)" for a named id and plain "44" when the name is empty.
std::string Named(const std::string& name, unsigned long id) {
    if (name.empty()) return std::to_string(id);
    return name + " (" + std::to_string(id) + ")";
}

std::string ModeText(mode_t mode) {
    char text[8];
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so at most
    // four octal digits are printed, as in "1777", and they fit the buffer.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* Consequence(PathRole role) {
    switch (role) {
        case PathRole::kDataDir:
            return "the registry file can be replaced, and with it the plug-ins a host loads";
        case PathRole::kDataFile:
            return "the registry can be rewritten, and with it the plug-ins a host loads";
        case PathRole::kBaseDir:
            return "data/ and the plug-in files under it can be replaced, and with them "
                   "the plug-ins a host loads";
        case PathRole::kPluginFile:
            return "the code a host loads from it can be changed";
        case PathRole::kPluginDir:
            return "the plug-in files under it can be replaced, and with them the code a "
                   "host loads";
    }
    return "";
}

// Joins the reasons with ", " in a fixed order. The result is empty when nothing is exposed, so
// CheckLine tests Exposed first.
std::string Reasons(const PathFacts& facts, const Exposure& exposure) {
    std::string text;
    auto add = [&text](const std::string& reason) {
        text += (text.empty() ? "" : ", ") + reason;
    };
    if (exposure.foreign_owner) add("owned by another user");
    if (exposure.group_writable)
        add("writable by group " + Named(facts.group_name, facts.group));
    if (exposure.others_writable) add("writable by others");
    return text;
}

// The path as a shell word, from where the console was started.
std::string ShownWord(const std::string& path) {
    // "./" becomes "." before the start directory is put in front: after "-C demo" the word is
    // "demo/.", and without -C it is ".".
    return ShellWord(Shown(path == "./" ? "." : path));
}

// The chmod that takes away the write bits that count: "go-w", "g-w", "o-w".
std::string WriteBitsOff(const Exposure& exposure) {
    // With neither bit set this would give a bare "-w", so Fix calls it only when at least one is
    // set.
    return std::string(exposure.group_writable ? "g" : "") +
           (exposure.others_writable ? "o" : "") + "-w";
}

// What mends the exposure of one path, as commands to run.
std::string Fix(const PathFacts& facts, const Exposure& exposure, const std::string& running) {
    // Both parts can apply: a foreign file writable by group and others gives "chmod go-w FILE;
    // chown USER FILE, or run the check as the host's user".
    std::string fix;
    if (exposure.group_writable || exposure.others_writable)
        fix = "chmod " + WriteBitsOff(exposure) + " " + ShownWord(facts.path);
    if (exposure.foreign_owner)
        fix += (fix.empty() ? "" : "; ") + std::string("chown ") + ShellWord(running) + " " +
               ShownWord(facts.path) + ", or run the check as the host's user";
    return fix;
}

// What the start-up says of one path: others' write bits and the owner.
std::string StartupReason(const PathFacts& facts, uid_t running) {
    Exposure exposure = ExposureOf(facts, running);
    std::string text;
    if (exposure.others_writable)
        text = facts.path + " is writable by others (mode " + ModeText(facts.mode) + ")";
    if (exposure.foreign_owner)
        text += (text.empty() ? facts.path + " is" : " and") + std::string(" owned by ") +
                Named(facts.owner_name, facts.owner);
    return text;
}

}  // namespace

Exposure ExposureOf(const PathFacts& facts, uid_t running) {
    Exposure exposure;
    if (!TypeFitsRole(facts.mode, facts.role)) return exposure;  // nothing loads from it
    bool sticky_counts = facts.role == PathRole::kBaseDir || facts.role == PathRole::kPluginDir;
    // In a sticky directory, users with write permission still cannot rename or delete entries
    // they do not own, so mode 1777 on "./" raises no write warning. The same mode on data/ does.
    bool shielded = sticky_counts && (facts.mode & S_ISVTX) != 0;
    // The sticky bit does not excuse a foreign owner, who may rename entries regardless and can
    // change the mode. With running 1000, owners 1000 and 0 pass and 1001 does not.
    exposure.foreign_owner = facts.owner != running && facts.owner != 0;
    exposure.group_writable = !shielded && (facts.mode & S_IWGRP) != 0;
    exposure.others_writable = !shielded && (facts.mode & S_IWOTH) != 0;
    return exposure;
}

std::string CheckLine(const PathFacts& facts, uid_t running) {
    Exposure exposure = ExposureOf(facts, running);
    if (!Exposed(exposure)) return "";
    // Control bytes, the newline included, as \xHH: a line per path.
    return "warning: " + plakor::Escaped(facts.path.c_str()) + ": mode " + ModeText(facts.mode) +
           ", owner " + Named(facts.owner_name, facts.owner) + ": " + Reasons(facts, exposure) +
           ": " + Consequence(facts.role) + " (to fix: " +
           plakor::Escaped(Fix(facts, exposure, ChownUser(running)).c_str()) + ")\n";
}

std::string StartupLine(const std::vector<PathFacts>& data_paths, uid_t running) {
    std::string reasons, fixes;
    for (const PathFacts& facts : data_paths) {
        std::string reason = StartupReason(facts, running);
        if (reason.empty()) continue;
        reasons += (reasons.empty() ? "" : ", ") + reason;
        // The start-up names others' write bits alone, so it mends those.
        Exposure exposure = ExposureOf(facts, running);
        // Clearing the group bit keeps the command in step with the reasons: mode 0777 yields
        // "chmod o-w" here, where CheckLine would suggest "go-w".
        exposure.group_writable = false;
        std::string fix = Fix(facts, exposure, ChownUser(running));
        fixes += (fixes.empty() ? "" : "; ") + fix;
    }
    if (reasons.empty()) return "";
    return std::string(kProgram) + ": " + reasons +
           ": other users can choose the plug-ins a host loads (to fix: " + fixes +
           "); plakor-console --check also checks the plug-in files\n";
}

// Works on the text alone. "plugins/arm/a.so" gives "plugins/arm/", "plugins/", "./", and
// "/opt/a.so" gives "/opt/", "/". What follows the last slash is the file and is left out.
std::vector<std::string> DirectoriesOnPath(const std::string& path) {
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> prefixes;
    std::string prefix = absolute ? "/" : "";
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos;
         start = slash + 1) {
        std::string part = path.substr(start, slash - start);
        // Skipping empty and "." parts makes "a//./b.so" yield the same "a/" as "a/b.so", so the
        // reporter recognises the repeat. A ".." part stays, since dropping it would name a
        // different directory when symbolic links are involved.
        if (part.empty() || part == ".") continue;
        prefix += part + "/";
        prefixes.push_back(prefix);
    }
    std::vector<std::string> dirs(prefixes.rbegin(), prefixes.rend());
    dirs.push_back(absolute ? "/" : "./");
    return dirs;
}

// The stat and user database side.
namespace {

std::string GroupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : "";
}

// Stats path, following symbolic links: what is loaded is what counts.
bool StatPath(const std::string& path, const std::string& shown, PathRole role,
              PathFacts* facts) {
    struct stat st;
    // A path that cannot be statted leaves *facts untouched, and the callers pass over it without
    // a message.
    if (stat(path.c_str(), &st) != 0) return false;
    facts->path = shown;
    facts->role = role;
    facts->mode = st.st_mode;
    facts->owner = st.st_uid;
    facts->group = st.st_gid;
    return true;
}

// Names are looked up only for a path that is reported.
void AddNames(PathFacts* facts) {
    facts->owner_name = UserName(facts->owner);
    facts->group_name = GroupName(facts->group);
}

// Prints at most one line for a path and counts the lines. The effective user is read once, so one
// run judges all its paths against the same user.
class CheckReporter {
public:
    explicit CheckReporter(std::FILE* out) : out_(out), running_(geteuid()) {}

    void Report(const std::string& path, const std::string& shown, PathRole role) {
        // Keyed by the shown form, and the first role wins: data/ reported as the data directory
        // is not judged again as a plug-in directory. A path that fails to stat is marked as seen
        // too.
        if (!seen_.insert(shown).second) return;
        PathFacts facts;
        if (!StatPath(path, shown, role, &facts)) return;
        if (!Exposed(ExposureOf(facts, running_))) return;
        AddNames(&facts);
        std::fputs(CheckLine(facts, running_).c_str(), out_);
        ++printed_;
    }

    std::size_t printed() const { return printed_; }

private:
    std::FILE* out_;
    uid_t running_;
    std::set<std::string> seen_;
    std::size_t printed_ = 0;
};

// The trailing slash matches what DirectoriesOnPath produces; without it the same directory could
// be reported twice.
const std::string kDataDirShown = std::string(plakor::kDataDir) + "/";

}  // namespace

std::size_t ReportWhoCanChangeLoads(std::FILE* out, const std::vector<std::string>& plugins) {
    CheckReporter reporter(out);
    reporter.Report(plakor::kDataDir, kDataDirShown, PathRole::kDataDir);
    reporter.Report(plakor::kDataFile, plakor::kDataFile, PathRole::kDataFile);
    reporter.Report(".", "./", PathRole::kBaseDir);
    for (const std::string& plugin : plugins) {
        reporter.Report(plugin, plugin, PathRole::kPluginFile);
        for (const std::string& dir : DirectoriesOnPath(plugin))
            reporter.Report(dir, dir, dir == "./" ? PathRole::kBaseDir : PathRole::kPluginDir);
    }
    return reporter.printed();
}

void WarnWhoCanChangeData(std::FILE* err) {
    std::vector<PathFacts> data_paths;
    PathFacts facts;
    if (StatPath(plakor::kDataDir, kDataDirShown, PathRole::kDataDir, &facts))
        data_paths.push_back(facts);
    // Reusing facts is fine because push_back copied the first result, and names are added only to
    // the copies.
    if (StatPath(plakor::kDataFile, plakor::kDataFile, PathRole::kDataFile, &facts))
        data_paths.push_back(facts);
    uid_t running = geteuid();
    for (PathFacts& path : data_paths)
        if (ExposureOf(path, running).foreign_owner) AddNames(&path);
    std::fputs(StartupLine(data_paths, running).c_str(), err);
}

}  // namespace console
