// The rows of one region in an atom table and the expiry times among them,
// tallied over the table's tree with what earlier tallies found in its
// subtrees. In an encrypted table only rows whose atom key is live count.
//
// A tally of a subtree is kept under the subtree's committed name (see
// mem/atoms/kept_subtrees.h), so after a write only the pages on the written
// paths are tallied again; the subtrees beside them answer from what was kept.
// An encrypted subtree's tally also rests on the atom key store: it is kept
// under the key-lifecycle counter and the store's file epoch, which between
// them move whenever a key read live may have stopped being live.
//
// Layer: mem. Kept tallies live for the process, keyed by the transaction
// manager's process-unique id; when full they start over empty. They hold
// counts and times, never texts or keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

struct RegionRowTally {
  std::uint64_t rows = 0;
  std::vector<std::int64_t> expiries;  // µs, rows whose expires_at is not NULL
};

// The tally of `region_id`'s rows in `atom_table`, read in a snapshot of its
// own (`connection` gives the table's schema); none when the tree walk cannot stand in for the statements over the
// table (a read budget in force, a connection inside a transaction, a table or column not as the engine makes
// it, a row it cannot read the same way, any storage error): the caller then
// runs the statements, which meet the same conditions their own way.
std::optional<RegionRowTally> tally_region_rows(DatabaseCore& core,
                                                sql::session::Connection& connection,
                                                std::string_view atom_table,
                                                std::int64_t region_id);

// The tally of the rows of `region_id` in the encrypted `atom_table` whose
// atom key is live (its slot Live for the row's id at the row's key_gen),
// with the expiry times among them; none under the same conditions, and when
// a key binding does not decode, the key store cannot be read, a key was
// erased meanwhile or `cancel` is tripped. Rows are counted whether expired
// or not, so the count at a moment is the rows less the expiry times at or
// before it.
std::optional<RegionRowTally> tally_keyed_region_rows(DatabaseCore& core,
                                                      sql::session::Connection& connection,
                                                      std::string_view atom_table,
                                                      std::int64_t region_id,
                                                      const CancelTokenRef& cancel);

// How many subtree tallies are kept for the process (for tests).
std::size_t kept_subtree_tallies();

}  // namespace orvanta::mem
