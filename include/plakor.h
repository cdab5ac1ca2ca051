/*
 * plakor.h -- registry of a host's plug-in libraries.
 *
 * The library keeps the list of plug-in files (vision, motor and robot
 * plug-ins) that a host application loads, assigns each entry an
 * identifier, and keeps the list in the file data/plakor.dat of the
 * registry's directory (see Caveats).  It answers an operator's text
 * commands ("dir", "add", "update", "del", "?") by writing text into a
 * buffer the caller owns.  It prints, logs and allocates nothing on the
 * caller's behalf: records go in and out by copy.
 *
 * Thread safety: call plakor_init() before, and plakor_deinit() after,
 * every other call.  Between the two, any function here may be called
 * from any number of threads at once.  Changes that arrive while a save
 * is in progress are decided in turn and saved together, each call
 * returning once its change is durable; reads work on the last committed
 * state and never wait for a change.  Besides the short-lived threads that
 * test plug-in files during a load (joined before the call returns), the
 * library may run one thread of its own, named "plakor-close", which
 * closes the registry files replaced since (such a close can wait for the
 * disk); it blocks every signal, and plakor_deinit() joins it.
 *
 * Processes: any number of processes may use one directory's registry at
 * once (hosts, plakor-console -C DIR).  Each add, update, delete and
 * import holds a lock on data/ shared by all of them and is decided
 * against the file as the last change of any process left it, so none is
 * lost and identifiers stay unique.  A change waits at most PLAKOR_LOCK_TIMEOUT_MS
 * (default 5000) for another process's lock, then returns ERR_BUSY.  A
 * read that starts after another process's change returned sees it.  A
 * killed process leaves no lock behind.
 *
 * Languages: C89 and later, and C++11 and later (the record's layout is
 * checked with static_assert there).
 *
 * Results: 0 is success, counts are 0 or more, and failures are the
 * negative PLAKOR result codes below.  plakor_error_text() describes each.
 * Each function lists every code it returns.  Nothing here throws.
 *
 * Caveats:
 *
 *   Relative paths.  The registry's own file, data/plakor.dat, is taken
 *   relative to the directory current at plakor_init(), which the library
 *   holds open: the registry stays that directory's, whatever directory
 *   the process changes to later.  The plug-in paths of its records are
 *   the registry's too: a relative one is tested against that directory
 *   (at loads, at reloads after another process's change, and by add,
 *   update and import), so a host that changes directory should open its
 *   plug-ins by the paths as given relative to that directory.
 *
 *   Descriptors.  Between plakor_init() and plakor_deinit() the library
 *   keeps descriptors of its own, all close-on-exec: the registry's
 *   directory, the registry file it last read or wrote (and for a while
 *   those replaced since), and after plakor_change_fd() the change
 *   descriptor and the two it watches through; a change holds data/ and
 *   the files of its save open while it runs.  None is ever 0, 1 or 2,
 *   even in a host started with those closed.  A host that closes
 *   descriptors after start-up (close_range(), a loop, dup2() over them)
 *   should close none of the library's, or call plakor_deinit() first and
 *   plakor_init() again after.  Should it close or replace one all the
 *   same, the library notices before it uses one (it remembers what each
 *   is: device, inode, type and open flags), and never reads, writes or
 *   closes a number that now names something else: it opens the
 *   registry's directory again by its path when that is still the same
 *   directory, and otherwise fails with ERR_DESCRIPTOR_LOST; a lost change
 *   descriptor is reported once by plakor_generation().  plakor_deinit()
 *   closes those that are still the library's.
 *
 *   fork and exec.  A child forked without exec may go on calling every
 *   function here (it takes the lock for its own changes, inherits no lock
 *   or change of the parent's other threads, and needs no call of its own
 *   to plakor_init()); plakor_deinit() in the child frees the child's copy
 *   only.  fork() closes the change descriptor in the child, which calls
 *   plakor_change_fd() again for a descriptor of its own.  The library's
 *   descriptors are closed at exec.
 *
 *   Network file systems.  Share a registry's directory among processes
 *   only on a local file system or on one whose flock() locks across every
 *   machine that uses it (NFS v4 with its lock service; not SMB, sshfs or
 *   most FUSE file systems, nor NFS mounted with nolock or local_lock).
 *   Where flock() on a directory is refused, every change returns
 *   ERR_SAVE_FAILED and leaves errno set (ENOLCK, EOPNOTSUPP, EBADF).
 */
