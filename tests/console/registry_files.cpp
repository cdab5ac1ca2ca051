/*
 * Builds registry files enciphered with the keys from the environment and takes command texts from
 * the library in this process, so that tests can compare the console's output with them.
 */
#include "registry_files.h"

#include <gtest/gtest.h>

#include "registry_file.h"
#include "settings.h"
#include "test_util.h"

namespace console_test {

plakor::CipherKeys LibraryKeys() {
    plakor::CipherKeys keys;
    EXPECT_TRUE(plakor::CipherKeysFromEnvironment(&keys));
    return keys;
}

void WriteRegistry(const std::vector<TDllInfo>& records) {
    plakor_test::WriteBytes("data/plakor.dat", plakor::EncodeImage(records, LibraryKeys()));
}

std::string LibraryText(const std::string& command) {
    EXPECT_EQ(plakor_init(), 0);
    // Called without a buffer first, to learn the size, NUL included.
    size_t needed = 0;
    plakor_command_n(command.c_str(), nullptr, 0, &needed);
    std::string text(needed, '\0');
    plakor_command_n(command.c_str(), &text[0], text.size(), &needed);
    plakor_deinit();
    if (!text.empty()) text.pop_back();  // the NUL
    return text;
}

}  // namespace console_test
