// Checks shared by the reliability tests: what a registry holds, whether
// it keeps its invariants, and whether the file on disk loads whole.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <vector>

#include "plakor.h"

class CManage;

namespace plakor_reliability {

// Everything a registry shows: its "dir" listing (which fixes the order)
// and its records, kind by kind.
struct Snapshot {
    std::string listing;
    std::vector<TDllInfo> records;
};

Snapshot Take(CManage& registry);
// The same through the exported functions of the initialised library.
Snapshot TakeExported();
bool operator==(const Snapshot& a, const Snapshot& b);
inline bool operator!=(const Snapshot& a, const Snapshot& b) { return !(a == b); }
std::ostream& operator<<(std::ostream& os, const Snapshot& s);

// Kinds 0 to 2, identifiers 6000 to 60000 and unique, kind and path pairs
// unique, paths NUL-terminated and shorter than 32 characters, and every
// path an existing regular file.
::testing::AssertionResult InvariantsHold(const std::vector<TDllInfo>& records);

// The registry file decodes with a valid header and every record valid;
// its records, in file order, go to *records.
::testing::AssertionResult FileLoadsWhole(std::vector<TDllInfo>* records);

// Names in data/ other than the registry file and its kept copies.
std::vector<std::string> StrayFiles();

// A crash writer (tests/reliability/crash_writer.cpp) adding in a loop.
struct Writer {
    pid_t pid = -1;
    int out = -1;  // read end of the writer's stdout
};

// Starts program on the plug-in directory plugin_dir; pid stays -1 when
// it could not be started.
Writer StartWriter(const char* program, const std::string& plugin_dir);

// Whether fd has something to read within timeout_ms.
bool WaitReadable(int fd, int timeout_ms);

}  // namespace plakor_reliability