#ifndef PLAKOR_H
#define PLAKOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PLAKOR_API __attribute__((visibility("default")))
#else
#define PLAKOR_API
#endif

/* No function here throws: C++ callers see them as noexcept. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define PLAKOR_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define PLAKOR_NOEXCEPT throw()
#else
#define PLAKOR_NOEXCEPT
#endif

/* The version of this header; plakor_version() gives the library's. */
#define PLAKOR_VERSION_MAJOR 1
#define PLAKOR_VERSION_MINOR 3
#define PLAKOR_VERSION_PATCH 0

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */

/* Longest path a record holds, in characters (the field holds a NUL too). */
#define PLAKOR_PATH_MAX 31

/*
 * One plug-in entry: exactly 40 bytes, copied whole across this interface.
 *   id        identifier assigned by the registry;
 *   type      kind: DLL_TYPE_VISION, DLL_TYPE_MOTOR or DLL_TYPE_ROBOT;
 *   filepath  NUL-terminated path of at most 31 characters, normally
 *             relative to the registry's directory (the one current at
 *             plakor_init()), without control bytes (below 0x20, or 0x7F).
 * Identifiers run from 6000 to 60000: a file may hold 6000, and the
 * registry assigns new ones from 6001.
 */
typedef struct TDllInfo {
    int id;
    int type;
    char filepath[32];
} TDllInfo;

/* Plug-in kinds. */
#define DLL_TYPE_VISION 0
#define DLL_TYPE_MOTOR 1
#define DLL_TYPE_ROBOT 2

/* ------------------------------------------------------------------ */
/* Result codes                                                        */
/* ------------------------------------------------------------------ */

#define PLAKOR_OK 0
/* A missing, null or malformed argument (a path with a control byte
 * included), or at plakor_init() a malformed setting. */
#define ERR_INVALID_PARAM (-1000)
/* plakor_init() has not been called, or plakor_deinit() has. */
#define ERR_NOT_INITIALIZED (-996)
/* No record has the given identifier. */
#define ERR_NOT_FOUND (-988)
/* The plug-in file does not exist (or is not a regular file). */
#define ERR_FILE_NOT_EXIST (-986)
/* Another record already has this kind and path. */
#define ERR_ALREADY_EXISTS (-985)
/* The registry file could not be replaced, data/ could not be locked (see
 * Caveats: network file systems), or data/ is gone since plakor_init();
 * the change is not in memory.  When the new file was renamed into place
 * but its directory could not be synced, either file may be there after a
 * crash: the next call reads the file back, so read the record again to
 * learn the outcome. */
#define ERR_SAVE_FAILED (-984)
/* Every identifier from 6001 to 60000 is taken. */
#define ERR_REGISTRY_FULL (-983)
/* Memory ran out; nothing was changed. */
#define ERR_OUT_OF_MEMORY (-982)
/* data/plakor.dat exists but could not be opened or read (a descriptor
 * limit, a permission, an I/O error).  At plakor_init() the library stays
 * uninitialised; at a read, after another process replaced the file,
 * nothing is copied and the next call tries again; no file is changed. */
#define ERR_LOAD_FAILED (-981)
/* An unexpected internal failure (an exception of no other kind); nothing
 * was changed. */
#define ERR_INTERNAL (-980)
/* Another process held the registry's lock on data/ for the whole wait
 * (PLAKOR_LOCK_TIMEOUT_MS, 5000 ms unless set), or SIGINT or SIGTERM
 * became pending for the calling thread while it blocks them; nothing was
 * changed.  Since version 1.2. */
#define ERR_BUSY (-979)
/* The change descriptor cannot be had (no inotify, no descriptors left,
 * the inotify watch quota used up, no /proc; errno says which);
 * plakor_generation() still tells of changes. */
