// --edit: the registry as text in the operator's editor, checked as an
// import is and installed only when the registry did not change while
// the editor ran.  No lock is held while the operator types.
#pragma once

#include <cstdio>
#include <string>

namespace console {

// The command that edits a file: $VISUAL, else $EDITOR, else "editor"
// where it is on PATH (Debian's choice of editor), else "vi".
std::string EditorCommand();

// Edits the registry of the current directory.  At a terminal (standard
// input), a text with bad lines, or one written while the registry
// changed, is offered to edit again; elsewhere either fails and changes
// nothing.  Returns the exit status: 0 when installed or unchanged, or 1.
int RunEdit(bool allow_empty, std::FILE* out, std::FILE* err);

}  // namespace console
