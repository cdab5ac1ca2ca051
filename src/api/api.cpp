// The exported functions, the initialised flag and the single registry.
#include <cstring>
#include <new>
#include <string>

#include "plakor.h"
#include "command/command.h"
#include "command/texts.h"
#include "registry/manage.h"

namespace {

bool g_initialized = false;
CManage* g_instance = nullptr;
plakor::CipherKeys g_keys;

CManage* GetInstance() {
    if (g_instance == nullptr) g_instance = new CManage(g_keys);
    return g_instance;
}

void ReleaseInstance() {
    delete g_instance;
    g_instance = nullptr;
}

// Runs body on the registry, turning an escaping exception into a code:
// nothing is thrown across the C boundary.
template <typename Body>
int WithRegistry(int when_uninitialized, Body body) noexcept {
    if (!g_initialized) return when_uninitialized;
    try {
        return body(*GetInstance());
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    } catch (...) {
        return ERR_INVALID_PARAM;
    }
}

}  // namespace

extern "C" {

PLAKOR_API int plakor_init(void) {
    if (g_initialized) return PLAKOR_OK;
    plakor::CipherKeys keys;
    if (!plakor::CipherKeysFromEnvironment(&keys)) return ERR_INVALID_PARAM;
    try {
        plakor::RegisterCommandTexts();
        g_keys = keys;
        g_initialized = true;
        GetInstance();
        return PLAKOR_OK;
    } catch (...) {
        g_initialized = false;
        return ERR_OUT_OF_MEMORY;
    }
}

PLAKOR_API int plakor_deinit(void) {
    if (!g_initialized) return ERR_NOT_INITIALIZED;
    g_initialized = false;
    ReleaseInstance();
    return PLAKOR_OK;
}

PLAKOR_API int add_dll_info(TDllInfo* info) {
    return WithRegistry(ERR_NOT_INITIALIZED,
                        [info](CManage& m) { return m.AddDllInfo(info); });
}

PLAKOR_API int update_dll_info(TDllInfo* info) {
    return WithRegistry(ERR_NOT_INITIALIZED,
                        [info](CManage& m) { return m.UpdateDllInfo(info); });
}

PLAKOR_API int del_dll_info(int id) {
    return WithRegistry(ERR_NOT_INITIALIZED,
                        [id](CManage& m) { return m.DelDllInfo(id); });
}

PLAKOR_API int get_dll_info(int id, TDllInfo* out) {
    return WithRegistry(ERR_NOT_INITIALIZED,
                        [id, out](CManage& m) { return m.GetDllInfo(id, out); });
}

PLAKOR_API int get_vision_dll_list(TDllInfo* buf) {
    return WithRegistry(0, [buf](CManage& m) { return m.GetVisionDllList(buf); });
}

PLAKOR_API int get_motor_dll_list(TDllInfo* buf) {
    return WithRegistry(0, [buf](CManage& m) { return m.GetMotorDllList(buf); });
}

PLAKOR_API int get_robot_dll_list(TDllInfo* buf) {
    return WithRegistry(0, [buf](CManage& m) { return m.GetRobotDllList(buf); });
}

PLAKOR_API int get_dll_list(int type, TDllInfo* buf, int capacity) {
    return WithRegistry(0, [=](CManage& m) { return m.GetDllList(type, buf, capacity); });
}

PLAKOR_API int plakor_command(const char* cmd, char* out) {
    return WithRegistry(ERR_NOT_INITIALIZED, [cmd, out](CManage& m) {
        if (out == nullptr) return plakor::RunCommand(m, cmd, nullptr);
        std::string text;
        int result = plakor::RunCommand(m, cmd, &text);
        if (!text.empty()) std::memcpy(out, text.c_str(), text.size() + 1);
        return result;
    });
}

PLAKOR_API int plakor_command_n(const char* cmd, char* out, size_t capacity,
                                size_t* needed) {
    if (needed != nullptr) *needed = 0;
    return WithRegistry(ERR_NOT_INITIALIZED, [=](CManage& m) {
        std::string text;
        int result = plakor::RunCommand(m, cmd, &text);
        if (text.empty()) return result;
        if (needed != nullptr) *needed = text.size() + 1;
        if (out != nullptr && capacity > 0) {
            std::size_t n = text.size() < capacity ? text.size() : capacity - 1;
            std::memcpy(out, text.data(), n);
            out[n] = '\0';
        }
        return result;
    });
}

PLAKOR_API const char* plakor_error_text(int code) {
    switch (code) {
        case PLAKOR_OK: return "success";
        case ERR_INVALID_PARAM: return "invalid parameter";
        case ERR_NOT_INITIALIZED: return "library not initialized";
        case ERR_NOT_FOUND: return "no record has this identifier";
        case ERR_FILE_NOT_EXIST: return "plug-in file does not exist";
        case ERR_ALREADY_EXISTS: return "a record of this kind and path already exists";
        case ERR_SAVE_FAILED: return "registry file could not be saved; nothing changed";
        case ERR_REGISTRY_FULL: return "registry is full: no free identifier";
        case ERR_OUT_OF_MEMORY: return "out of memory";
        case ERR_LOAD_FAILED: return "registry file could not be read";
        case ERR_INTERNAL: return "internal error; nothing changed";
        case ERR_INVALID_COMMAND: {
            const char* registered = get_err_desc(ERR_INVALID_COMMAND);
            return registered != nullptr ? registered : plakor::kInvalidCommandText;
        }
        default: return "unknown result code";
    }
}

}  // extern "C"