#define ERR_NOTIFY_UNAVAILABLE (-978)
/* A descriptor the library keeps was closed or replaced by the host (see
 * Caveats: descriptors), and the registry's directory could not be opened
 * again as the same directory: nothing was read, written or changed.
 * Call plakor_deinit() and plakor_init() again.  From plakor_generation()
 * it means the change descriptor was lost: call plakor_change_fd() for a
 * new one.  Since version 1.3. */
#define ERR_DESCRIPTOR_LOST (-977)
/* plakor_check_plugin(): the dynamic loader will not open the plug-in
 * file in this process; the text says why.  Since version 1.3. */
#define ERR_WILL_NOT_OPEN (-976)
/* The command word is not one of "dir", "add", "update", "del". */
#define ERR_INVALID_COMMAND (-801)

/* ------------------------------------------------------------------ */
/* Lifecycle                                                           */
/* ------------------------------------------------------------------ */

/*
 * plakor_init -- start the library and read data/plakor.dat.
 *
 * Reads the cipher keys from the environment (PLAKOR_STRING_KEY,
 * PLAKOR_INT_KEY, PLAKOR_COUNT_KEY; unset means the built-in default) and
 * PLAKOR_LOCK_TIMEOUT_MS (how long a change waits for another process's
 * lock: decimal milliseconds from 0 to 86400000, default 5000), holds the
 * current directory open as the registry's directory, creates the
 * registry and loads every valid record of the file.  A
 * damaged file, or something there that is not a regular file, loads
 * nothing and is kept aside at the first change.
 * Returns 0, also when already initialised (then nothing changes);
 * ERR_INVALID_PARAM when a key setting or PLAKOR_LOCK_TIMEOUT_MS is
 * malformed; ERR_LOAD_FAILED when data/plakor.dat exists but cannot be
 * opened or read, or the current directory cannot be held open (errno
 * then says why: retry, or report it); ERR_OUT_OF_MEMORY; or ERR_INTERNAL.
 * On failure the library stays uninitialised and no file is touched.
 */
PLAKOR_API int plakor_init(void) PLAKOR_NOEXCEPT;

/*
 * plakor_deinit -- free the registry.  Writes nothing.  Returns once the
 * library's own thread, if one ran, has closed what it was given and ended.
 * Returns 0, or ERR_NOT_INITIALIZED.
 */
PLAKOR_API int plakor_deinit(void) PLAKOR_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */

/*
 * add_dll_info -- append a copy of *info to the registry and save.
 *
 * info->type must be 0 to 2 and info->filepath a NUL-terminated path,
 * without control bytes, of an existing regular file.  info->id is
 * ignored on entry; on success it receives the new identifier.  The
 * registry never holds two records of the same kind and path.
 * Returns 0, ERR_INVALID_PARAM, ERR_FILE_NOT_EXIST, ERR_ALREADY_EXISTS,
 * ERR_REGISTRY_FULL, ERR_SAVE_FAILED, ERR_BUSY, ERR_DESCRIPTOR_LOST,
 * ERR_OUT_OF_MEMORY, ERR_INTERNAL or ERR_NOT_INITIALIZED.  On failure
 * nothing changes, info included (see ERR_SAVE_FAILED for a failed sync).
 */
PLAKOR_API int add_dll_info(TDllInfo* info) PLAKOR_NOEXCEPT;

/*
 * update_dll_info -- replace the kind and path of the record whose
 * identifier is info->id, and save.  An update that changes nothing
 * returns 0 and writes nothing.  The new path obeys add_dll_info's rules.
 * Returns 0, ERR_INVALID_PARAM, ERR_FILE_NOT_EXIST, ERR_ALREADY_EXISTS,
 * ERR_NOT_FOUND, ERR_SAVE_FAILED, ERR_BUSY, ERR_DESCRIPTOR_LOST,
 * ERR_OUT_OF_MEMORY, ERR_INTERNAL or ERR_NOT_INITIALIZED.  On failure
 * nothing changes.
 */
PLAKOR_API int update_dll_info(TDllInfo* info) PLAKOR_NOEXCEPT;

