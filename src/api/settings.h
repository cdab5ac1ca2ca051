// The library's settings, read from the environment where the library
// starts (plakor_init), and where a program that reads the registry file
// beside it starts (the console).  Nothing below this layer reads the
// environment.
#pragma once

#include "directory_lock.h"
#include "registry_file.h"

namespace plakor {

struct Settings {
    CipherKeys keys;
    int lock_timeout_ms = kDefaultLockTimeoutMs;
};

// Reads PLAKOR_STRING_KEY, PLAKOR_INT_KEY and PLAKOR_COUNT_KEY.
bool CipherKeysFromEnvironment(CipherKeys* keys);

// The wait set by PLAKOR_LOCK_TIMEOUT_MS (decimal milliseconds, 0 to
// kMaxLockTimeoutMs), or the default when it is unset; false when it is
// malformed.
bool LockTimeoutFromEnvironment(int* timeout_ms);

// Both of the above; false when either setting is malformed.
bool SettingsFromEnvironment(Settings* settings);

}  // namespace plakor
