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
#include <memory>
#include <string>
#include <utility>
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

// A plug-in file of the case directory that only writer n of its kind
// (such as "process" or "writer") adds: own/KIND_n.so.
std::string OwnFile(const char* kind, int n);
// Makes the own files of writers 0 to count - 1 in the case directory.
bool MakeOwnFiles(const char* kind, int count);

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

// What a benchmark sets up before it times anything.
class Fixture {
public:
    virtual ~Fixture() = default;
    virtual bool ok() const = 0;
    // Makes the fixture's directory the current one again.
    virtual void Enter() = 0;
};

class CaseDirectory : public Fixture {
public:
    CaseDirectory();  // creates the directory and enters it
    ~CaseDirectory() override;  // leaves it and removes it
    CaseDirectory(const CaseDirectory&) = delete;
    CaseDirectory& operator=(const CaseDirectory&) = delete;
    bool ok() const override { return ok_; }
    void Enter() override;

private:
    std::string path_;
    bool ok_ = false;
};

// Writes data/plakor.dat holding the first count records, with the keys
// plakor_init will read from the environment.
bool WriteRegistryFile(int count);

// A case directory whose registry of count records is loaded; the
// library is shut down again on destruction.
class OpenRegistry : public Fixture {
public:
    explicit OpenRegistry(int count);
    ~OpenRegistry() override;
    OpenRegistry(const OpenRegistry&) = delete;
    OpenRegistry& operator=(const OpenRegistry&) = delete;
    bool ok() const override { return ok_; }
    void Enter() override { dir_.Enter(); }

private:
    CaseDirectory dir_;
    bool ok_ = false;
};

// Google Benchmark calls a benchmark function several times for one
// size (to settle its iteration count, and once per repetition).  The
// fixture of the last call is kept, so that those calls share one
// directory and one setup; a call with another key replaces it.  One
// fixture lives at a time.  Every benchmark leaves its fixture as it
// found it.
std::unique_ptr<Fixture>& CurrentFixture();
std::string& CurrentFixtureKey();

template <typename T, typename... Args>
T& Reuse(const std::string& key, Args&&... args) {
    if (CurrentFixtureKey() == key && CurrentFixture() != nullptr) {
        CurrentFixture()->Enter();
    } else {
        CurrentFixture().reset();
        CurrentFixture() = std::make_unique<T>(std::forward<Args>(args)...);
        CurrentFixtureKey() = key;
    }
    return static_cast<T&>(*CurrentFixture());
}

// The key of a benchmark function at a size.
std::string FixtureKey(const char* function, int count);

void ReleaseFixture();

// Number of records the library holds, over all kinds.
int LoadedRecords();

// Heap bytes in use now, from the allocator's statistics.
std::size_t HeapInUse();

}  // namespace bench