/*
 * del_dll_info -- remove the record with identifier id, and save.
 * Returns 0, ERR_NOT_FOUND, ERR_SAVE_FAILED, ERR_BUSY, ERR_DESCRIPTOR_LOST,
 * ERR_OUT_OF_MEMORY, ERR_INTERNAL or ERR_NOT_INITIALIZED.  On failure
 * nothing changes.
 */
PLAKOR_API int del_dll_info(int id) PLAKOR_NOEXCEPT;

/*
 * get_dll_info -- copy the record with identifier id into *out
 * (out may be null to test for existence only).  Like every read, it
 * first sees whether another process changed data/plakor.dat (one stat)
 * and only then loads it.
 * Returns 0, ERR_NOT_FOUND, ERR_LOAD_FAILED or ERR_OUT_OF_MEMORY (that
 * load failed: nothing is copied, and the next call tries again),
 * ERR_DESCRIPTOR_LOST (nothing is copied), ERR_INTERNAL or
 * ERR_NOT_INITIALIZED.
 */
PLAKOR_API int get_dll_info(int id, TDllInfo* out) PLAKOR_NOEXCEPT;

/*
 * get_vision_dll_list, get_motor_dll_list, get_robot_dll_list --
 * the records of one kind, in registry order.
 *
 * Return the number of records of that kind and, when buf is not null,
 * copy them all into buf, which must have room for every one of them.
 * Return 0 before plakor_init(); ERR_LOAD_FAILED or ERR_OUT_OF_MEMORY
 * when the file another process wrote could not be loaded, and
 * ERR_DESCRIPTOR_LOST (nothing is copied); and ERR_INTERNAL for an
 * unexpected failure.  Another thread may add between a counting call and
 * a fetching call: prefer get_dll_list().
 */
PLAKOR_API int get_vision_dll_list(TDllInfo* buf) PLAKOR_NOEXCEPT;
PLAKOR_API int get_motor_dll_list(TDllInfo* buf) PLAKOR_NOEXCEPT;
PLAKOR_API int get_robot_dll_list(TDllInfo* buf) PLAKOR_NOEXCEPT;

/*
 * get_dll_list -- the records of one kind, bounded by the caller's buffer.
 *
 * Returns the number of records of kind type (which may exceed capacity)
 * and copies the first min(count, capacity) of them, in registry order,
 * into buf, all from one committed state.  buf null or capacity <= 0
 * copies nothing.  Returns ERR_INVALID_PARAM for a kind outside 0 to 2,
 * ERR_LOAD_FAILED, ERR_OUT_OF_MEMORY or ERR_DESCRIPTOR_LOST as
 * get_vision_dll_list() does,
 * ERR_INTERNAL for an unexpected failure, and 0 before plakor_init().
 */
PLAKOR_API int get_dll_list(int type, TDllInfo* buf, int capacity) PLAKOR_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Backup and restore                                                  */
/* ------------------------------------------------------------------ */

/*
 * plakor_export -- every record, in registry order.
 *
 * Copies the first min(*count, capacity) records of one committed state,
 * in the order "dir" lists them, into buf, and sets *count to the number
 * of records.  buf may be null when capacity is 0, to learn the count.
 * plakor_import() of what it gives makes the same registry.
 * Returns 0; ERR_INVALID_PARAM when count is null, or buf is null with
 * capacity > 0; ERR_LOAD_FAILED or ERR_OUT_OF_MEMORY when another
 * process's file could not be loaded, or ERR_DESCRIPTOR_LOST, as
 * get_vision_dll_list() says (nothing copied); ERR_INTERNAL; or
 * ERR_NOT_INITIALIZED.
 * Since version 1.2.
 */
PLAKOR_API int plakor_export(TDllInfo* buf, size_t capacity,
                             size_t* count) PLAKOR_NOEXCEPT;

