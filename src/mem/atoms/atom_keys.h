// Atom key reads of encrypted regions: the key reference of an atom row,
// whether its key is still live in the atom key store, the wrapped per-atom
// keys themselves, and the id lists of chunked reads.
//
// Layer: mem. An encrypted atom is live when its key slot is Live, names the
// same atom id and carries the row's key generation, and erased when the slot
// moved past that generation (a tombstone of the atom, or a later owner). Any
// other record says the store is damaged or not this database's: the read
// fails naming the store rather than take the atom for absent. Callers hold the
// key-lifecycle lock around a whole read so that no erasure interleaves; each
// reader takes the core's atom-store lock once, briefly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "crypto/key_wrap.h"
#include "mem/memory_error.h"
#include "sql/value/value.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::mem {

// The key binding of one encrypted atom row.
struct AtomKeyRef {
  std::int64_t atom_id = 0;      // never negative
  std::uint64_t generation = 0;  // key_gen
  std::uint32_t slot = 0;        // key_slot
};

// A row's key: `live` 1 when the key is usable, and then its wrapped key.
struct AtomKeyEntry {
  std::uint8_t live = 0;
  WrappedKey wrapped_key{};  // meaningless while live is 0
  AtomKeyRef ref;            // the atom, slot and generation the record was read for
};

// Checks, in order: key_slot INTEGER ("expected integer, got {}") within
// 0..=4294967295 ("atom {} key_slot is out of range"); atom id not negative
// ("atom id {} is out of range"); key_gen INTEGER, not negative ("atom {} key
// generation is out of range").
Result<AtomKeyRef, MemoryError> decode_atom_key_row(std::int64_t atom_id,
                                                    const sql::Value& key_slot,
                                                    const sql::Value& key_gen);

// A read or verification refused while the atom key store is away: "the atom
// key store <path> is missing: <what> until the file is put back" (not-found
// I/O). The keys are not erased; putting the file back restores the atoms.
MemoryError atom_key_store_missing(const std::string& store_path, std::string_view what);

// One liveness flag (0 or 1) per reference, in order; an empty list touches
// no store. A missing store file is atom_key_store_missing; a record neither
// live nor erased is the store's RegionStoreCorrupt naming it; other store
// failures are Storage.
Result<std::vector<std::uint8_t>, MemoryError> read_atom_key_slots(
    DatabaseCore& core, std::span<const AtomKeyRef> refs);
// The same for rows: the id in column 0, slot and generation in the given
// columns; the first bad row ends the call.
Result<std::vector<std::uint8_t>, MemoryError> load_atom_keys_for_rows(
    DatabaseCore& core, std::span<const sql::Row> rows, std::size_t slot_column,
    std::size_t generation_column);
// One key entry per reference, in order.
Result<std::vector<AtomKeyEntry>, MemoryError> read_atom_key_records(
    DatabaseCore& core, std::span<const AtomKeyRef> refs);
// One key entry per row (id in column 0).
Result<std::vector<AtomKeyEntry>, MemoryError> collect_key_rows(DatabaseCore& core,
                                                                std::span<const sql::Row> rows,
                                                                std::size_t slot_column,
                                                                std::size_t generation_column);

// One key entry or error per row, for reads that fail only when a bad row's
// turn comes: a row whose id or binding does not decode, whose slot cannot
// be read, or whose record is neither live nor erased, holds that error. The slots of the decodable rows are read
// in one call, which fails as a whole only when the store cannot be read.
Result<std::vector<Result<AtomKeyEntry, MemoryError>>, MemoryError> read_key_entries_per_row(
    DatabaseCore& core, std::span<const sql::Row> rows, std::size_t slot_column,
    std::size_t generation_column);

// "3,-1,7": decimal ids joined by "," for an SQL IN list; "" for none.
std::string join_ids(std::span<const std::int64_t> ids);

}  // namespace orvanta::mem
