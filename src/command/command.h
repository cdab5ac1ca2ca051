// The operator's text commands, a client of the registry's operations and
// snapshots.
#pragma once

#include <string>

class CManage;

namespace plakor {

// Registers the description of ERR_INVALID_COMMAND.
void RegisterCommandTexts();

// The dispatcher: runs one command line on registry.  The command's text goes to *text;
// text null stands for a null output buffer.  text is left empty when the
// command writes nothing.
int Command(CManage& registry, const char* cmd, std::string* text);

// The status of a command that returned result and wrote text: 0 when it
// did what it was asked, result when that is negative, and the code of a
// rejection message (ERR_INVALID_PARAM, ERR_FILE_NOT_EXIST) otherwise.
int CommandStatus(int result, const std::string& text);

}  // namespace plakor
