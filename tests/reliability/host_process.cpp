// Hosts run as real processes for the host tests: their children and their reports.
#include "host_process.h"

#include <sys/wait.h>

#include <string>

#include "plakor.h"

namespace plakor_reliability {

bool ChildSucceeded(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Problem(const std::string& what, int result) {
    return what + " returned " + std::to_string(result) + " (" + plakor_error_text(result) + ")\n";
}

}  // namespace plakor_reliability
