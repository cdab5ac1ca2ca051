/*
 * Carries one edit from export to installation: EditSession writes the registry to a temporary
 * file, runs an editor on it, parses the result and passes it to the import code. Run repeats
 * Round, which leads through Decide to Install, and the Outcome they return says whether to stop
 * or offer another round. base_ holds the records the file's text was written from; it is what the
 * edit is compared with and what a fresh read must still match before installing. RunEdit starts
 * the registry before the session and closes it after.
 */
#include "edit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "export_format.h"
#include "export_import.h"
#include "import_target.h"
#include "paths.h"
#include "plakor.h"
#include "shown_path.h"
#include "startup.h"
#include "support.h"

namespace console {

namespace {

constexpr const char* kProgram = "plakor-console";

constexpr const char* kGuide =
    "# One record a line: IDENTIFIER, KIND (vision, motor or robot) and PATH, with a\n"
    "# tab between them; a new record takes an identifier from 6000 to 60000 that no\n"
    "# other line has.  Lines that start with # are skipped.  Save and leave the\n"
    "# editor to install the text; leave it unchanged to change nothing.\n";

// Order counts: the same records in another sequence are unequal. Paths are compared up to their
// NUL, so bytes behind it make no difference.
bool SameRecords(const std::vector<TDllInfo>& a, const std::vector<TDllInfo>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].type != b[i].type ||
            std::strcmp(a[i].filepath, b[i].filepath) != 0)
            return false;
    return true;
}

bool OnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets an empty last entry be tried: in "/usr/bin:" start becomes 9, equal to the size,
    // and dir is "". An empty entry means the current directory, as it does to the shell.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string file = (dir.empty() ? "." : dir) + "/" + program;
        if (access(file.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Replaces the contents of a file that must exist already, as there is no O_CREAT; MakeFile
// creates it. A write may take just part of the text, so the loop goes on from done. A failing
// close counts as failure, since some file systems report a write error that late.
bool WriteFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0 && done == text.size();
}

// The file's text; false when it cannot be read or is larger than any export.
bool ReadFile(const std::string& path, std::string* text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() <= kMaxTextSize)
        text->append(buf, static_cast<std::size_t>(n));
    close(fd);
    // n is 0 at the end of the file and -1 after a read error; the size test refuses a text that
    // passed the limit, whichever way the loop ended.
    return n == 0 && text->size() <= kMaxTextSize;
}

