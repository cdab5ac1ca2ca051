#include "registry_files.h"

#include <gtest/gtest.h>

#include "registry/registry_file.h"
#include "test_util.h"

namespace console_test {

void WriteRegistry(const std::vector<TDllInfo>& records) {
    plakor::CipherKeys keys;
    ASSERT_TRUE(plakor::CipherKeysFromEnvironment(&keys));
    plakor_test::WriteBytes("data/plakor.dat", plakor::EncodeImage(records, keys));
}

std::string LibraryText(const std::string& command) {
    EXPECT_EQ(plakor_init(), 0);
    size_t needed = 0;
    plakor_command_n(command.c_str(), nullptr, 0, &needed);
    std::string text(needed, '\0');
    plakor_command_n(command.c_str(), &text[0], text.size(), &needed);
    plakor_deinit();
    if (!text.empty()) text.pop_back();  // the NUL
    return text;
}

}  // namespace console_test