/*
 * plakor_import -- make the registry exactly records[0, count), in that
 * order and with their identifiers, in one change and one save.
 *
 * Every record is checked before anything changes: a kind of 0 to 2, a
 * NUL-terminated path without control bytes naming an existing regular
 * file, an identifier of 6000 to 60000 that no earlier record has, and a
 * kind and path that no earlier record has.  The change then replaces
 * the whole list, under the same lock as add_dll_info(): a registry file
 * that did not load whole is kept aside first, and the file is saved
 * even when the list already held exactly these records.  count 0 (records
 * may then be null) empties the registry.  It is all or nothing: on any
 * failure the registry and its file stay as they were.
 * When bad is not null it receives the index of the first record refused,
 * or count when no record is at fault.
 * Returns 0; ERR_INVALID_PARAM for a malformed record, an identifier out
 * of range or repeated, or records null with count > 0; ERR_ALREADY_EXISTS
 * for a kind and path repeated; ERR_FILE_NOT_EXIST; ERR_SAVE_FAILED;
 * ERR_BUSY when another process held the lock for the whole wait;
 * ERR_DESCRIPTOR_LOST; ERR_OUT_OF_MEMORY; ERR_INTERNAL; or
 * ERR_NOT_INITIALIZED.
 * Since version 1.2.
 */
PLAKOR_API int plakor_import(const TDllInfo* records, size_t count,
                             size_t* bad) PLAKOR_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Change notification                                                 */
/* ------------------------------------------------------------------ */

/*
 * plakor_change_fd -- a descriptor that becomes readable when the
 * registry may have changed, by this process or another, for a host's
 * own poll(), select() or epoll loop.
 *
 * Readable means "read again": call plakor_generation(), which also
 * clears the descriptor, and read the registry when the generation
 * moved.  It may wake for nothing (any file made in the registry's
 * directory, a change that a later one undid), but it does not miss a
 * change made after the last plakor_generation().  It watches the
 * registry's data/, the one every call uses.  Every call returns the same
 * descriptor, which the library owns (see Caveats: descriptors, fork):
 * poll it, but never read or close it.
 * It watches the registry's directory through /proc/self/fd, and data/
 * itself.
 * Returns the descriptor (3 or more); ERR_NOTIFY_UNAVAILABLE when it
 * cannot be had (errno says why: no inotify, no descriptors left, the
 * inotify watch quota used up, ENOENT without /proc), and a later call
 * tries again; ERR_DESCRIPTOR_LOST (see Caveats: descriptors);
 * ERR_OUT_OF_MEMORY; ERR_INTERNAL; or ERR_NOT_INITIALIZED.
 * Since version 1.2.
 */
PLAKOR_API int plakor_change_fd(void) PLAKOR_NOEXCEPT;

/*
 * plakor_generation -- a number that moves with every committed change
 * of the registry, this process's or another's.
 *
 * Costs what a read costs: one stat of data/plakor.dat, and a load only
 * when another process replaced it.  It never waits for a change in
 * progress: while another thread of this process is loading the file,
 * it returns the number before that load, and the descriptor wakes
 * again when the load is published.  Sets *generation; compare it with
 * the one seen before for equality only (it may wrap), and only within
 * one plakor_init().  It moves only when the records changed: a change
 * that failed or changed nothing, or a file touched or rewritten with the
 * same records, moves nothing.  Works by polling as well, where
 * plakor_change_fd() is unavailable.
 *
 *     int fd = plakor_change_fd();
 *     unsigned long seen, now;
 *     plakor_generation(&seen);
 *     for (;;) {
 *         struct pollfd p = {fd, POLLIN, 0};
 *         poll(&p, 1, fd >= 0 ? -1 : 1000);
 *         plakor_generation(&now);
 *         if (now != seen) { seen = now; reload_plugins(); }
 *     }
 *
 * Returns 0; ERR_INVALID_PARAM when generation is null; ERR_OUT_OF_MEMORY
 * when memory runs out while the read loads another process's change;
 * ERR_DESCRIPTOR_LOST, once, when the change descriptor was closed or
 * replaced by the host (*generation is set all the same; call
 * plakor_change_fd() for a new descriptor); ERR_INTERNAL; or
 * ERR_NOT_INITIALIZED.
 * Since version 1.2.
 */
