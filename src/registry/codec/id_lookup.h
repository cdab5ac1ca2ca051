// Looking records up by identifier: the one search of a list, the one
// table of a list's positions, and the one set of identifiers taken, for
// the loader, the reload, the decisions and the snapshots alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "plakor.h"

namespace plakor {

constexpr std::size_t kNoPosition = SIZE_MAX;

// The position of the first record with identifier id in records[0,
// count), or kNoPosition: a halving search when the identifiers rise
// strictly (ascending), a scan otherwise.
std::size_t FindById(const TDllInfo* records, std::size_t count, bool ascending, int id);

// Where each identifier of a list is, for many look-ups: FindById while
// the identifiers rise, a table built at the first look-up otherwise.
// Identifiers outside the file's range are never found.
class IdPositions {
public:
    // ascending, when known, says whether the identifiers of records rise.
    IdPositions(const std::vector<TDllInfo>& records, std::optional<bool> ascending);

    std::size_t Find(int id);

private:
    const std::vector<TDllInfo>& records_;
    bool ascending_;
    std::vector<std::size_t> table_;
};

// The identifiers of the file's range, each taken or not.
class TakenIds {
public:
    TakenIds();
    // Identifiers outside the range are never taken.
    bool Has(int id) const;
    void Take(int id);
    // The smallest identifier above the range's lowest that is not taken,
    // or 0 when every one is.
    int FirstFree() const;

private:
    std::vector<bool> taken_;
};

}  // namespace plakor
