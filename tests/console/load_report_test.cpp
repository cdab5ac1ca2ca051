// plakor-console --check on plug-in files: one line under each record
// that loads says whether the loader will open its file, a summary counts
// those that do, and --strict fails when one does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console_process.h"
#include "console/registry_files.h"
#include "test_util.h"

namespace {

using console_test::Outcome;
using console_test::RunConsole;
using plakor_test::Record;
using plakor_test::ScratchDir;
using Bytes = std::vector<unsigned char>;

// The line under the record whose path is path, "" when there is none.
std::string FileLineOf(const std::string& out, const std::string& path) {
    std::size_t record = out.find("path \"" + path + "\": loads\n");
    if (record == std::string::npos) return "";
    std::size_t start = out.find('\n', record) + 1;
    if (out.compare(start, 8, "  file: ") != 0) return "";
    return out.substr(start, out.find('\n', start) - start);
}

// A registry of a shared object that opens, the same cut short, and a
// file of one byte.
void WriteMixedRegistry() {
    Bytes library = plakor_test::ReadBytes(PLAKOR_SHARED_OBJECT);
    plakor_test::Touch("plugins/byte.so");
    plakor_test::WriteBytes("plugins/good.so", library);
    plakor_test::WriteBytes("plugins/cut.so", Bytes(library.begin(), library.begin() + 2000));
    console_test::WriteRegistry({Record(0, "plugins/good.so", 6001),
                                 Record(1, "plugins/cut.so", 6002),
                                 Record(2, "plugins/byte.so", 6003)});
}

TEST(ConsoleLoadCheck, EachKeptRecordSaysWhetherItsFileOpens) {
    ScratchDir dir;
    WriteMixedRegistry();
    Outcome run = RunConsole({"--check"}, "");
    EXPECT_EQ(FileLineOf(run.out, "plugins/good.so"), "  file: opens") << run.out;
    EXPECT_EQ(FileLineOf(run.out, "plugins/cut.so").rfind("  file: will not open: truncated: "
                                                          "segment ", 0), 0u) << run.out;
    EXPECT_EQ(FileLineOf(run.out, "plugins/byte.so"),
              "  file: will not open: not an ELF file (the loader says \"file too short\")");
    EXPECT_NE(run.out.find("result: all 3 records load\nfiles: 1 of 3 kept records open\n"),
              std::string::npos) << run.out;
    // The registry keeps all three: a file that will not open fails only --strict.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");  // no progress when standard error is not a terminal
    EXPECT_EQ(RunConsole({"--check", "--strict"}, "").status, 1);
}

TEST(ConsoleLoadCheck, TheHostMustBeAProgramThatStarts) {
    ScratchDir dir;
    WriteMixedRegistry();
    Outcome missing = RunConsole({"--check", "--host", "no-such-host"}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("plakor-console: --host: "), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");
    Outcome host = RunConsole({"--check", "--host", PLAKOR_CONSOLE_PATH}, "");
    EXPECT_EQ(FileLineOf(host.out, "plugins/good.so"), "  file: opens") << host.out << host.err;
    EXPECT_EQ(RunConsole({"--host", PLAKOR_CONSOLE_PATH, "-c", "dir"}, "").status, 2);
}

}  // namespace
