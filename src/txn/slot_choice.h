// The commit slot open takes, and whether the other one is a leftover that it
// discards: the one rule shared by open and the integrity check, so that the
// check walks exactly the states open could use.
#pragma once

#include <cstddef>

#include "common/result.h"
#include "common/storage_error.h"
#include "io/commit_slot.h"

namespace orvanta {

struct FileHeader;

struct SlotChoice {
  std::size_t chosen = 0;  // index of the slot open takes
  // The other slot is valid but newer than the chosen one: written by a
  // commit that never named it in the selector. Open discards it (and, after
  // an interrupted commit, overwrites it with the chosen one).
  bool other_discarded = false;
};

// The active slot when valid, else the other one when valid. A valid slot
// passes its format, Merkle-scheme, checksum and (authenticated) MAC checks,
// and is authenticated when `authenticated_demanded`. SlotDowngradeDetected
// when authenticated slots are demanded and either slot is a sound legacy
// one; DatabaseCorrupted when neither slot is valid.
Result<SlotChoice, StorageError> choose_commit_slot(const FileHeader& header, bool authenticated_demanded,
                                                    CommitSlot::MacKey mac_key);

}  // namespace orvanta
