/* Runs a program and writes its peak resident set in KiB to a file:
 *   plakor_peak_rss FILE PROGRAM [ARGUMENT...]
 * The import benchmark runs its programs through it: a child of the
 * benchmark itself would count the benchmark's own pages, which its fork
 * copies, in its peak.  Exits with the program's status. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    pid_t pid;
    int status = 0;
    struct rusage usage;
    FILE* out;
    if (argc < 3) {
        fprintf(stderr, "usage: %s FILE PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
    out = fopen(argv[1], "w");
    if (out == NULL || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
