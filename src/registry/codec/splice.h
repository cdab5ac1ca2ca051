// Where a list changed, for the index, the reload and the save that
// follow a change instead of going over the whole list.
#pragma once

#include <cstddef>

namespace plakor {

// The records [first, first + removed) of the list before gave way to
// [first, first + inserted) of the list after.  When exact, that is all
// that changed; otherwise other records may differ too (a reload that
// found a kept record out of its place).
struct Splice {
    std::size_t first = 0;
    std::size_t removed = 0;
    std::size_t inserted = 0;
    bool exact = true;
};

}  // namespace plakor
