// The fixture of the registry file tests: a scratch directory and the file's records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plakor.h"
#include "command.h"
#include "manage.h"
#include "registry_file.h"
#include "test_util.h"

namespace plakor_test {

inline const char* const kFile = "data/plakor.dat";

// Named outside an anonymous namespace: the file tests of several files
// share it, and GoogleTest wants one fixture class for all of a suite.
class FileTest : public ::testing::Test {
protected:
    // Writes records to the file with the project's own encoder.
    void WriteRecords(const std::vector<TDllInfo>& records, bool touch = true) {
        if (touch)
            for (const TDllInfo& r : records) Touch(r.filepath);
        WriteBytes(kFile, plakor::EncodeImage(records, plakor::CipherKeys()));
    }
    static std::vector<TDllInfo> All(CManage& registry) {
        std::vector<TDllInfo> all;
        for (int type = 0; type <= 2; ++type) {
            std::vector<TDllInfo> some(
                static_cast<std::size_t>(registry.GetDllList(type, nullptr)));
            registry.GetDllList(type, some.data());
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }
    static std::vector<int> Ids(CManage& registry) {
        std::vector<int> ids;
        for (const TDllInfo& r : All(registry)) ids.push_back(r.id);
        return ids;
    }
    static std::string Listing(CManage& registry) {
        std::string text;
        plakor::Command(registry, "dir", &text);
        return text;
    }
    std::vector<std::string> Kept() {
        std::vector<std::string> kept;
        for (const std::string& name : ListDir("data"))
            if (name != "plakor.dat") kept.push_back(name);
        return kept;
    }

    ScratchDir dir_;
};

}  // namespace plakor_test
