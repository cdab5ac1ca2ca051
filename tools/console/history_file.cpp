#include "history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sys_calls.h"

namespace console {

namespace {

// Creates the directories above path that are missing, private to the user.
void MakeParents(const std::string& path) {
    // The search starts at 1 to pass over a leading slash. For /a/b/c it makes /a and /a/b but not
    // c; an mkdir that fails because the directory exists is ignored.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

bool WriteAll(int fd, const std::string& text) {
    return plakor::WriteAll(plakor::PosixSysCalls(), fd,
                            reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

HistoryFile::HistoryFile(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    MakeParents(path_);
    Load();
    if (lines_.size() > kHistoryLines) Rewrite();
}

void HistoryFile::Load() {
    std::FILE* file = std::fopen(path_.c_str(), "re");
    if (file == nullptr) return;
    std::string line;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        if (!line.empty()) lines_.push_back(line);
        line.clear();
    }
    std::fclose(file);
    // Read more than are kept, so that a rewrite drops the oldest.
    while (lines_.size() > kHistoryLines + 1) lines_.pop_front();
}

void HistoryFile::Append(const std::string& line) {
    // A line with a newline inside would be read back as two.
    if (path_.empty() || line.empty() || line.find('\n') != std::string::npos) return;
    if (!lines_.empty() && lines_.back() == line) return;
    lines_.push_back(line);
    // Once the list is full, each further line comes this way: 1000 lines become 1001 and are cut
    // to 1000 again.
    if (lines_.size() > kHistoryLines) {
        Rewrite();
        return;
    }
    int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    WriteAll(fd, line + "\n");
    close(fd);
}

// Replaces the file with the newest kHistoryLines lines, keeping its mode.
void HistoryFile::Rewrite() {
    while (lines_.size() > kHistoryLines) lines_.pop_front();
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    struct stat st;
    mode_t mode = stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    // Made beside the target so that rename stays within one file system and swaps the whole file
    // in one step; until then the old history is untouched.
    std::string temporary = path_ + ".XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC);  // a new file of its own, mode 0600
    if (fd < 0) return;
    bool written = WriteAll(fd, text) && fchmod(fd, mode) == 0;
    close(fd);
    if (!written || rename(temporary.c_str(), path_.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace console
