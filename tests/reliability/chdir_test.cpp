// A host that changes directory after init keeps the registry it started with.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plakor.h"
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
        if (chdir("start") != 0) return std::string("chdir failed");
        if (plakor_init() != PLAKOR_OK) return std::string("init failed");
        std::string report;
        TDllInfo first = Record(DLL_TYPE_VISION, "a.so");
        if (add_dll_info(&first) != PLAKOR_OK) report += "the add at start failed\n";
        if (chdir("../elsewhere") != 0) return std::string("chdir failed");
        TDllInfo second = Record(DLL_TYPE_MOTOR, "b.so");
        int result = add_dll_info(&second);
        if (result != PLAKOR_OK) report += Problem("the add after chdir", result);
        if (Exists("data/plakor.dat")) report += "the add went to the other directory\n";
        if (chdir("../bare") != 0) return std::string("chdir failed");
        TDllInfo third = Record(DLL_TYPE_ROBOT, "c.so");
        result = add_dll_info(&third);
        if (result != PLAKOR_OK) report += Problem("the add in a directory without data/", result);
        if (get_dll_info(second.id, nullptr) != PLAKOR_OK) report += "the add is not read back\n";
        plakor_deinit();
        if (chdir("../start") != 0) return std::string("chdir failed");
        std::vector<TDllInfo> on_disk;
        if (!FileLoadsWhole(&on_disk) || on_disk.size() != 3)
            report += "the starting directory's file does not hold the three adds\n";
        return report;
    });
    EXPECT_EQ(problem, "");
    EXPECT_FALSE(Exists("bare/data"));
}

}  // namespace
