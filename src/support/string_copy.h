// Copies src with its NUL to dst and returns the position of that NUL.
#pragma once

char* comm_strcpy(char* dst, const char* src, int reserved);
