// A host running as PID 1 sweeps the temporary files of earlier PID-1 hosts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "host_process.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

using plakor_reliability::InHost;
using plakor_reliability::Problem;
using plakor_test::Exists;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// A host running as PID 1 in a container meets the temporary files of
// earlier PID-1 hosts that crashed.  A forked child plays that host: the
// files carry its own process id and id 1, as it would find them.
TEST(Container, PidOneHostSweepsTheTemporaryFilesOfEarlierOnes) {
    ScratchDir dir;
    Touch("a.so");
    std::string problem = InHost([] {
        std::vector<std::string> stale;
        for (pid_t pid : {getpid(), static_cast<pid_t>(1)})
            for (int n = 0; n < 100; ++n)
                stale.push_back("data/.plakor.dat." + std::to_string(pid) + "." +
                                std::to_string(n) + ".tmp");
        for (const std::string& path : stale) Touch(path);
        CManage registry;
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        int result = registry.AddDllInfo(&info);
        std::string report;
        if (result != PLAKOR_OK) report += Problem("the first add", result);
        int left = 0;
        for (const std::string& path : stale) left += Exists(path);
        if (left != 0) report += std::to_string(left) + " stale temporary files left\n";
        return report;
    });
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(plakor_reliability::StrayFiles().empty());
}

}  // namespace
