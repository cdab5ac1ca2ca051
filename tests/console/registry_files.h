// Registry files and directories built for the console's tests.
#pragma once

#include <string>
#include <vector>

#include "plakor.h"
#include "registry_file.h"

namespace console_test {

// The cipher keys the library uses: the settings in the environment.
plakor::CipherKeys LibraryKeys();

// Writes data/plakor.dat holding records, enciphered with the keys the
// library uses.
void WriteRegistry(const std::vector<TDllInfo>& records);

// The whole text of a command, as the library writes it in this process.
std::string LibraryText(const std::string& command);

}  // namespace console_test
