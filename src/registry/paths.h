// Where the registry lives, relative to the current directory.
#pragma once

namespace plakor {

constexpr const char* kDataDir = "data";
constexpr const char* kDataFile = "data/plakor.dat";

}  // namespace plakor