// The text as comment lines, for the operator to take lines back from.
std::string AsComments(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // An end line in the quoted text becomes "# # end: 2 records", which the parser takes for
        // a plain comment, not for a second end line.
        out += "# " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

// Runs the editor on path as the shell would ($EDITOR may hold options);
// the console ignores SIGINT and SIGQUIT meanwhile, as system() does.
int RunEditor(const std::string& editor, const std::string& path) {
    struct sigaction ignore {}, old_int {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Ignored before the fork: the terminal sends Ctrl-C to the whole foreground process group,
    // and the console must outlive one typed in the editor.
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    pid_t child = fork();
    if (child == 0) {
        // An ignored signal stays ignored across exec, so the child restores the old handling
        // before it becomes the editor.
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        // The path travels as $1 and is not pasted into the script, so blanks or quotes in it stay
        // intact. With "vim -n" the shell runs vim -n "$1"; the "sh" after the script is $0.
        const std::string script = editor + " \"$1\"";
        execl("/bin/sh", "sh", "-c", script.c_str(), "sh", path.c_str(),
              static_cast<char*>(nullptr));
        // Reached when exec fails; _exit leaves without flushing the stdio buffers copied from the
        // console.
        _exit(127);
    }
    int status = -1;
    if (child > 0)
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    if (child < 0) return -1;
    // An exit code is passed on as it is and a signal as 128 plus its number, so SIGTERM (15)
    // gives 143. Round takes anything but 0 as a failed edit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What comes of one round in the editor.
enum class Outcome { kInstalled, kUnchanged, kEditAgain, kFailed };

class EditSession {
public:
    EditSession(bool allow_empty, std::FILE* out, std::FILE* err)
        : allow_empty_(allow_empty), out_(out), err_(err),
          at_terminal_(isatty(STDIN_FILENO) != 0), editor_(EditorCommand()) {}

    // The session owns the temporary file and removes it unless KeepAtTerminal has set keep_file_.
    // Copies are deleted because two owners would unlink the same path.
    ~EditSession() {
        if (!path_.empty() && !keep_file_) unlink(path_.c_str());
    }
    EditSession(const EditSession&) = delete;
    EditSession& operator=(const EditSession&) = delete;

    int Run() {
        if (!ReadRegistry(&base_, err_) || !MakeFile(ExportText(base_, false))) return 1;
        for (;;) {
            Outcome outcome = Round();
            if (outcome == Outcome::kInstalled || outcome == Outcome::kUnchanged) return 0;
            // kFailed ends the session without a question; kEditAgain leaves the choice to the
            // operator.
            if (outcome == Outcome::kFailed || !Ask("Edit again? [Y/n] ", true)) {
                KeepAtTerminal();
                return 1;
            }
        }
    }

private:
    // Writes the first text into a new file outside data/.
    bool MakeFile(const std::string& text) {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                           "/plakor-edit-XXXXXX.txt";
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        // mkstemps fills in the XXXXXX in place, hence the writable copy; 4 is the length of
        // ".txt". path_ is set before the first write, so the destructor also removes a file whose
        // writing failed.
        int fd = mkstemps(buf.data(), 4);
        if (fd < 0) {
            std::fprintf(err_, "%s: cannot make a file to edit in %s: %s\n", kProgram,
                         name.substr(0, name.rfind('/')).c_str(), std::strerror(errno));
            return false;
        }
        close(fd);
        path_ = buf.data();
        return Write(WithGuide(text));
    }

    std::string WithGuide(const std::string& text) {
        // The guide goes below the header because ParseText accepts the header on the first line
        // alone.
        std::size_t header_end = text.find('\n') + 1;
        return text.substr(0, header_end) + kGuide + text.substr(header_end);
    }

    bool Write(const std::string& text) {
        if (WriteFile(path_, text)) return true;
        std::fprintf(err_, "%s: cannot write '%s': %s\n", kProgram, path_.c_str(),
                     std::strerror(errno));
        return false;
    }

    Outcome Round() {
        int status = RunEditor(editor_, path_);
        if (status != 0) {
            std::fprintf(err_, "%s: the editor (%s) ended with status %d: nothing changed\n",
                         kProgram, editor_.c_str(), status);
            return Outcome::kFailed;
        }
        std::string text;
        if (!ReadFile(path_, &text)) {
            std::fprintf(err_, "%s: cannot read '%s' back, or it is larger than any export: "
                               "nothing changed\n", kProgram, path_.c_str());
            return Outcome::kFailed;
        }
        ParsedText parsed = ParseText(text, EndLine::kOptional,
                                      [](const char* path) { return is_file_exist(path); });
        if (parsed.bad_lines > 0) {
            ReportProblems(parsed, path_, err_);
            std::fprintf(err_, "%s: %s: %zu bad line%s: nothing changed\n", kProgram,
                         path_.c_str(), parsed.bad_lines, parsed.bad_lines == 1 ? "" : "s");
            return Retry();
        }
        return Decide(RecordsOf(parsed), parsed, text);
    }

    Outcome Decide(const std::vector<TDllInfo>& wanted, const ParsedText& parsed,
                   const std::string& text) {
        if (!Compare(base_, wanted).Any()) {
            std::fprintf(out_, "no change: nothing installed\n");
            return Outcome::kUnchanged;
        }
        std::string emptying = EmptyingProblem(wanted, base_, allow_empty_);
        if (!emptying.empty()) {
            std::fprintf(err_, "%s: %s: nothing changed\n", kProgram, emptying.c_str());
            return Retry();
        }
        // The registry read again right before the import: a change of
        // another process between the two is the import's to undo, but no
        // edit of any length leaves it unseen.
        std::vector<TDllInfo> now;
        if (!ReadRegistry(&now, err_)) return Outcome::kFailed;
        if (!SameRecords(now, base_)) return Changed(now, text);
        return Install(wanted, parsed);
    }

    Outcome Changed(const std::vector<TDllInfo>& now, const std::string& text) {
        std::fprintf(err_, "%s: the registry changed while the editor ran: nothing changed\n",
                     kProgram);
        if (!at_terminal_) return Outcome::kFailed;
        // The next round must be judged against the records the fresh text shows; with the old
        // base_ it would report the same change again.
        base_ = now;
        std::string fresh = WithGuide(ExportText(now, false)) +
                            "#\n# Your edit, not installed, made on the registry as it was:\n" +
                            AsComments(text);
        return Write(fresh) ? Outcome::kEditAgain : Outcome::kFailed;
    }

    Outcome Install(const std::vector<TDllInfo>& wanted, const ParsedText& parsed) {
        ImportTarget target = ProbeImportTarget();
        if (!target.problem.empty()) {
            std::fprintf(err_, "%s: %s: nothing changed\n", kProgram, target.problem.c_str());
            return Outcome::kFailed;
        }
        if (target.makes_data_dir && mkdir(plakor::kDataDir, 0755) == 0)
            std::fprintf(out_, "made %s\n", Shown("data/").c_str());
        Difference diff = Compare(base_, wanted);
        // Qualified because the member function Install hides the one in the namespace. At this
        // point base_ equals the registry just read, so diff describes the real change.
        if (console::Install(wanted, parsed.records, path_, diff, out_, err_))
            return Outcome::kInstalled;
        return Retry();
    }

    Outcome Retry() { return at_terminal_ ? Outcome::kEditAgain : Outcome::kFailed; }

    bool Ask(const char* question, bool yes_by_default) {
        if (!at_terminal_) return false;
        std::fputs(question, err_);
        std::fflush(err_);
        std::string answer;
        char c;
        // One byte a read, so that nothing typed after the newline is taken from the input the
        // editor shares.
        ssize_t n;
        while ((n = read(STDIN_FILENO, &c, 1)) > 0 && c != '\n') answer += c;
        // End of input with nothing typed means no, while a bare Enter gives an empty word and so
        // the default.
        if (n <= 0 && answer.empty()) return false;
        std::string word = answer.substr(0, answer.find_first_of(" \t\r"));
        if (word.empty()) return yes_by_default;
        return word[0] == 'y' || word[0] == 'Y';
    }

    // At a terminal, the operator's text outlives a failed edit.
    void KeepAtTerminal() {
        if (!at_terminal_ || path_.empty()) return;
        keep_file_ = true;
        std::fprintf(err_, "%s: the text is kept in %s\n", kProgram, path_.c_str());
    }

    bool allow_empty_;
    std::FILE* out_;
    std::FILE* err_;
    bool at_terminal_;
    std::string editor_;
    std::string path_;
    bool keep_file_ = false;
    std::vector<TDllInfo> base_;  // the registry the text was written from
};

}  // namespace

std::string EditorCommand() {
    for (const char* setting : {"VISUAL", "EDITOR"}) {
        const char* value = std::getenv(setting);
        // A variable that is set but empty is passed over like one that is unset.
        if (value != nullptr && value[0] != '\0') return value;
    }
    return OnPath("editor") ? "editor" : "vi";
}

int RunEdit(bool allow_empty, std::FILE* out, std::FILE* err) {
    if (!StartRegistry(err)) return 1;
    WarnPartialLoad(err);
    int status;
    {
        // The inner block ends the session, and removes its file, before the library is closed.
        EditSession session(allow_empty, out, err);
        status = session.Run();
    }
    plakor_deinit();
    return status;
}

}  // namespace console
