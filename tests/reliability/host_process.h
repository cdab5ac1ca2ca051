// Hosts run as real processes for the host tests, each ended by an alarm should it hang.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace plakor_reliability {

// How long a host may take before its alarm ends it: far beyond what any
// of these hosts needs, so that only a hang sets it off.
constexpr unsigned kAlarmSeconds = 30;

// Runs body in a forked process under an alarm.  body returns what went
// wrong, or an empty text; the result is that text, or why the process
// did not end by itself.
template <typename Body>
std::string InHost(Body body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        alarm(kAlarmSeconds);
        std::string problem = body();
        (void)!write(fds[1], problem.data(), problem.size());
        _exit(problem.empty() ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return text + " (host ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return text.empty() ? "host failed" : text;
    return text;
}

// Waits for a forked child; true when it exited with status 0.
bool ChildSucceeded(pid_t pid);

// A line of a host's report: what returned result, and the result's text.
std::string Problem(const std::string& what, int result);

}  // namespace plakor_reliability
