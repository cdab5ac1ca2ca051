// Splits the text at *cursor: ends the token at the first delimiter,
// returns its start and moves *cursor past that delimiter.  With no
// delimiter left *cursor becomes null.  Returns null when *cursor is
// null.  Empty tokens are returned as such: delimiters are not skipped.
#pragma once

char* sys_strtok(char* reserved, const char* delimiters, char** cursor);
