#include "startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "permissions.h"
#include "plakor.h"
#include "loader.h"
#include "paths.h"
#include "registry_file.h"
#include "settings.h"
#include "shown_path.h"

namespace console {

namespace {

constexpr const char* kProgram = "plakor-console";

// The position also picks the wording in ReportMalformedKeys: 0 is the text key, the others are
// integers.
struct KeySetting {
    const char* name;
    int position;  // which argument of ParseCipherKeys it is
};

constexpr KeySetting kKeySettings[] = {
    {"PLAKOR_STRING_KEY", 0},
    {"PLAKOR_INT_KEY", 1},
    {"PLAKOR_COUNT_KEY", 2},
};

// Parses one variable with the other two passed as null, so a failure can only come from this one.
// For PLAKOR_COUNT_KEY the call gets (null, null, value).
bool KeySettingParses(const KeySetting& setting) {
    const char* texts[3] = {nullptr, nullptr, nullptr};
    texts[setting.position] = std::getenv(setting.name);
    plakor::CipherKeys keys;
    return plakor::ParseCipherKeys(texts[0], texts[1], texts[2], &keys);
}

}  // namespace

void ReportMalformedSettings(std::FILE* err) {
    for (const KeySetting& setting : kKeySettings)
        if (!KeySettingParses(setting))
            std::fprintf(err, "%s: %s is malformed: %s\n", kProgram, setting.name,
                         setting.position == 0 ? "it must not be empty"
                                               : "it must be a decimal 32-bit integer");
    int timeout_ms = 0;
    if (!plakor::LockTimeoutFromEnvironment(&timeout_ms))
        std::fprintf(err, "%s: PLAKOR_LOCK_TIMEOUT_MS is malformed: it must be a number of "
                          "milliseconds from 0 to %d\n", kProgram, plakor::kMaxLockTimeoutMs);
}

bool KeysFromSettings(plakor::CipherKeys* keys, std::FILE* err) {
    if (plakor::CipherKeysFromEnvironment(keys)) return true;
    ReportMalformedSettings(err);
    return false;
}

std::string ReadFailure(const char* path) {
    // O_NONBLOCK keeps the open from hanging when path is a FIFO that has no writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    char byte;
    // Opening is not proof enough: a directory opens read-only without error, and only the read
    // fails, with EISDIR.
    ssize_t n = read(fd, &byte, 1);
    // Saved now because close may overwrite errno.
    int error = errno;
    close(fd);
    if (n < 0) return std::strerror(error);
    return "it could not be read whole";
}

namespace {

// What keeps changes from being saved, with what mends it, or "".
std::string UnsavedReason() {
    const std::string dir = Shown(plakor::kDataDir);
    struct stat st;
    if (stat(plakor::kDataDir, &st) != 0)
        return dir + "/ is missing: changes will not be saved (mkdir " + ShellWord(dir) +
               " keeps them)";
    if (!S_ISDIR(st.st_mode))
        return dir + " is not a directory: changes will not be saved (move it away, then mkdir " +
               ShellWord(dir) + ")";
    return "";
}

}  // namespace

int LoadedCount() {
    int count = 0;
    // Walks the type values as consecutive integers, so a type added outside these two ends would
    // not be counted. The null buffer and zero size ask for the number alone.
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type)
        count += get_dll_list(type, nullptr, 0);
    return count;
}

namespace {

// The key setting a failed header test points at, or null.
const char* SuspectKey(plakor::HeaderVerdict verdict) {
    // A null result means the verdict gives no reason to doubt a key, and the caller then adds no
    // question to its message.
    switch (verdict) {
        case plakor::HeaderVerdict::kBadLengthField: return "PLAKOR_INT_KEY";
        case plakor::HeaderVerdict::kBadCount: return "PLAKOR_COUNT_KEY";
        case plakor::HeaderVerdict::kBadCheck: return "PLAKOR_INT_KEY or PLAKOR_COUNT_KEY";
        default: return nullptr;
    }
}

}  // namespace

void WarnPartialLoad(std::FILE* err) {
    std::vector<unsigned char> bytes;
    plakor::ReadFacts facts;
    // Only the header's bytes are requested; the file's full size comes back in facts and is what
    // DecodeHeader is given.
    plakor::ReadStatus status =
        plakor::ReadFileStart(plakor::PosixSysCalls(), plakor::CurrentRegistryFile(),
                              plakor::kHeaderSize, &bytes, &facts);
    // With no file there was nothing to load, so there is nothing to warn about.
    if (status == plakor::ReadStatus::kAbsent) return;
    const char* hint = "see plakor-console --check";
    if (status == plakor::ReadStatus::kNotRegular) {
        std::fprintf(err, "%s: 0 records loaded: %s is not a regular file; %s\n", kProgram,
                     plakor::kDataFile, hint);
        return;
    }
    if (status != plakor::ReadStatus::kRead) {
        std::fprintf(err, "%s: %s could not be read (%s); %s\n", kProgram, plakor::kDataFile,
                     std::strerror(facts.error), hint);
        return;
    }
    plakor::CipherKeys keys;
    plakor::CipherKeysFromEnvironment(&keys);
    plakor::Header header = plakor::DecodeHeader(bytes.data(), facts.size, keys);
    if (header.verdict != plakor::HeaderVerdict::kOk) {
        std::string reason = plakor::HeaderVerdictText(header.verdict);
        if (const char* key = SuspectKey(header.verdict))
            reason += std::string(": is ") + key + " right?";
        std::fprintf(err, "%s: 0 records loaded: the header of %s is invalid (%s); %s\n",
                     kProgram, plakor::kDataFile, reason.c_str(), hint);
        return;
    }
    int loaded = LoadedCount();
    // With 12 in the header and 9 held, this prints "9 of 12 records loaded"; equal counts print
    // nothing.
    if (loaded < header.count)
        std::fprintf(err, "%s: %d of %d records loaded; %s\n", kProgram, loaded,
                     static_cast<int>(header.count), hint);
}

bool StartRegistry(std::FILE* err) {
    int started = plakor_init();
    if (started == 0) return true;
    if (started == ERR_INVALID_PARAM) {
        ReportMalformedSettings(err);
    } else if (started == ERR_LOAD_FAILED) {
        std::fprintf(err, "%s: cannot read %s: %s\n", kProgram, plakor::kDataFile,
                     ReadFailure(plakor::kDataFile).c_str());
    }
    std::fprintf(err, "%s: cannot start the registry: error %d: %s\n", kProgram, started,
                 plakor_error_text(started));
    return false;
}

void WarnAtStart(std::FILE* err) {
    std::string unsaved = UnsavedReason();
    if (unsaved.empty())
        WarnPartialLoad(err);
    else
        std::fprintf(err, "%s: %s\n", kProgram, unsaved.c_str());
    WarnWhoCanChangeData(err);
    std::fflush(err);
}

}  // namespace console
