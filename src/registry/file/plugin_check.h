// The existence tests of the records' plug-in files at load.  They are
// most of what loading a large registry costs, so many of them are
// spread over a few short-lived threads, all joined before the call
// returns; a few are done in the calling thread alone.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "plakor.h"
#include "registry_file.h"
#include "sys_calls.h"

namespace plakor {

// Tests each extra thread must have to pay for its start (measured: a
// thread start costs about as much as 40 to 60 tests of cached files).
constexpr std::size_t kTestsPerThread = 256;
constexpr std::size_t kMaxTestThreads = 8;

// How many threads, the caller's included, share `tests` file tests on a
// machine of cpus processors: 1 (the serial path) below 2 * kTestsPerThread.
std::size_t TestThreadCount(std::size_t tests, unsigned cpus);

// Whether a regular file is at path (symbolic links followed), taken
// relative to plugin_dir (a directory descriptor, or AT_FDCWD) unless it
// is absolute.
bool PluginFileExists(SysCalls& sys, int plugin_dir, const char* path);

// What loading does with a decoded record: its own verdict, then
// kFileMissing when no regular file is at its path under plugin_dir.
RecordVerdict LoadVerdict(SysCalls& sys, int plugin_dir, const DecodedRecord& record);

// LoadVerdict of each record, in order, under plugin_dir.  A record whose own verdict is
// kOk and that equals one of *held (when held is not null) in id, kind
// and path is kOk without a test.  cpus is the number of processors to
// use, 0 for those this process may run on.  When a thread cannot be
// started, the calling thread runs the tests it would have run.
// held_ascending tells, when known, whether held's identifiers rise.
std::vector<RecordVerdict> LoadVerdicts(SysCalls& sys, int plugin_dir,
                                        const std::vector<DecodedRecord>& records,
                                        const std::vector<TDllInfo>* held = nullptr,
                                        unsigned cpus = 0,
                                        std::optional<bool> held_ascending = std::nullopt);

}  // namespace plakor
