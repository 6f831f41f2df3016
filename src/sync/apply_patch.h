// Writes one received patch into one named table of the local database, all
// its entries in one write transaction, begun only while the committed
// generation is still the one the caller observed.
//
// Layer: sync.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/storage_error.h"
#include "sync/patch.h"

namespace orvanta {
class TxnManager;
}

namespace orvanta::sync {

class PatchEntryRules;

struct ApplyStats {
  std::uint64_t applied = 0;     // entries whose value was written
  std::uint64_t kept_local = 0;  // CRDT entries refused: the local value orders later
  std::uint64_t unchanged = 0;   // CRDT entries equal to the local value
  std::uint64_t new_generation = 0;

  friend bool operator==(const ApplyStats&, const ApplyStats&) = default;
};

// Creates the table when missing. None when another commit has moved the
// generation past `expected_generation` (nothing is written then). A patch
// that fails its checks is refused with StorageError::Sync before any
// transaction begins; any later failure rolls the whole patch back. With
// `rules`, a put whose key has a twin in the table refuses the patch
// (StorageError::Sync with the rules' text).
Result<std::optional<ApplyStats>, StorageError> apply_patch(TxnManager& manager,
                                                            std::string_view table,
                                                            const Patch& patch,
                                                            std::uint64_t expected_generation,
                                                            const PatchEntryRules* rules = nullptr);

}  // namespace orvanta::sync
