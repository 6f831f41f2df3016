// The exact road of an encrypted region while its index is built. Opening
// every sealed atom costs a key unwrap and a decryption each, and the road
// is taken by every recall until the build ends; so the first exact pass of
// a table state keeps what it opened (vectors, kinds, expiries and the
// metadata a candidate needs) in the region's cache cell, and later passes
// rank that copy on the thread pool, opening only the atoms appended since.
//
// Layer: mem. The copy is a cache cell state (SealedExactCopy) and goes
// wherever the cell's state goes: dropped by forget, erasure, payload
// updates and detach, carried by the writers across their own appends (the
// atoms above its largest id are then the new ones), replaced by the built
// index. Its decrypted vectors, kinds, texts and payloads are wiped when the
// last pass that holds it lets go. Ranking is the exact road's one order:
// distances ascending, equal distances and atoms without one (which come
// last) by atom id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "common/wiping_vector.h"
#include "mem/memory_error.h"
#include "mem/regions/attachment_registry.h"
#include "mem/sealed/sealed_window.h"

namespace orvanta::mem {

struct SealedRow;

// The opened atoms of one table state, in ascending id order.
struct SealedExactRows {
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> offsets;  // atom i's vector at [offsets[i], offsets[i + 1])
  WipingVector<float> vectors;
  // Under cosine, a vector of the region's length is kept as the point an
  // index build makes of it (normalised; AnnPointDistance::prepare_point),
  // with that point's norm here, so a pass measures it with one dot product;
  // other lengths are kept as opened (their norm unused). 0: no points.
  std::size_t point_dim = 0;
  std::vector<double> norms;
  std::vector<std::uint32_t> kinds;  // atom i's kind, an index into kind_names
  std::vector<std::string> kind_names;
  std::vector<std::optional<std::int64_t>> expires_at;
  std::unordered_map<std::int64_t, SealedAtomMeta> metadata;  // every atom's

  SealedExactRows() = default;
  SealedExactRows(const SealedExactRows&) = delete;
  SealedExactRows& operator=(const SealedExactRows&) = delete;
  ~SealedExactRows();

  std::int64_t max_id() const noexcept { return ids.empty() ? 0 : ids.back(); }
};

class SealedExactCopy final : public AnnCacheState {
 public:
  explicit SealedExactCopy(std::shared_ptr<const SealedExactRows> kept) : rows(std::move(kept)) {}
  bool holds_any(const std::unordered_set<std::int64_t>& atom_ids) const override;

  std::shared_ptr<const SealedExactRows> rows;
};

// The copy the cell holds for `generation` and `table` when the atoms
// appended since (ids above its largest, up to `max_atom_id`) are few
// enough to open per pass; null otherwise.
std::shared_ptr<const SealedExactRows> kept_exact_rows(AnnCacheCell& cell, std::uint64_t generation,
                                                       const AtomTableState& table, std::int64_t max_atom_id);

// The copy made of the region's opened rows (consumed), kept in its cell for
// `generation` and `table` unless there are none or the cell holds an index
// state fresh for them (or a state of a later write).
std::shared_ptr<const SealedExactRows> keep_exact_rows(const RegionAttachment& attachment,
                                                       std::vector<SealedRow> rows, std::uint64_t generation,
                                                       const AtomTableState& table);

// The exact road's window: the copy's atoms and the `newer` ones (ids above
// the copy's) that the query's kinds name and that have not expired at
// `now`, ranked, at most `window` of them; `searched` counts them all. The
// copy is scored on the thread pool.
struct ExactWindow {
  std::vector<WindowEntry> entries;
  std::uint64_t searched = 0;
};
Result<ExactWindow, MemoryError> rank_exact_window(const SealedExactRows& kept, std::span<const SealedRow> newer,
                                                   const SealedWindowRequest& request, std::uint64_t window,
                                                   std::int64_t now);

}  // namespace orvanta::mem
