// Starting the registry, and saying before the first command what will
// happen to changes and what did not load.
#pragma once

#include <cstdio>
#include <string>

#include "registry_file.h"

namespace console {

// Runs plakor_init; on failure explains on err which setting or file is
// at fault and returns false.
bool StartRegistry(std::FILE* err);

// One line on err for each setting that is malformed (the cipher keys,
// PLAKOR_LOCK_TIMEOUT_MS), naming it and saying what it must be.
void ReportMalformedSettings(std::FILE* err);

// The cipher keys the settings give; false, after reporting the malformed
// settings on err, when one is malformed.
bool KeysFromSettings(plakor::CipherKeys* keys, std::FILE* err);

// The number of records the registry holds.  Call after StartRegistry.
int LoadedCount();

// One line each when changes will not be saved and when the registry
// file did not load whole.  Call after StartRegistry.
void WarnAtStart(std::FILE* err);

// One line on err when the registry file did not load whole.  Call after
// StartRegistry.
void WarnPartialLoad(std::FILE* err);

// Why the file at path cannot be read, as the console sees it when it
// tries: the system's text for the error.
std::string ReadFailure(const char* path);

}  // namespace console
