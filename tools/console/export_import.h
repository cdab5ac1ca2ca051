// --export and --import: the registry as text, and back.
#pragma once

#include <cstdio>
#include <string>

namespace console {

// Writes the registry of the current directory as text on out.  Returns
// the exit status: 0, or 1 when the registry could not be started or the
// text could not be written.
int RunExport(std::FILE* out, std::FILE* err);

// Makes the registry exactly the records of the text at path ("-" for
// standard input), or with dry_run says what that would add, change and
// remove.  Every bad line is reported on err as
// "plakor-console:SOURCE:LINE: PROBLEM", and then nothing changes.
// Returns the exit status: 0, or 1.
int RunImport(const std::string& path, bool dry_run, std::FILE* out, std::FILE* err);

}  // namespace console
