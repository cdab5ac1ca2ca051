// Helpers shared by the tests: a private working directory per test and
// small builders of records and plug-in files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plakor.h"

namespace plakor_test {

// Makes a fresh temporary directory the current directory, and on
// destruction goes back and removes it with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(bool with_data_dir = true);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// Creates a plug-in file (and its directories) under the current directory.
void Touch(const std::string& path);
std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);
// After a change of data/plakor.dat made by hand: moves the counter of
// the page the registries of ./data share, as a change of the library
// does, so that their next read looks at the file.
void AnnounceChangeByHand();
bool Exists(const std::string& path);
// The names in dir but "." and "..", sorted (not in readdir's order).
std::vector<std::string> ListDir(const std::string& dir);

TDllInfo Record(int type, const std::string& path, int id = 0);
bool SameRecord(const TDllInfo& a, const TDllInfo& b);

// The seed of a test's random choices: the number in PLAKOR_TEST_SEED
// when that is set, so that a failure replays, else a fresh one.  It is
// written to the test's output at once, since a test that hangs is killed
// before it can report anything.  Pass it to SeedNote in a SCOPED_TRACE.
std::uint32_t TestSeed();
// "seed N (PLAKOR_TEST_SEED=N replays it)".
std::string SeedNote(std::uint32_t seed);

// A test fixture with its own directory and an initialised library.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Adds a record through the exports, touching its file; returns its id.
    int Add(int type, const std::string& path);
    // Runs a command through plakor_command_n, returning its text.
    std::string Run(const std::string& line, int* result = nullptr);
    void Restart();

    ScratchDir* dir_ = nullptr;
};

}  // namespace plakor_test
