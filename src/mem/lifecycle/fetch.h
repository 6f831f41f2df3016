// Fetching atoms by id: the requested atoms of one region in request order,
// with none for every id that is not (or no longer) a live atom of it. The
// same steps serve the memory engine and the embedder-free maintenance
// handle.
//
// Reads run in chunks of at most 4096 ids, one IN list per chunk and, on an
// encrypted region, one atom key store batch per chunk. An atom is live when
// its row is in the region, not expired and (encrypted) its key slot is
// still Live for it at the row's generation; other rows are skipped.
//
// Layer: mem. The caller holds the key-lifecycle lock around an encrypted
// read; decrypted plaintext lives in records that wipe themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "crypto/secret_key.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// Fetched atoms by id, each kept at the place its id was requested at: one
// hash lookup per row as it is decoded, and the result in request order
// without moving an atom again. Ids are looked up in an open-addressed
// table of their places, built once per fetch.
class AtomMap {
 public:
  AtomMap() = default;
  // An empty map for `ids` (distinct).
  explicit AtomMap(std::span<const std::int64_t> ids);
  // Keeps `atom` at its id's place, replacing an atom kept there before; an
  // atom of an id not requested is released.
  void insert_or_assign(std::int64_t id, UnsealedAtom atom);
  // The place kept for `id`, for an atom decoded straight into it; null for
  // an id not requested.
  std::optional<UnsealedAtom>* place_for(std::int64_t id);
  // The atoms, one entry per requested id in request order; the map is left
  // empty.
  std::vector<std::optional<UnsealedAtom>> take_in_request_order();

 private:
  std::optional<std::size_t> place_of(std::int64_t id) const;

  std::vector<std::int64_t> slot_ids_;     // open-addressed, a power of two long
  std::vector<std::uint32_t> slot_places_;  // place + 1; 0: an empty slot
  std::vector<std::optional<UnsealedAtom>> atoms_;
};

// "atom ids must be unique; duplicate id {}" naming the first id seen twice.
Result<void, MemoryError> check_unique_ids(std::span<const std::int64_t> ids);

// The live atoms among `ids` of a plaintext table, each row charged to the
// Rows budget as it is decoded.
Result<AtomMap, MemoryError> fetch_plain_by_ids(sql::session::Connection& connection,
                                                std::string_view atom_table, std::int64_t region_id,
                                                std::span<const std::int64_t> ids,
                                                const CancelTokenRef& cancel);
// The same for an encrypted table: every live row unsealed under its own
// key (unwrapped with `atom_wrap_key`) and charged to the Rows budget.
Result<AtomMap, MemoryError> fetch_sealed_by_ids(sql::session::Connection& connection,
                                                 DatabaseCore& core, std::string_view atom_table,
                                                 std::int64_t region_id, KeyView atom_wrap_key,
                                                 std::span<const std::int64_t> ids,
                                                 const CancelTokenRef& cancel);

// One entry per requested id, in request order, taken out of `fetched`.
std::vector<std::optional<UnsealedAtom>> order_by_requested_ids(std::span<const std::int64_t> ids,
                                                                AtomMap& fetched);
// Charges every present atom to the Results budget in order; at the first
// refusal every present atom is wiped and the refusal returned.
Result<void, MemoryError> charge_fetched_atoms(std::vector<std::optional<UnsealedAtom>>& atoms);

}  // namespace orvanta::mem