PLAKOR_API int plakor_generation(unsigned long* generation) PLAKOR_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Operator commands                                                   */
/* ------------------------------------------------------------------ */

/*
 * Sizes of the texts a command writes, terminating NUL included:
 *   PLAKOR_TEXT_MAX         the longest help text ("update ?"), message or
 *                           single-record answer ("dir ID");
 *   PLAKOR_LISTING_SIZE(n)  the longest listing ("dir", "dir KIND") of n
 *                           records: a header of at most 39 characters,
 *                           one line of at most 150 per record (a path's
 *                           control bytes are written as \xHH), a final
 *                           newline and the NUL.
 */
#define PLAKOR_TEXT_MAX 193
#define PLAKOR_LISTING_SIZE(n) (41 + 150 * (size_t)(n))

/*
 * plakor_command -- run one operator command line.
 *
 * cmd is a NUL-terminated line of 1 to 255 characters: "dir", "add",
 * "update" or "del" (any case) with arguments, or "?" for help.  The
 * command's text (help, message or listing) is written, NUL-terminated,
 * at out, which must have room for it (see PLAKOR_TEXT_MAX and
 * PLAKOR_LISTING_SIZE; a listing grows with the registry, so hosts
 * should use plakor_command_n()).  out may be null: nothing is written,
 * and "dir" then does nothing.
 * Returns 0 (also when a message reports bad arguments);
 * ERR_INVALID_PARAM for a malformed line, a path with a control byte
 * included (nothing written); ERR_INVALID_COMMAND for an unknown word;
 * ERR_NOT_FOUND ("dir ID", "update", "del"); ERR_FILE_NOT_EXIST,
 * ERR_ALREADY_EXISTS, ERR_REGISTRY_FULL, ERR_SAVE_FAILED or ERR_BUSY from
 * a change; ERR_LOAD_FAILED from "dir" when the file another process
 * wrote could not be loaded (nothing written); ERR_DESCRIPTOR_LOST;
 * ERR_OUT_OF_MEMORY;
 * ERR_INTERNAL; or ERR_NOT_INITIALIZED.
 */
PLAKOR_API int plakor_command(const char* cmd, char* out) PLAKOR_NOEXCEPT;

/*
 * plakor_command_n -- plakor_command() with a bounded output buffer.
 *
 * Runs the command as plakor_command() does with a buffer large enough,
 * and returns the same results, but writes at most capacity bytes at out:
 * a longer text is cut short, and the written text is NUL-terminated
 * whenever out is not null and capacity > 0.  When needed is not null it
 * receives the length of the whole text plus one, or 0 when the command
 * writes no text.  With out null or capacity 0 nothing is written but
 * the command still runs, so a host can size its buffer from *needed.
 * Before plakor_init() returns ERR_NOT_INITIALIZED and sets *needed to 0.
 */
PLAKOR_API int plakor_command_n(const char* cmd, char* out, size_t capacity,
                                size_t* needed) PLAKOR_NOEXCEPT;

/*
 * plakor_command_status -- plakor_command_n() that also tells whether the
 * command did what it was asked.
 *
 * A command that rejects its arguments writes a message and returns 0,
 * as plakor_command() does; *status tells it apart from a success.  Runs
 * the command, writes its text and sets *needed exactly as
 * plakor_command_n() does, and returns the same result.  When status is
 * not null it receives:
 *   0                   the command did what it was asked (a listing, a
 *                       help text, a change made);
 *   ERR_INVALID_PARAM   a field was rejected with a message: "frist param
 *                       must is dll type.", "frist param must is dll id.",
 *                       "second param must is dll type.", "param must is
 *                       dll id.", "dll type error." or "dll path len must
 *                       less than 32.";
 *   ERR_FILE_NOT_EXIST  the path was rejected with "dll path not exist.";
 *   the result          whenever the result is negative (ERR_INVALID_PARAM,
 *                       ERR_INVALID_COMMAND, ERR_NOT_INITIALIZED or a
 *                       registry code; "dir ID" of an unknown identifier
 *                       writes "invalid param." and gives ERR_NOT_FOUND).
 * Nothing in the registry changed whenever *status is not 0.
 * Since version 1.1.
 */
