// Process-wide table of result-code descriptions.  A pointer returned by
// get_err_desc stays valid for the life of the process.
#pragma once

void set_err_desc(int code, const char* text);
const char* get_err_desc(int code);  // null when none is registered
