// The load check of a registry that holds every shared object of the
// system's library directory, each through a short link, against dlopen
// of each in a child process: how long each takes, and how often their
// verdicts agree.
//
//   plakor_load_check_bench [DIR] [--list]
//
// DIR is the library directory (default: the loader's first default
// directory); --list prints each disagreement.  The links, the registry
// and its plug-in paths live in a temporary directory removed at exit.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "load_check.h"
#include "load_settings.h"
#include "loader.h"
#include "paths.h"
#include "registry_file.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Library {
    std::string real;  // its path in the library directory
    std::string link;  // the registry's path to it, relative to the work directory
};

bool IsSharedObjectName(const std::string& name) {
    std::size_t so = name.find(".so");
    return so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.');
}

// The distinct regular files of dir named like shared objects.
std::vector<std::string> SharedObjects(const std::string& dir) {
    std::vector<std::string> paths;
    std::set<std::pair<dev_t, ino_t>> seen;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return paths;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (!IsSharedObjectName(name)) continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (seen.insert({st.st_dev, st.st_ino}).second) paths.push_back(path);
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// dlopen(path, RTLD_NOW) in a child of this process, its output thrown
// away and at most 20 seconds allowed; *message the loader's error.
bool OpensInChild(const std::string& path, std::string* message) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        alarm(20);
        void* handle = dlopen(path.c_str(), RTLD_NOW);
        const char* error = handle == nullptr ? dlerror() : "";
        if (error != nullptr && write(fds[1], error, std::strlen(error)) < 0) _exit(3);
        _exit(handle != nullptr ? 0 : 1);
    }
    close(fds[1]);
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        message->append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) *message = std::string("killed by ") + strsignal(WTERMSIG(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Makes the links l/N.so and the registry of them under the current directory.
std::vector<Library> MakeRegistry(const std::vector<std::string>& objects) {
    mkdir("data", 0755);
    mkdir("l", 0755);
    std::vector<Library> libraries;
    std::vector<TDllInfo> records;
    for (std::size_t i = 0; i < objects.size() && i < 50000; ++i) {
        Library library{objects[i], "l/" + std::to_string(i) + ".so"};
        if (symlink(library.real.c_str(), library.link.c_str()) != 0) continue;
        TDllInfo record{};
        record.id = 6001 + static_cast<int>(i);
        record.type = static_cast<int>(i % 3);
        std::snprintf(record.filepath, sizeof record.filepath, "%s", library.link.c_str());
        records.push_back(record);
        libraries.push_back(library);
    }
    std::vector<unsigned char> image = plakor::EncodeImage(records, plakor::CipherKeys());
    FILE* file = std::fopen(plakor::kDataFile, "wb");
    if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size()) {
        std::perror("data/plakor.dat");
        std::exit(1);
    }
    std::fclose(file);
    return libraries;
}

// The check of the registry of the current directory: its load, then the
// load check of each record it keeps.  The verdicts, in record order.
std::vector<plakor::LoadVerdict> CheckRegistry(const plakor::LoadHost& host) {
    plakor::LoadedRegistry loaded =
        plakor::LoadRegistry(plakor::PosixSysCalls(), plakor::CipherKeys());
    plakor::LoadChecker checker(plakor::PosixSysCalls(), plakor::LoadSettingsFromEnvironment(),
                                host);
    std::vector<plakor::LoadVerdict> verdicts;
    for (const TDllInfo& record : loaded.records)
        verdicts.push_back(checker.Check(record.filepath));
    return verdicts;
}

void RemoveWork(const std::string& work, const std::vector<Library>& libraries) {
    for (const Library& library : libraries) unlink((work + "/" + library.link).c_str());
    rmdir((work + "/l").c_str());
    unlink((work + "/" + plakor::kDataFile).c_str());
    rmdir((work + "/data").c_str());
    rmdir(work.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = plakor::HostLoadTarget().default_dirs.front();
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0)
            list = true;
        else
            dir = argv[i];
    }
    std::vector<std::string> objects = SharedObjects(dir);
    if (objects.empty()) {
        std::printf("%s: no shared object found; nothing to measure\n", dir.c_str());
        return 0;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string work = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                       "/plakor-load-bench-XXXXXX";
    if (mkdtemp(&work[0]) == nullptr || chdir(work.c_str()) != 0) {
        std::perror("temporary directory");
        return 1;
    }
    std::vector<Library> libraries = MakeRegistry(objects);

    Clock::time_point start = Clock::now();
    std::vector<plakor::LoadVerdict> any_host = CheckRegistry(plakor::LoadHost());
    Clock::duration any_host_time = Clock::now() - start;
    start = Clock::now();
    std::vector<plakor::LoadVerdict> verdicts = CheckRegistry(plakor::ThisProcessHost());
    Clock::duration check_time = Clock::now() - start;

    std::size_t agree = 0, opens = 0, opened = 0;
    std::vector<std::string> disagreements;
    start = Clock::now();
    for (std::size_t i = 0; i < libraries.size() && i < verdicts.size(); ++i) {
        std::string message;
        bool child = OpensInChild(libraries[i].link, &message);
        bool check = verdicts[i].outcome != plakor::LoadOutcome::kWillNotOpen;
        opens += check;
        opened += child;
        if (check == child) {
            ++agree;
            continue;
        }
        disagreements.push_back(libraries[i].real + ": check " +
                                (check ? std::string("opens") : "will not open: " +
                                                                    verdicts[i].reason) +
                                "; dlopen " + (child ? std::string("opened") : message));
    }
    Clock::duration dlopen_time = Clock::now() - start;
    RemoveWork(work, libraries);

    const std::size_t n = verdicts.size();
    std::printf("shared objects of %s: %zu (%zu kept by the registry)\n", dir.c_str(),
                libraries.size(), n);
    std::printf("load check of the registry, this process as the host: %.3f s (%.1f us each)\n",
                Seconds(check_time), 1e6 * Seconds(check_time) / (n ? n : 1));
    std::printf("load check of the registry, any host (as --check): %.3f s\n",
                Seconds(any_host_time));
    std::printf("dlopen(RTLD_NOW) of each in a child: %.3f s (%.1f us each)\n",
                Seconds(dlopen_time), 1e6 * Seconds(dlopen_time) / (n ? n : 1));
    std::printf("check / dlopen in a child: %.3f\n",
                Seconds(check_time) / Seconds(dlopen_time > Clock::duration::zero()
                                                  ? dlopen_time : Clock::duration(1)));
    std::printf("opens: check %zu, dlopen %zu; agreement %zu of %zu = %.2f%%\n", opens, opened,
                agree, n, n ? 100.0 * agree / n : 100.0);
    for (const std::string& line : disagreements)
        if (list) std::printf("  %s\n", line.c_str());
    return any_host.size() == n ? 0 : 1;
}
