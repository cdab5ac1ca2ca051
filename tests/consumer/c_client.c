/*
 * A host written in strict C99: it checks that the library is its
 * header's version, adds a plug-in, reads it back, and finds it again
 * after a restart, in a temporary directory of its own that it removes
 * before it exits.  Exit status 0 when all went well.
 */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plakor.h>

/* Counts failed checks and failed clean-up; any value above zero becomes exit status 1. */
static int failures = 0;

/* Reports and counts a failure but returns normally, so later checks still run and main always
   reaches its clean-up. */
static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "c_client: %s\n", what);
        ++failures;
    }
}

static int touch(const char* path) {
    FILE* f = fopen(path, "w");
    if (f == NULL) return -1;
    return fclose(f);
}

/* Removes every file in dir (the library keeps no subdirectories). */
static void empty_dir(const char* dir) {
    char path[512];
    struct dirent* entry;
    DIR* d = opendir(dir);
    if (d == NULL) return;
    while ((entry = readdir(d)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        remove(path);
    }
    closedir(d);
}

static void exercise(void) {
    TDllInfo info;
    TDllInfo got;
    TDllInfo list[4];
    char text[PLAKOR_TEXT_MAX];
    size_t needed = 0;
    char version[32];

    /* The library loaded is the one this header belongs to. */
    snprintf(version, sizeof version, "%d.%d.%d", PLAKOR_VERSION_MAJOR, PLAKOR_VERSION_MINOR,
             PLAKOR_VERSION_PATCH);
    check(strcmp(plakor_version(), version) == 0, "plakor_version differs from the header's");

    check(plakor_init() == PLAKOR_OK, "plakor_init failed");

    memset(&info, 0, sizeof info);
    info.type = DLL_TYPE_MOTOR;
    strcpy(info.filepath, "motor_a.so");
    check(add_dll_info(&info) == PLAKOR_OK, "add_dll_info failed");
    check(info.id >= 6001, "add_dll_info gave no identifier");
    check(add_dll_info(&info) == ERR_ALREADY_EXISTS, "duplicate was added");

    memset(&got, 0, sizeof got);
    check(get_dll_info(info.id, &got) == PLAKOR_OK, "get_dll_info failed");
    check(got.id == info.id && got.type == DLL_TYPE_MOTOR &&
              strcmp(got.filepath, "motor_a.so") == 0,
          "get_dll_info returned another record");
    check(get_dll_info(info.id + 1, &got) == ERR_NOT_FOUND,
          "get_dll_info found a record never added");
    check(plakor_error_text(ERR_NOT_FOUND) != NULL, "no error text");

    check(plakor_deinit() == PLAKOR_OK, "plakor_deinit failed");
    check(get_dll_info(info.id, &got) == ERR_NOT_INITIALIZED,
          "get_dll_info answered after plakor_deinit");

    /* A restart reads the record back from data/plakor.dat. */
    check(plakor_init() == PLAKOR_OK, "second plakor_init failed");
    check(get_dll_list(DLL_TYPE_MOTOR, list, 4) == 1 && list[0].id == info.id,
          "record not loaded after restart");
    check(plakor_command_n("dir 1", text, sizeof text, &needed) == PLAKOR_OK &&
              needed > 1 && strstr(text, "motor_a.so") != NULL,
          "\"dir 1\" does not list the record");
    check(plakor_deinit() == PLAKOR_OK, "second plakor_deinit failed");
}

/* The page in /dev/shm that the registries of data directory path shared
 * (named after its device and inode), which outlives them. */
static void remove_shared_page(const char* path) {
    struct stat st;
    char name[64];
    if (stat(path, &st) != 0) return;
    snprintf(name, sizeof name, "/dev/shm/plakor-%jx-%jx", (uintmax_t)st.st_dev,
             (uintmax_t)st.st_ino);
    remove(name);
}

int main(void) {
    char dir[] = "/tmp/plakor-c-client-XXXXXX";
    char previous[4096];
    const char* tmp = getenv("TMPDIR");
    char template_path[4096];
    char* made;

    if (tmp != NULL && *tmp != '\0' &&
        strlen(tmp) + sizeof "/plakor-c-client-XXXXXX" < sizeof template_path) {
        snprintf(template_path, sizeof template_path, "%s/plakor-c-client-XXXXXX", tmp);
        made = mkdtemp(template_path);
    } else {
        made = mkdtemp(dir);
    }
    if (made == NULL || getcwd(previous, sizeof previous) == NULL ||
        chdir(made) != 0) {
        perror("c_client: temporary directory");
        return 2;
    }
    if (mkdir("data", 0700) != 0 || touch("motor_a.so") != 0) {
        perror("c_client: set-up");
        failures = 1;
    } else {
        exercise();
    }

    remove_shared_page("data");
    empty_dir("data");
    rmdir("data");
    remove("motor_a.so");
    if (chdir(previous) != 0 || rmdir(made) != 0) {
        perror("c_client: clean-up");
        ++failures;
    }
    if (failures == 0) printf("c_client: ok\n");
    return failures == 0 ? 0 : 1;
}
