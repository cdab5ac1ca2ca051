// The exported functions, the initialised flag and the single registry.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "plakor.h"
#include "command.h"
#include "background_close.h"
#include "load_check.h"
#include "load_settings.h"
#include "manage.h"
#include "result_codes.h"
#include "settings.h"

namespace {

// The project's version, given by the build; plakor.h's version macros must
// say the same.
constexpr const char kLibraryVersion[] = PLAKOR_LIBRARY_VERSION;

#define PLAKOR_TEXT_OF(x) #x
#define PLAKOR_DIGITS(x) PLAKOR_TEXT_OF(x)
constexpr const char kHeaderVersion[] = PLAKOR_DIGITS(PLAKOR_VERSION_MAJOR) "."
    PLAKOR_DIGITS(PLAKOR_VERSION_MINOR) "." PLAKOR_DIGITS(PLAKOR_VERSION_PATCH);
static_assert(std::string_view(kLibraryVersion) == kHeaderVersion,
              "plakor.h's PLAKOR_VERSION_* differ from the project version");

// Carries the C interface over to one process-wide CManage. plakor_init builds it from the
// environment's settings and sets this flag only once the load has succeeded. The exports that
// work on the registry pass a lambda through WithRegistry, which checks the flag, and Guarded,
// which turns exceptions into result codes. The flag and the pointer are plain globals with no
// lock around them, so plakor_init must finish before other calls start, and those must end before
// plakor_deinit begins.
bool g_initialized = false;  // exactly while g_instance is set
CManage* g_instance = nullptr;

// Nulls the pointer after the delete, so a later plakor_init starts clean and a second release
// would only delete null.
void ReleaseInstance() {
    delete g_instance;
    g_instance = nullptr;
}

// The one guard of every export: nothing is thrown across the C boundary.
// Every change undoes itself before an exception can leave it, so "nothing
// changed" holds for both codes.
template <typename Body>
int Guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // This handler has to precede the catch-all, or running out of memory would be reported as
        // ERR_INTERNAL.
        return ERR_OUT_OF_MEMORY;
    } catch (...) {
        return ERR_INTERNAL;
    }
}

// Runs body on the registry, or returns when_uninitialized.
template <typename Body>
int WithRegistry(int when_uninitialized, Body body) noexcept {
    // The caller picks the answer because the exports differ: the list functions give 0, an empty
    // count, while the others give ERR_NOT_INITIALIZED.
    if (!g_initialized) return when_uninitialized;
    return Guarded([&body] { return body(*g_instance); });
}

// Writes text at out as the bounded exports do: cut to capacity and
// NUL-terminated; *needed is its length plus one (0 for no text).
void CopyText(const std::string& text, char* out, std::size_t capacity, std::size_t* needed) {
    if (text.empty()) return;
    if (needed != nullptr) *needed = text.size() + 1;
    if (out != nullptr && capacity > 0) {
        std::size_t n = text.size() < capacity ? text.size() : capacity - 1;
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
}

int Init() {
    plakor::Settings settings;
    if (!plakor::SettingsFromEnvironment(&settings)) return ERR_INVALID_PARAM;
    plakor::RegisterCommandTexts();
    g_instance = new CManage(settings.keys, plakor::PosixSysCalls(), settings.lock_timeout_ms);
    const int result = g_instance->LoadResult();
    if (result != PLAKOR_OK) {
        const int error = g_instance->LoadError();
        ReleaseInstance();
        errno = error;  // tells the host why the file could not be read
        return result;
    }
    g_initialized = true;
    return PLAKOR_OK;
}

}  // namespace

