// A host that changes directory after init keeps the registry it started with.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "host_process.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

using plakor_reliability::FileLoadsWhole;
using plakor_reliability::InHost;
using plakor_reliability::Problem;
using plakor_test::Exists;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// A host that changes directory after init keeps using the registry of
// the directory it started in; a directory without data/ gives it no
// registry of its own either.
TEST(Chdir, ChangesLandInTheRegistryOfTheDirectoryCurrentAtInit) {
    ScratchDir dir;
    // Both directories get data/ and the same plug-ins, so an add that wrongly followed the host
    // to elsewhere would find all it needs there and still return PLAKOR_OK. Only looking for the
    // file shows the mistake.
    for (const char* sub : {"start", "elsewhere"}) {
        ASSERT_EQ(mkdir(sub, 0755), 0);
        ASSERT_EQ(mkdir((std::string(sub) + "/data").c_str(), 0755), 0);
        Touch(std::string(sub) + "/a.so");
        Touch(std::string(sub) + "/b.so");
    }
    ASSERT_EQ(mkdir("bare", 0755), 0);
    Touch("bare/c.so");
    Touch("start/c.so");
    std::string problem = InHost([] {
        // Each early return builds a std::string because the lambda's return type is deduced, and
        // it must match that of report. A failed chdir ends the run at once, since every later
        // relative path depends on it.
        if (chdir("start") != 0) return std::string("chdir failed");
        if (plakor_init() != PLAKOR_OK) return std::string("init failed");
        std::string report;
        TDllInfo first = Record(DLL_TYPE_VISION, "a.so");
        if (add_dll_info(&first) != PLAKOR_OK) report += "the add at start failed\n";
        if (chdir("../elsewhere") != 0) return std::string("chdir failed");
        TDllInfo second = Record(DLL_TYPE_MOTOR, "b.so");
        int result = add_dll_info(&second);
        if (result != PLAKOR_OK) report += Problem("the add after chdir", result);
        // The path is relative to elsewhere, the current directory at this point.
        if (Exists("data/plakor.dat")) report += "the add went to the other directory\n";
        if (chdir("../bare") != 0) return std::string("chdir failed");
        TDllInfo third = Record(DLL_TYPE_ROBOT, "c.so");
        result = add_dll_info(&third);
        if (result != PLAKOR_OK) report += Problem("the add in a directory without data/", result);
        // The add stored the new identifier in second.id. The null output means only the result
        // code is wanted.
        if (get_dll_info(second.id, nullptr) != PLAKOR_OK) report += "the add is not read back\n";
        plakor_deinit();
        // FileLoadsWhole takes no path, so the host goes back to start before the file is read.
        if (chdir("../start") != 0) return std::string("chdir failed");
        std::vector<TDllInfo> on_disk;
        if (!FileLoadsWhole(&on_disk) || on_disk.size() != 3)
            report += "the starting directory's file does not hold the three adds\n";
        return report;
    });
    EXPECT_EQ(problem, "");
    // The host's chdir calls happen in a child process, so this path still starts from the scratch
    // directory.
    EXPECT_FALSE(Exists("bare/data"));
}

// Plug-in paths belong to the registry's directory: after a chdir, another
// process's record and the host's own adds are tested there, not in the
// directory the host moved to, which holds none of the plug-ins.
TEST(Chdir, PluginPathsAreThoseOfTheDirectoryCurrentAtInit) {
    ScratchDir dir;
    ASSERT_EQ(mkdir("start", 0755), 0);
    ASSERT_EQ(mkdir("start/data", 0755), 0);
    ASSERT_EQ(mkdir("start/plugins", 0755), 0);
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    for (const char* name : {"a", "b", "c", "d"})
        Touch(std::string("start/plugins/") + name + ".so");
    std::string problem = InHost([] {
        if (chdir("start") != 0) return std::string("chdir failed");
        if (plakor_init() != PLAKOR_OK) return std::string("init failed");
        std::string report;
        TDllInfo a = Record(DLL_TYPE_VISION, "plugins/a.so");
        if (add_dll_info(&a) != PLAKOR_OK) report += "the add at start failed\n";
        if (chdir("../elsewhere") != 0) return std::string("chdir failed");
        // Another process adds b.so to the registry of start.
        pid_t pid = fork();
        if (pid == 0) {
            // The child inherits elsewhere as its current directory, so it must move to start
            // before it constructs its own CManage.
            if (chdir("../start") != 0) _exit(2);
            CManage other;
            TDllInfo b = Record(DLL_TYPE_MOTOR, "plugins/b.so");
            // _exit ends the child without running the exit handlers or flushing the stdio buffers
            // it inherited from the test.
            _exit(other.AddDllInfo(&b) == PLAKOR_OK ? 0 : 1);
        }
        // Waiting here puts the child's add before the counts below, which would otherwise race
        // with it.
        if (!plakor_reliability::ChildSucceeded(pid)) report += "the other process's add failed\n";
        TDllInfo got;
        // The host recorded only a.so itself, so a motor count of 1 has to come from the child's
        // record.
        if (get_vision_dll_list(nullptr) != 1 || get_motor_dll_list(nullptr) != 1)
            report += "the other process's record is not read\n";
        TDllInfo c = Record(DLL_TYPE_ROBOT, "plugins/c.so");
        int result = add_dll_info(&c);
        if (result != PLAKOR_OK) report += Problem("the add after chdir", result);
        // Passing a.id makes this a replacement: the vision record for a.so becomes a robot record
        // for d.so under the same identifier.
        TDllInfo d = Record(DLL_TYPE_ROBOT, "plugins/d.so", a.id);
        result = update_dll_info(&d);
        if (result != PLAKOR_OK) report += Problem("the update after chdir", result);
        char text[PLAKOR_TEXT_MAX];
        // The child's record already names b.so, and this add of the same path is still expected
        // to succeed.
        if (plakor_command("add 0,plugins/b.so", text) != PLAKOR_OK ||
            std::string(text) != "dll add success.\n")
            report += std::string("the command's add after chdir wrote: ") + text;
        if (get_dll_info(a.id, &got) != PLAKOR_OK) report += "the updated record is gone\n";
        plakor_deinit();
        if (chdir("../start") != 0) return std::string("chdir failed");
        std::vector<TDllInfo> on_disk;
        // Four records are those added for a, b and c plus the command's; the update to d.so adds
        // none.
        if (!FileLoadsWhole(&on_disk) || on_disk.size() != 4)
            report += "the file does not hold the four records\n";
        if (Exists("data/plakor.dat.kept-1")) report += "a record was kept aside as lost\n";
        return report;
    });
    EXPECT_EQ(problem, "");
}

}  // namespace
