// The benchmarks' working directories, plug-in files and registry files.
//
// The run owns one temporary directory holding plugins/, a regular file
// for every record a registry may hold plus a few spares.  Each benchmark
// works in a case directory of its own under it: plugins/ links to the
// run's files, data/ is empty or holds the registry file the benchmark
// wrote, and the process's current directory is the case directory while
// the benchmark runs.  Everything is removed when the run ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "plakor.h"

namespace bench {

constexpr int kFirstId = 6001;
constexpr int kLargestRegistry = 54000;
constexpr int kSpareFiles = 4;

// The plug-in file of the record at index (0-based), relative to a case
// directory, and the record itself: kinds take turns, identifiers count
// up from kFirstId.
std::string PluginPath(int index);
int KindOf(int index);
TDllInfo RecordAt(int index);
std::vector<TDllInfo> Records(int count);
// A record of kind 0 whose file exists and that no registry holds.
TDllInfo SpareRecord(int which);

std::size_t RegistryFileSize(int count);

class RunDirectory {
public:
    RunDirectory();  // creates the directory and the plug-in files
    ~RunDirectory();
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;
    bool ok() const { return ok_; }

private:
    std::string original_cwd_;
    bool ok_ = false;
};

class CaseDirectory {
public:
    CaseDirectory();  // creates the directory and enters it
    ~CaseDirectory();  // leaves it and removes it
    CaseDirectory(const CaseDirectory&) = delete;
    CaseDirectory& operator=(const CaseDirectory&) = delete;
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

// Writes data/plakor.dat holding the first count records, with the keys
// plakor_init will read from the environment.
bool WriteRegistryFile(int count);

// A case directory whose registry of count records is loaded; the
// library is shut down again on destruction.
class OpenRegistry {
public:
    explicit OpenRegistry(int count);
    ~OpenRegistry();
    OpenRegistry(const OpenRegistry&) = delete;
    OpenRegistry& operator=(const OpenRegistry&) = delete;
    bool ok() const { return ok_; }

private:
    CaseDirectory dir_;
    bool ok_ = false;
};

// Number of records the library holds, over all kinds.
int LoadedRecords();

// Heap bytes in use now, from the allocator's statistics.
std::size_t HeapInUse();

}  // namespace bench
