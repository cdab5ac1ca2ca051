/*
 * Captures a registry's state through a CManage object or through the exported functions, in one
 * shape and order, so that == can compare a running library with a fresh load. InvariantsHold
 * checks records already in memory, while FileLoadsWhole decodes the registry file itself, with no
 * registry involved. The rest starts a child process that writes into a pipe, waits for its
 * output, and lists unexpected names in the data directory.
 */
#include "registry_check.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <set>
#include <utility>

#include "command.h"
#include "manage.h"
#include "paths.h"
#include "registry_file.h"
#include "support.h"
#include "test_util.h"

namespace plakor_reliability {

namespace {

// Room for every record any test makes.
constexpr int kMaxRecords = 4096;

std::string ExportedListing() {
    std::vector<char> out(PLAKOR_LISTING_SIZE(kMaxRecords));
    size_t needed = 0;
    plakor_command_n("dir", out.data(), out.size(), &needed);
    return needed == 0 ? std::string() : std::string(out.data());
}

}  // namespace

Snapshot Take(CManage& registry) {
    Snapshot s;
    plakor::Command(registry, "dir", &s.listing);
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type) {
        // The first call only counts and the second fills, so nothing may change the registry
        // between the two.
        std::vector<TDllInfo> some(static_cast<std::size_t>(registry.GetDllList(type, nullptr)));
        registry.GetDllList(type, some.data());
        s.records.insert(s.records.end(), some.begin(), some.end());
    }
    return s;
}

Snapshot TakeExported() {
    Snapshot s;
    s.listing = ExportedListing();
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type) {
        std::vector<TDllInfo> some(kMaxRecords);
        int n = get_dll_list(type, some.data(), kMaxRecords);
        // A negative result is an error and counts as no records.
        some.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
        s.records.insert(s.records.end(), some.begin(), some.end());
    }
    return s;
}

bool operator==(const Snapshot& a, const Snapshot& b) {
    if (a.listing != b.listing || a.records.size() != b.records.size()) return false;
    // The sizes are equal here, so i is in range for b too; a different order makes snapshots
    // unequal.
    for (std::size_t i = 0; i < a.records.size(); ++i)
        if (!plakor_test::SameRecord(a.records[i], b.records[i])) return false;
    return true;
}

std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    return os << s.records.size() << " records:\n" << s.listing;
}

::testing::AssertionResult InvariantsHold(const std::vector<TDllInfo>& records) {
    std::set<int> ids;
    // Keyed by kind and path together, so one path may stand under two kinds but not twice under
    // one.
    std::set<std::pair<int, std::string>> pairs;
    for (const TDllInfo& r : records) {
        auto fail = [&r]() {
            return ::testing::AssertionFailure() << "record " << r.id << " kind " << r.type
                                                 << ": ";
        };
        if (r.type < DLL_TYPE_VISION || r.type > DLL_TYPE_ROBOT) return fail() << "bad kind";
        if (r.id < plakor::kMinFileId || r.id > plakor::kMaxFileId) return fail() << "bad id";
        // This has to come before the checks below, which read filepath up to its NUL.
        if (std::memchr(r.filepath, '\0', sizeof r.filepath) == nullptr)
            return fail() << "path not terminated";
        if (std::strlen(r.filepath) > PLAKOR_PATH_MAX) return fail() << "path too long";
        if (!is_file_exist(r.filepath)) return fail() << "no file at " << r.filepath;
        if (!ids.insert(r.id).second) return fail() << "identifier repeated";
        if (!pairs.emplace(r.type, r.filepath).second)
            return fail() << "kind and path repeated: " << r.filepath;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult FileLoadsWhole(std::vector<TDllInfo>* records) {
    records->clear();
    std::vector<unsigned char> bytes = plakor_test::ReadBytes(plakor::kDataFile);
    plakor::DecodedImage image =
        plakor::DecodeImage(bytes.data(), bytes.size(), plakor::CipherKeys());
    if (image.header.verdict != plakor::HeaderVerdict::kOk)
        return ::testing::AssertionFailure()
               << "header: " << plakor::HeaderVerdictText(image.header.verdict)
               << " (" << bytes.size() << " bytes)";
    for (const plakor::DecodedRecord& r : image.records) {
        // Earlier records are all stored by now, so size() is the failing one's index: after two
        // good records it prints 2.
        if (r.verdict != plakor::RecordVerdict::kOk)
            return ::testing::AssertionFailure()
                   << "record " << records->size() << ": "
                   << plakor::RecordVerdictText(r.verdict);
        records->push_back(r.info);
    }
    return ::testing::AssertionSuccess();
}

Writer StartWriter(const char* program, const std::string& plugin_dir) {
    int fds[2];
    Writer w;
    if (pipe(fds) != 0) return w;
    w.pid = fork();
    if (w.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(program, program, plugin_dir.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit keeps the child from flushing the parent's copied
        // stdio buffers or running its exit handlers.
        _exit(127);
    }
    // With the parent's copy closed, a read of out meets end of file once no process holds the
    // write end.
    close(fds[1]);
    w.out = fds[0];
    return w;
}

bool WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up also makes poll return 1, so true may mean end of file; a timeout gives 0 and an
    // error -1.
    return poll(&p, 1, timeout_ms) == 1;
}

std::vector<std::string> StrayFiles() {
    std::vector<std::string> stray;
    for (const std::string& name : plakor_test::ListDir(plakor::kDataDir))
        if (name != "plakor.dat" && name.rfind("plakor.dat.kept-", 0) != 0)
            stray.push_back(name);
    return stray;
}

}  // namespace plakor_reliability
