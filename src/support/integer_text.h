// 1 when text is a decimal integer ([+-]digits) that fits an int;
// 0 when it is not a number; 2 when it is one too large for an int.
#pragma once

int get_str_type(const char* text, int reserved);
