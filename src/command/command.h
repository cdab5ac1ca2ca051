// The operator's text commands, a client of the registry's operations and
// snapshots.
#pragma once

#include <string>

class CManage;

namespace plakor {

// Registers the description of ERR_INVALID_COMMAND.
void RegisterCommandTexts();

// Runs one command line on registry.  The command's text goes to *text;
// text null stands for a null output buffer.  text is left empty when the
// command writes nothing.
int RunCommand(CManage& registry, const char* cmd, std::string* text);

}  // namespace plakor
