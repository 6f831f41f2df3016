// The live-atom count of a region remembered beside the state it was counted
// in, so that counting a region nobody wrote again reads the table's root
// instead of every row.
//
// A count holds while the atom table's tree is the one it was counted in
// (every write rewrites the root, stamped with a new transaction id), no key
// of the atom store was erased since (the key-lifecycle counter) and its file
// is the one counted with (plaintext regions ignore both), and no atom's expiry lies between the moment counted
// at and now: the memo keeps the latest expiry at or before that moment and
// the earliest after it, and now must fall strictly between the two.
//
// Layer: mem. Memos live for the process, a few per open database, keyed by
// the transaction manager's process-unique id; the oldest go first.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/file_identity.h"
#include "mem/regions/attachment_registry.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::mem {

// Which count of which region, in which database.
struct LiveCountKey {
  std::uint64_t database = 0;  // TxnManager::manager_id
  std::string atom_table;
  std::int64_t region_id = 0;

  bool operator==(const LiveCountKey&) const = default;
};

// What a count was taken in.
struct LiveCountState {
  AtomTableState table;
  std::uint64_t key_lifecycle = 0;  // plaintext regions: 0
  FileIdentity key_store;           // plaintext regions: none

  bool operator==(const LiveCountState&) const = default;
};

struct LiveCountMemo {
  LiveCountState state;
  std::uint64_t count = 0;
  std::int64_t expired_at_or_before = std::numeric_limits<std::int64_t>::min();
  std::int64_t expires_after = std::numeric_limits<std::int64_t>::max();
};

// The key of `region_id`'s count in `atom_table` of `core`.
LiveCountKey live_count_key(DatabaseCore& core, std::string_view atom_table,
                            std::int64_t region_id);

// The remembered count when it holds for `state` at `now`.
std::optional<std::uint64_t> remembered_live_count(const LiveCountKey& key,
                                                   const LiveCountState& state, std::int64_t now);
// Keeps `memo`, replacing the key's earlier one.
void remember_live_count(const LiveCountKey& key, const LiveCountMemo& memo);

// The memo of `count` taken at `now` over the region whose expiry times (not
// NULL) are `expiries`.
LiveCountMemo live_count_memo(const LiveCountState& state, std::uint64_t count, std::int64_t now,
                              std::span<const std::int64_t> expiries);

}  // namespace orvanta::mem