extern "C" {

PLAKOR_API int plakor_init(void) PLAKOR_NOEXCEPT {
    // A repeated call returns before the environment is read, so changed settings take effect only
    // after plakor_deinit.
    if (g_initialized) return PLAKOR_OK;
    return Guarded(Init);
}

PLAKOR_API int plakor_deinit(void) PLAKOR_NOEXCEPT {
    if (!g_initialized) return ERR_NOT_INITIALIZED;
    g_initialized = false;
    ReleaseInstance();  // never throws: the registry's destructor catches
    // Nothing of the registry goes on after deinit: a host may unload us.
    plakor::FinishBackgroundCloses();
    return PLAKOR_OK;
}

PLAKOR_API int add_dll_info(TDllInfo* info) PLAKOR_NOEXCEPT {
    return WithRegistry(ERR_NOT_INITIALIZED,
                        [info](CManage& m) { return m.AddDllInfo(info); });
}

PLAKOR_API int update_dll_info(TDllInfo* info) PLAKOR_NOEXCEPT {
    return WithRegistry(ERR_NOT_INITIALIZED,
                        [info](CManage& m) { return m.UpdateDllInfo(info); });
}

PLAKOR_API int del_dll_info(int id) PLAKOR_NOEXCEPT {
    return WithRegistry(ERR_NOT_INITIALIZED,
                        [id](CManage& m) { return m.DelDllInfo(id); });
}

PLAKOR_API int get_dll_info(int id, TDllInfo* out) PLAKOR_NOEXCEPT {
    return WithRegistry(ERR_NOT_INITIALIZED,
                        [id, out](CManage& m) { return m.GetDllInfo(id, out); });
}

PLAKOR_API int get_vision_dll_list(TDllInfo* buf) PLAKOR_NOEXCEPT {
    return WithRegistry(0, [buf](CManage& m) { return m.GetVisionDllList(buf); });
}

PLAKOR_API int get_motor_dll_list(TDllInfo* buf) PLAKOR_NOEXCEPT {
    return WithRegistry(0, [buf](CManage& m) { return m.GetMotorDllList(buf); });
}

PLAKOR_API int get_robot_dll_list(TDllInfo* buf) PLAKOR_NOEXCEPT {
    return WithRegistry(0, [buf](CManage& m) { return m.GetRobotDllList(buf); });
}

PLAKOR_API int get_dll_list(int type, TDllInfo* buf, int capacity) PLAKOR_NOEXCEPT {
    return WithRegistry(0, [=](CManage& m) { return m.GetDllList(type, buf, capacity); });
}

PLAKOR_API int plakor_export(TDllInfo* buf, size_t capacity, size_t* count) PLAKOR_NOEXCEPT {
    // The argument checks sit inside the lambda, so an uninitialised library answers
    // ERR_NOT_INITIALIZED even when the arguments are bad too.
    return WithRegistry(ERR_NOT_INITIALIZED, [=](CManage& m) {
        if (count == nullptr || (buf == nullptr && capacity > 0)) return ERR_INVALID_PARAM;
        return m.ExportDllList(buf, capacity, count);
    });
}

PLAKOR_API int plakor_import(const TDllInfo* records, size_t count, size_t* bad) PLAKOR_NOEXCEPT {
    return WithRegistry(ERR_NOT_INITIALIZED, [=](CManage& m) {
        // Starts at count, one past the last index, so that value reaches the caller if
        // ImportDllList singles out no record.
        std::size_t first_bad = count;
        int result = m.ImportDllList(records, count, &first_bad);
        if (bad != nullptr) *bad = first_bad;
        return result;
    });
}

PLAKOR_API int plakor_change_fd(void) PLAKOR_NOEXCEPT {
    return WithRegistry(ERR_NOT_INITIALIZED, [](CManage& m) { return m.ChangeFd(); });
}

PLAKOR_API int plakor_generation(unsigned long* generation) PLAKOR_NOEXCEPT {
    return WithRegistry(ERR_NOT_INITIALIZED, [generation](CManage& m) {
        if (generation == nullptr) return ERR_INVALID_PARAM;
        int result;
        *generation = m.Generation(&result);
        return result;
    });
}

PLAKOR_API int plakor_command(const char* cmd, char* out) PLAKOR_NOEXCEPT {
    return WithRegistry(ERR_NOT_INITIALIZED, [cmd, out](CManage& m) {
        if (out == nullptr) return plakor::Command(m, cmd, nullptr);
        std::string text;
        int result = plakor::Command(m, cmd, &text);
        if (!text.empty()) std::memcpy(out, text.c_str(), text.size() + 1);
        return result;
    });
}

PLAKOR_API int plakor_command_n(const char* cmd, char* out, size_t capacity,
                                size_t* needed) PLAKOR_NOEXCEPT {
    // Shares the one bounded implementation; the null status merely skips the classification.
    return plakor_command_status(cmd, out, capacity, needed, nullptr);
}

PLAKOR_API int plakor_command_status(const char* cmd, char* out, size_t capacity,
                                     size_t* needed, int* status) PLAKOR_NOEXCEPT {
    if (needed != nullptr) *needed = 0;
    int result = WithRegistry(ERR_NOT_INITIALIZED, [=](CManage& m) {
        std::string text;
        int result = plakor::Command(m, cmd, &text);
        if (status != nullptr) *status = plakor::CommandStatus(result, text);
        CopyText(text, out, capacity, needed);
        return result;
    });
    // Also when the library is not initialised or the command threw.
    if (status != nullptr && result < 0) *status = result;
    return result;
}

PLAKOR_API const char* plakor_error_text(int code) PLAKOR_NOEXCEPT {
    for (const plakor::ResultCode& entry : plakor::kResultCodes) {
        if (entry.code == code) return entry.text;
    }
    return plakor::kUnknownResultText;
}

PLAKOR_API const char* plakor_version(void) PLAKOR_NOEXCEPT { return kLibraryVersion; }

PLAKOR_API int plakor_check_plugin(const char* path, char* out, size_t capacity,
                                   size_t* needed) PLAKOR_NOEXCEPT {
    if (needed != nullptr) *needed = 0;
    if (path == nullptr || path[0] == '\0') return ERR_INVALID_PARAM;
    return Guarded([=] {
        plakor::LoadChecker checker(plakor::PosixSysCalls(), plakor::LoadSettingsFromEnvironment(),
                                    plakor::ThisProcessHost());
        plakor::LoadVerdict verdict = checker.Check(path);
        const bool opens = verdict.outcome != plakor::LoadOutcome::kWillNotOpen;
        std::string text = opens ? "" : verdict.reason;
        for (const std::string& warning : verdict.warnings)
            if (opens) text += (text.empty() ? "" : "\n") + warning;
        CopyText(text, out, capacity, needed);
        return opens ? PLAKOR_OK : ERR_WILL_NOT_OPEN;
    });
}

}  // extern "C"
