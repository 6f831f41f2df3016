/*
 * Turns a region's opened atoms into one shared copy, stores that copy in the region's cache cell,
 * and ranks it against a query. The copy is a set of parallel arrays, so place i must mean the
 * same atom in ids, offsets, kinds and expiries. Once built it is reached through a shared_ptr to
 * const: passes read it without a lock and may go on after the cell has dropped it, and the cell's
 * lock covers just the look at the state and its exchange. Ranking filters and scores the copy in
 * blocks on the pool, adds the newer rows on the calling thread, then cuts and sorts.
 */
#include "mem/sealed/sealed_exact_copy.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "common/pool_handoff.h"
#include "mem/plaintext_wipe.h"
#include "mem/sealed/row_distance.h"
#include "mem/sealed/sealed_rows.h"

namespace orvanta::mem {
namespace {

// Atoms scored per task.
constexpr std::size_t kBlockAtoms = 512;
// Appended atoms a pass opens beside the copy before a new copy is made
// (the bounds a cached index state keeps too).
constexpr std::uint64_t kMaxNewer = 2048;

// Which of the copy's kind names the query admits (all for no kinds).
std::vector<bool> admitted_kinds(const SealedExactRows& kept, std::span<const std::string> kinds) {
  // Indexed by kind code, so each atom's test is one lookup instead of string compares. With
  // kind_names {fact, note} and a query for note this gives {false, true}; a query kind the copy
  // does not have admits nothing.
  std::vector<bool> admitted(kept.kind_names.size(), kinds.empty());
  for (std::size_t k = 0; k < kept.kind_names.size(); ++k)
    for (const std::string& kind : kinds) admitted[k] = admitted[k] || kind == kept.kind_names[k];
  return admitted;
}

// The same rule as admitted_kinds, for newer rows, which carry their kind as a string and have no
// code. The two must agree, or an atom's admission would depend on whether it was copied yet.
bool named(std::span<const std::string> kinds, std::string_view kind) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// offsets holds one element more than ids, so i + 1 is in range for the last atom too.
std::span<const float> vector_of(const SealedExactRows& kept, std::size_t i) {
  return {kept.vectors.data() + kept.offsets[i], kept.offsets[i + 1] - kept.offsets[i]};
}

// The distances of a block's atoms `at`, in order: the index's own, bit for
// bit (RowDistance; a kept point through the same measure's prepared road),
// so that a window ranked from the copy is the one the index would give.
// Each distance depends on its atom and the query alone, so a block gives
// the same bits on any thread in any order.
Result<void, MemoryError> score_block(const SealedExactRows& kept, const SealedWindowRequest& request,
                                      std::span<const std::size_t> at, std::vector<WindowEntry>& out) {
  const std::span<const float> query = request.query_vector;
  RowDistance distance_of(request.attachment.metric, query);
  // A query of another length than the points (recalls check it never is)
  // meets them through the prefix measure: a cosine, which their scaling
  // leaves as it is.
  const bool points = kept.point_dim != 0 && kept.point_dim == query.size();
  // Built here, as distance_of is, so each block has its own measures and the tasks share no
  // scoring state.
  std::optional<vector::AnnPointDistance> measure;
  if (points) measure.emplace(vector::AnnMetric::Cosine, query);
  for (const std::size_t i : at) {
    const std::span<const float> v = vector_of(kept, i);
    std::optional<float> distance;
    // One copy can mix lengths: only vectors of point_dim were normalised and have a usable norm,
    // so the others go through distance_of.
    if (points && v.size() == kept.point_dim) {
      distance = measure->prepared(v, kept.norms[i]);
      if (distance && !std::isfinite(*distance))
        return std::unexpected(invalid("vector distance is outside the finite f32 range"));
    } else {
      distance = ORV_TRY(distance_of(v));
    }
    out.push_back(WindowEntry{kept.ids[i], distance});
  }
  return {};
}

}  // namespace

// The vectors sit in a WipingVector, but the kind names are plain strings and have to be wiped by
// hand here.
SealedExactRows::~SealedExactRows() {
  for (std::string& kind : kind_names) wipe_string(kind);
}

// The binary search relies on ids being ascending, the order keep_exact_rows was given them in.
bool SealedExactCopy::holds_any(const std::unordered_set<std::int64_t>& atom_ids) const {
  return std::any_of(atom_ids.begin(), atom_ids.end(),
                     [&](std::int64_t id) { return std::binary_search(rows->ids.begin(), rows->ids.end(), id); });
}

std::shared_ptr<const SealedExactRows> kept_exact_rows(AnnCacheCell& cell, std::uint64_t generation,
                                                       const AtomTableState& table, std::int64_t max_atom_id) {
  // The shared_ptr is copied out under this lock, so the rows stay alive for the caller even if
  // the cell's state is replaced right after.
  std::shared_lock<std::shared_mutex> lock(cell.lock);
  const auto* copy = dynamic_cast<const SealedExactCopy*>(cell.state.get());
  if (copy == nullptr || copy->write_generation != generation || !(copy->table_state == table)) return nullptr;
  const std::uint64_t top = max_atom_id > 0 ? static_cast<std::uint64_t>(max_atom_id) : 0;
  const auto kept_top = static_cast<std::uint64_t>(std::max<std::int64_t>(copy->rows->max_id(), 0));
  // A difference of ids, not a count of rows: gaps between ids make it larger than the number of
  // atoms appended, so it is an upper bound. A top at or below the copy's gives 0 rather than an
  // unsigned wraparound.
  const std::uint64_t delta = top > kept_top ? top - kept_top : 0;
  // A copy of 4000 atoms is served up to 1000 newer ids, and from 8192 atoms on kMaxNewer is the
  // tighter bound. Under 4 atoms the quarter is 0, so one newer id is enough to refuse the copy.
  if (delta > kMaxNewer || delta > (copy->rows->ids.size() >> 2)) return nullptr;
  return copy->rows;
}

// The rows must come in ascending id order: nothing here sorts them, while max_id() takes the last
// id as the largest and holds_any searches by halves.
std::shared_ptr<const SealedExactRows> keep_exact_rows(const RegionAttachment& attachment,
                                                       std::vector<SealedRow> rows, std::uint64_t generation,
                                                       const AtomTableState& table) {
  AnnCacheCell& cell = *attachment.ann_cell;
  auto kept = std::make_shared<SealedExactRows>();
  if (attachment.metric == EmbeddingMetric::Cosine) {
    kept->point_dim = attachment.embedding_dim;
    kept->norms.reserve(rows.size());
  }
  kept->ids.reserve(rows.size());
  kept->offsets.reserve(rows.size() + 1);
  kept->offsets.push_back(0);
  // Summed first so that the vectors get their whole buffer at once and the decrypted floats are
  // not moved to a larger one while the copy grows.
  std::size_t elements = 0;
  for (const SealedRow& row : rows) elements += row.vector.size();
  kept->vectors.reserve(elements);
  kept->metadata.reserve(rows.size());
  std::unordered_map<std::string_view, std::uint32_t> codes;
  kept->kind_names.reserve(8);
  for (SealedRow& row : rows) {
    kept->ids.push_back(row.id);
    kept->vectors.insert(kept->vectors.end(), row.vector.begin(), row.vector.end());
    kept->offsets.push_back(kept->vectors.size());
    if (kept->point_dim != 0) {
      // Views the elements just inserted, so prepare_point rewrites the copy's own floats. A
      // vector of another length gets a placeholder 0.0, which keeps norms[i] in step with ids[i].
      const std::span<float> kept_vector(kept->vectors.end() - row.vector.size(), kept->vectors.end());
      kept->norms.push_back(row.vector.size() == kept->point_dim
                                ? vector::AnnPointDistance::prepare_point(kept_vector)
                                : 0.0);
    }
    // Codes are given in order of first appearance: kinds note, fact, note become kind_names
    // {note, fact} and codes 0, 1, 0.
    auto code = codes.find(row.kind);
    if (code == codes.end()) {
      kept->kind_names.push_back(row.kind);
      code = codes.emplace(row.kind, static_cast<std::uint32_t>(kept->kind_names.size() - 1)).first;
    }
    kept->kinds.push_back(code->second);
    kept->expires_at.push_back(row.expires_at);
    kept->metadata.try_emplace(row.id, opened_row_meta(row));
  }
  // The map's keys are views of the kind strings inside rows, so it is emptied before they are.
  codes.clear();
  rows.clear();

  if (kept->ids.empty()) return kept;  // nothing worth a cell state
  std::unique_ptr<AnnCacheState> released;  // freed after the lock
  auto state = std::make_unique<SealedExactCopy>(kept);
  state->write_generation = generation;
  state->table_state = table;
  std::unique_lock<std::shared_mutex> lock(cell.lock);
  const AnnCacheState* current = cell.state.get();
  // An index for the same generation and table stays, and so does a state of a later generation.
  // What else the cell holds gives way, an exact copy of this same generation included. The caller
  // gets its rows back in either case.
  const bool index_serves = dynamic_cast<const SealedAnnCache*>(current) != nullptr &&
                            current->write_generation == generation && current->table_state == table;
  if (index_serves || (current != nullptr && current->write_generation > generation)) {
    released = std::move(state);
  } else {
    released = std::exchange(cell.state, std::move(state));
  }
  return kept;
}

Result<ExactWindow, MemoryError> rank_exact_window(const SealedExactRows& kept, std::span<const SealedRow> newer,
                                                   const SealedWindowRequest& request, std::uint64_t window,
                                                   std::int64_t now) {
  const RegionAttachment& attachment = request.attachment;
  const std::span<const std::string> kinds = request.query.kinds;
  // Cosine is undefined for a zero vector, so no atom gets a distance and the window falls back to
  // id order.
  const bool zero_query = attachment.metric == EmbeddingMetric::Cosine && all_zero_vector(request.query_vector);
  const std::vector<bool> admitted = admitted_kinds(kept, kinds);
  const std::size_t atoms = kept.ids.size();
  // Rounded up: 1300 atoms make 3 blocks of 512, 512 and 276, and an empty copy makes none.
  const std::size_t blocks = (atoms + kBlockAtoms - 1) / kBlockAtoms;
  // One slot per block, so tasks write their results without a lock.
  std::vector<std::vector<WindowEntry>> scored(blocks);
  std::mutex failure_lock;
  std::optional<MemoryError> failure;
  std::atomic<bool> stopped{false};
  // Isolated: while it waits for its blocks this thread takes no other
  // work of the pool, such as an index build's long tasks.
  PoolHandoff handoff;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks), handoff.hand([&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t b = range.begin(); b != range.end(); ++b) {
        // Only a hint to skip work, so relaxed order is enough; the error itself is guarded by
        // failure_lock.
        if (stopped.load(std::memory_order_relaxed)) return;
        // The inner lambda catches the early returns of the check macros, so an error lands in
        // step and can be recorded below.
        Result<void, MemoryError> step = [&]() -> Result<void, MemoryError> {
          ORV_CHECK(check_cancel(request.cancel));
          std::vector<WindowEntry>& out = scored[b];
          const std::size_t end = std::min(atoms, (b + 1) * kBlockAtoms);
          std::vector<std::size_t> at;
          at.reserve(end - b * kBlockAtoms);
          for (std::size_t i = b * kBlockAtoms; i < end; ++i) {
            if (!admitted[kept.kinds[i]]) continue;
            // An atom that expires exactly at now is already out; the newer rows follow the same
            // rule.
            if (kept.expires_at[i] && *kept.expires_at[i] <= now) continue;
            at.push_back(i);
          }
          out.reserve(at.size());
          if (!zero_query) return score_block(kept, request, at, out);
          for (const std::size_t i : at) out.push_back(WindowEntry{kept.ids[i], std::nullopt});
          return {};
        }();
        if (!step) {
          std::lock_guard<std::mutex> hold(failure_lock);
          if (!failure) failure.emplace(std::move(step).error());
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }));
  });
  handoff.joined();
  // Read without the lock, since parallel_for has returned and no task can write it any more.
  if (failure) return std::unexpected(std::move(*failure));
  ExactWindow ranked;
  std::size_t total = newer.size();
  for (const std::vector<WindowEntry>& block : scored) total += block.size();
  ranked.entries.reserve(total);
  for (std::vector<WindowEntry>& block : scored) {
    ranked.entries.insert(ranked.entries.end(), block.begin(), block.end());
    block = {};
  }
  RowDistance distance_of(attachment.metric, request.query_vector);
  for (const SealedRow& row : newer) {
    ORV_CHECK(check_cancel(request.cancel));
    if (!named(kinds, row.kind)) continue;
    if (row.expires_at && *row.expires_at <= now) continue;
    std::optional<float> distance;
    if (!zero_query) distance = ORV_TRY(distance_of(row.vector));
    ranked.entries.push_back(WindowEntry{row.id, distance});
  }
  // Taken before the cut: with 900 admitted atoms and a window of 100, searched is 900 and 100
  // entries remain.
  ranked.searched = ranked.entries.size();
  std::vector<WindowEntry>& entries = ranked.entries;
  if (entries.size() > window) {
    const auto cut = entries.begin() + static_cast<std::ptrdiff_t>(window);
    // Moves the first window entries ahead of the cut without ordering them, so only those are
    // sorted. The size test above keeps cut short of the end, and a window of 0 erases everything.
    std::nth_element(entries.begin(), cut, entries.end(), window_entry_before);
    entries.erase(cut, entries.end());
  }
  std::sort(entries.begin(), entries.end(), window_entry_before);
  return ranked;
}

}  // namespace orvanta::mem
