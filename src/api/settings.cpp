#include "settings.h"

#include <cstdlib>
#include <cstring>

namespace plakor {

bool CipherKeysFromEnvironment(CipherKeys* keys) {
    return ParseCipherKeys(std::getenv("PLAKOR_STRING_KEY"),
                           std::getenv("PLAKOR_INT_KEY"),
                           std::getenv("PLAKOR_COUNT_KEY"), keys);
}

bool LockTimeoutFromEnvironment(int* timeout_ms) {
    const char* text = std::getenv("PLAKOR_LOCK_TIMEOUT_MS");
    if (text == nullptr) {
        *timeout_ms = kDefaultLockTimeoutMs;
        return true;
    }
    if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text) ||
        std::strlen(text) > 9)
        return false;
    long value = std::strtol(text, nullptr, 10);
    if (value > kMaxLockTimeoutMs) return false;
    *timeout_ms = static_cast<int>(value);
    return true;
}

bool SettingsFromEnvironment(Settings* settings) {
    return CipherKeysFromEnvironment(&settings->keys) &&
           LockTimeoutFromEnvironment(&settings->lock_timeout_ms);
}

}  // namespace plakor
