// The result codes of plakor.h, each with its name and its text: the one
// table that plakor_error_text() reads.
#pragma once

#include <cstddef>

#include "plakor.h"
#include "texts.h"

namespace plakor {

struct ResultCode {
    int code;
    const char* name;  // the code's name in plakor.h
    const char* text;  // what plakor_error_text() says of it
};

inline constexpr ResultCode kResultCodes[] = {
    {PLAKOR_OK, "PLAKOR_OK", "success"},
    {ERR_INVALID_PARAM, "ERR_INVALID_PARAM", "invalid parameter"},
    {ERR_NOT_INITIALIZED, "ERR_NOT_INITIALIZED", "library not initialized"},
    {ERR_NOT_FOUND, "ERR_NOT_FOUND", "no record has this identifier"},
    {ERR_FILE_NOT_EXIST, "ERR_FILE_NOT_EXIST", "plug-in file does not exist"},
    {ERR_ALREADY_EXISTS, "ERR_ALREADY_EXISTS", "a record of this kind and path already exists"},
    {ERR_SAVE_FAILED, "ERR_SAVE_FAILED", "registry file could not be saved; nothing changed"},
    {ERR_REGISTRY_FULL, "ERR_REGISTRY_FULL", "registry is full: no free identifier"},
    {ERR_OUT_OF_MEMORY, "ERR_OUT_OF_MEMORY", "out of memory"},
    {ERR_LOAD_FAILED, "ERR_LOAD_FAILED", "registry file could not be read"},
    {ERR_INTERNAL, "ERR_INTERNAL", "internal error; nothing changed"},
    {ERR_BUSY, "ERR_BUSY",
     "registry is busy: another process holds its lock; nothing changed"},
    {ERR_NOTIFY_UNAVAILABLE, "ERR_NOTIFY_UNAVAILABLE", "change notification is not available"},
    {ERR_DESCRIPTOR_LOST, "ERR_DESCRIPTOR_LOST",
     "a descriptor of the library's was closed or replaced by the host"},
    {ERR_WILL_NOT_OPEN, "ERR_WILL_NOT_OPEN", "the plug-in file will not open in this process"},
    // The text the commands register for it, so both say the same.
    {ERR_INVALID_COMMAND, "ERR_INVALID_COMMAND", kInvalidCommandText},
};

inline constexpr std::size_t kResultCodeCount = sizeof kResultCodes / sizeof kResultCodes[0];

// What plakor_error_text() says of a code the table does not hold.
inline constexpr const char* kUnknownResultText = "unknown result code";

}  // namespace plakor