PLAKOR_API int plakor_command_status(const char* cmd, char* out, size_t capacity,
                                     size_t* needed, int* status) PLAKOR_NOEXCEPT;

/*
 * plakor_error_text -- a static, never null description of a result code
 * (0 and unknown codes included).  For ERR_INVALID_COMMAND it is the text
 * the registry registers for it, "Invalid command.".
 */
PLAKOR_API const char* plakor_error_text(int code) PLAKOR_NOEXCEPT;

/*
 * plakor_version -- the library's version as a static, never null text
 * "MAJOR.MINOR.PATCH", such as "1.3.0": that of the library loaded at run
 * time, which may be later than PLAKOR_VERSION_* of the header a host was
 * built with.  May be called at any time, before plakor_init() too.
 * Since version 1.3.
 */
PLAKOR_API const char* plakor_version(void) PLAKOR_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Loading plug-ins                                                    */
/* ------------------------------------------------------------------ */

/*
 * plakor_check_plugin -- whether dlopen(path, RTLD_NOW) would open the
 * plug-in file at path in this process, told before the host calls it.
 *
 * The file and the libraries it needs are read, never run: they are found
 * as the dynamic loader finds them (the objects this process has loaded,
 * RPATH and RUNPATH, LD_LIBRARY_PATH, /etc/ld.so.cache, the default
 * directories, $ORIGIN, $LIB and $PLATFORM), and each must be a shared
 * object of this process's class and machine whose segments lie within
 * its file; then every version they require must be defined by the
 * library that provides it, and every undefined non-weak symbol by an
 * object of the process or of the plug-in's libraries.  Each file read is
 * bounded (a few hundred MiB at most, for the largest tables); the call
 * keeps nothing.  It does not need plakor_init(), and may be called from
 * any thread.  What it cannot know (see Caveats in the README): whether
 * the file's constructors succeed, whether the static TLS left suffices,
 * and whether the file changes before dlopen().
 *
 * The text written at out, as plakor_command_n() writes (at most capacity
 * bytes, NUL-terminated whenever out is not null and capacity > 0; *needed
 * receives its length plus one, or 0 when there is none), is the reason
 * when the file will not open, such as "needs libgone.so: not found in
 * /etc/ld.so.cache, /lib/x86_64-linux-gnu, ...", and otherwise the
 * warnings, one a line (an executable stack, a large static TLS block, a
 * path without a slash, which the loader looks for in the library path
 * rather than in the current directory), or nothing.
 * Returns 0 when the file will open; ERR_WILL_NOT_OPEN when it will not;
 * ERR_INVALID_PARAM when path is null or empty; ERR_OUT_OF_MEMORY; or
 * ERR_INTERNAL.
 * Since version 1.3.
 */
PLAKOR_API int plakor_check_plugin(const char* path, char* out, size_t capacity,
                                   size_t* needed) PLAKOR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* The record's layout is part of the interface. */
#if defined(__cplusplus)
static_assert(sizeof(TDllInfo) == 40, "TDllInfo must be 40 bytes");
static_assert(offsetof(TDllInfo, id) == 0, "TDllInfo.id at 0");
static_assert(offsetof(TDllInfo, type) == 4, "TDllInfo.type at 4");
static_assert(offsetof(TDllInfo, filepath) == 8, "TDllInfo.filepath at 8");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(TDllInfo) == 40, "TDllInfo must be 40 bytes");
_Static_assert(offsetof(TDllInfo, id) == 0, "TDllInfo.id at 0");
_Static_assert(offsetof(TDllInfo, type) == 4, "TDllInfo.type at 4");
_Static_assert(offsetof(TDllInfo, filepath) == 8, "TDllInfo.filepath at 8");
#else
typedef char plakor_check_tdllinfo_size[sizeof(TDllInfo) == 40 ? 1 : -1];
typedef char plakor_check_tdllinfo_path[offsetof(TDllInfo, filepath) == 8 ? 1 : -1];
#endif

#endif /* PLAKOR_H */
