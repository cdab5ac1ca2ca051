// What the command interpreter tells beyond a command's result.
#pragma once

#include <string>

namespace plakor {

// The status of a command that returned result and wrote text: 0 when it
// did what it was asked, result when that is negative, and the code of a
// rejection message (ERR_INVALID_PARAM, ERR_FILE_NOT_EXIST) otherwise.
int CommandStatus(int result, const std::string& text);

}  // namespace plakor
