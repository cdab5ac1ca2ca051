// Control bytes in texts that reach an operator's terminal: one test and
// one way of showing them.
#pragma once

#include <string>

namespace plakor {

// Below 0x20, or 0x7F: bytes that could forge a line of a listing or
// drive a terminal.
bool IsControlByte(unsigned char c);
bool HasControlByte(const char* text);

// Appends text with each control byte written as \xHH (lower-case hex);
// every other byte is kept as it is.
void AppendEscaped(std::string* out, const char* text);
std::string Escaped(const char* text);

}  // namespace plakor
