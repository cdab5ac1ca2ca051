// A writer process killed with SIGKILL in the middle of a stream of adds:
// every add it acknowledged is in the file, and the file loads whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

using plakor_reliability::FileLoadsWhole;
using plakor_reliability::StartWriter;
using plakor_reliability::WaitReadable;
using plakor_reliability::Writer;

constexpr int kKills = 40;
constexpr int kRounds = 10;
constexpr int kFirstAckTimeoutMs = 20000;


std::string ReadToEnd(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// The acknowledged records, from the writer's "ID KIND PATH" lines.
std::map<int, TDllInfo> ParseAcks(const std::string& text) {
    std::map<int, TDllInfo> acks;
    std::istringstream lines(text);
    TDllInfo info{};
    std::string path;
    while (lines >> info.id >> info.type >> path)
        acks[info.id] = plakor_test::Record(info.type, path, info.id);
    return acks;
}

// Kills the writer and returns what it acknowledged.
std::map<int, TDllInfo> Kill(const Writer& w) {
    kill(w.pid, SIGKILL);
    int status = 0;
    waitpid(w.pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself, status " << status;
    std::string text = ReadToEnd(w.out);
    close(w.out);
    return ParseAcks(text);
}

// Starts writers, one per plug-in directory, and kills them all a random
// delay after each has acknowledged its first add.
std::vector<std::map<int, TDllInfo>> RunAndKill(const std::vector<std::string>& plugin_dirs,
                                                int delay_us) {
    std::vector<Writer> writers;
    for (const std::string& dir : plugin_dirs)
        writers.push_back(StartWriter(PLAKOR_CRASH_WRITER, dir));
    for (const Writer& w : writers) {
        EXPECT_GT(w.pid, 0);
        if (w.pid <= 0) return {};
    }
    for (const Writer& w : writers)
        EXPECT_TRUE(WaitReadable(w.out, kFirstAckTimeoutMs)) << "a writer acknowledged nothing";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    std::vector<std::map<int, TDllInfo>> acks;
    for (const Writer& w : writers) acks.push_back(Kill(w));
    return acks;
}

std::map<int, TDllInfo> LoadWholeFile() {
    std::vector<TDllInfo> on_disk;
    EXPECT_TRUE(FileLoadsWhole(&on_disk));
    std::map<int, TDllInfo> file;
    for (const TDllInfo& r : on_disk) file[r.id] = r;
    return file;
}

TEST(Crash, KilledWriterNeverLosesAnAcknowledgedAdd) {
    plakor_test::ScratchDir dir;
    const std::uint32_t seed = plakor_test::TestSeed();
    SCOPED_TRACE(plakor_test::SeedNote(seed));
    std::mt19937 rng(seed);
    std::map<int, TDllInfo> known;  // every record the file must hold
    for (int kill_no = 0; kill_no < kKills && !HasFailure(); ++kill_no) {
        int delay_us = std::uniform_int_distribution<int>(0, 20000)(rng);
        SCOPED_TRACE("kill " + std::to_string(kill_no) + ", " + std::to_string(delay_us) +
                     " us after the first acknowledgement");
        auto acks = RunAndKill({"k" + std::to_string(kill_no)}, delay_us);
        ASSERT_EQ(acks.size(), 1u);
        ASSERT_FALSE(acks[0].empty());

        std::map<int, TDllInfo> file = LoadWholeFile();
        known.insert(acks[0].begin(), acks[0].end());
        for (const auto& entry : known) {
            auto it = file.find(entry.first);
            ASSERT_NE(it, file.end()) << "acknowledged id " << entry.first << " lost";
            EXPECT_TRUE(plakor_test::SameRecord(it->second, entry.second)) << entry.first;
        }
        // At most the one add in flight when the kill came is there unacknowledged.
        EXPECT_LE(file.size(), known.size() + 1);
        known = file;
    }
    CManage fresh;
    plakor_reliability::Snapshot loaded = plakor_reliability::Take(fresh);
    EXPECT_EQ(loaded.records.size(), known.size());
    EXPECT_TRUE(plakor_reliability::InvariantsHold(loaded.records));
    // The temporary files the killed writers left go at the next save.
    ASSERT_EQ(fresh.DelDllInfo(loaded.records.front().id), PLAKOR_OK);
    EXPECT_EQ(plakor_reliability::StrayFiles(), std::vector<std::string>());
}

// The numbers n of the records "DIR/n.so" that one writer added.
std::set<int> AddsOf(const std::map<int, TDllInfo>& file, const std::string& dir) {
    std::set<int> adds;
    const std::string prefix = dir + "/";
    for (const auto& entry : file) {
        std::string path = entry.second.filepath;
        if (path.rfind(prefix, 0) == 0) adds.insert(std::atoi(path.c_str() + prefix.size()));
    }
    return adds;
}

// Two processes saving into one directory.  Each save replaces the whole
// file with that process's registry, so the file always loads whole, and
// holds of each writer the first of its adds, without gaps.
TEST(Crash, TwoWritersInOneDirectoryNeverMixTheirFiles) {
    plakor_test::ScratchDir dir;
    const std::uint32_t seed = plakor_test::TestSeed();
    SCOPED_TRACE(plakor_test::SeedNote(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        const int delay_us = std::uniform_int_distribution<int>(0, 20000)(rng);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay_us) +
                     " us after the first acknowledgements");
        const std::vector<std::string> dirs = {"x" + std::to_string(round),
                                               "y" + std::to_string(round)};
        RunAndKill(dirs, delay_us);

        std::map<int, TDllInfo> file = LoadWholeFile();
        std::vector<TDllInfo> records;
        for (const auto& entry : file) records.push_back(entry.second);
        EXPECT_TRUE(plakor_reliability::InvariantsHold(records));
        for (const std::string& d : dirs) {
            std::set<int> adds = AddsOf(file, d);
            EXPECT_TRUE(adds.empty() || *adds.rbegin() + 1 == static_cast<int>(adds.size()))
                << d << ": adds missing before the last one";
        }
    }
}

}  // namespace
