// Whether the database ever put keys in its region and atom key stores, read
// from the rows that bind them, and what follows from it for the two side
// files: a missing store is made anew only in a database whose rows bind no
// key of its kind, and a store shorter than its header (a creation stopped
// before its bytes were in) is removed, to be made again, only there.
//
// Layer: mem. The rows are the durable record: a region key is bound by an
// encrypted region row's rsk_slot, an atom key by an encrypted atom row's
// key_slot or a persisted segment's binding in memory_meta. Each is committed
// only after its key was written to the store, so a store whose file is gone
// while such a row exists held keys that are away, not erased.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/key_slot_file_io.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// Some encrypted region row binds a region key slot (at a generation above
// 0: a Free slot's generation binds nothing).
Result<bool, MemoryError> region_keys_recorded(sql::session::Connection& connection);
// Some encrypted atom row or persisted segment binds an atom key slot.
Result<bool, MemoryError> atom_keys_recorded(sql::session::Connection& connection);

// What a key store's record of a slot says of a row that binds the slot for
// `owner` at `generation`.
enum class BoundSlot {
  Keyed,  // Live for that owner at that generation
  // Moved past that generation: the key was erased (and the slot maybe
  // reused). Also any slot of a row at generation 0, which binds no key.
  Erased,
  // Behind the row: out of bounds, Free, at an earlier generation, or
  // another owner's at the same one. A store that holds its keys never is:
  // a key is written before a row binds it, and a slot's generation only
  // rises. The store is an older copy, or one made after its keys.
  NotThisStore,
};
// The judgement of one slot read; a read error other than out-of-bounds is
// returned as it is.
Result<BoundSlot, StorageError> judge_bound_slot(const SlotReadResult& read, std::uint64_t owner,
                                                 std::uint64_t generation);

// The refusal of a store whose slot `slot` is behind the row of `what` ("atom
// 12", "region 'enc'") that binds it at `generation`: RegionStoreCorrupt
// naming the store file and saying the matching one must be put back
// (slot_out_of_bounds set when the slot lies past its end). A slot read with
// a copy that fails its check, or whose read failed that way, is said to be
// damaged instead: a flipped byte is not an older store.
MemoryError store_behind_rows(std::string_view store_label, const std::string& path,
                              std::string_view slot_label, std::uint32_t slot,
                              const SlotReadResult& read, std::string_view what,
                              std::uint64_t generation);

// Installs on the engine's two stores the checks asked before a missing
// store is made: yes only while no committed row binds a key of its kind.
// The checks hold the engine weakly.
void install_key_store_creation_checks(const std::shared_ptr<DatabaseCore>& core);

// At open, with region keys on: removes each store file shorter than its
// header beside rows that bind no key of its kind.
Result<void, MemoryError> discard_unfinished_key_stores(const std::shared_ptr<DatabaseCore>& core);

}  // namespace orvanta::mem
