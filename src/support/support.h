// Gathers the support layer's headers, for the files that include them
// all at once; a new file includes only the ones it uses.  escape.h is
// not among them: its users include it themselves.
#pragma once

#include "error_table.h"
#include "file_exists.h"
#include "int_cipher.h"
#include "integer_text.h"
#include "recursive_lock.h"
#include "string_cipher.h"
#include "string_copy.h"
#include "tokenizer.h"
