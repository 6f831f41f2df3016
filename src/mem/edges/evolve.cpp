// Memory::evolve: one atom's similar_to links recomputed from a recall
// seeded with its own vector, and its stored importance from its age and
// access count, written as the atom's standing similarity policy.
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/database_core.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/connection_pool.h"
#include "mem/edges/neighbour_queries.h"
#include "mem/edges/similarity_policy.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/recall_records.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/sealed/segment_binding.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::session::Connection;

// A pure nearest-neighbour recall around `vector`: k neighbours plus the
// atom itself, no text, no filters, semantic weight only.
RecallQuery neighbour_query(std::span<const float> vector, std::uint64_t neighbors) {
  RecallQuery query;
  query.embedding = std::vector<float>(vector.begin(), vector.end());
  // The recall can return the atom itself, so 5 neighbours ask for k = 6; the maximum value is
  // passed unchanged because adding one would wrap it to 0.
  query.k = neighbors == std::numeric_limits<std::uint64_t>::max() ? neighbors : neighbors + 1;
  query.weights = FusionWeights{1.0f, 0.0f, 0.0f, 0.0f};
  return query;
}

}  // namespace

// Works in two phases: the stats read and the recall finish before the write lock is taken, then
// one leased connection writes links and importance together. An error in the first phase returns
// directly, while one in the write goes through the detach handling at the end.
Result<EvolveOutcome, MemoryError> Memory::evolve(std::string_view region, std::int64_t atom_id,
                                                  std::uint64_t neighbors, float max_distance) {
  // NaN compares false with 0, so the sign test alone would let it through.
  if (!std::isfinite(max_distance) || max_distance < 0.0f)
    return std::unexpected(invalid("similarity distance ceiling must be finite and non-negative"));
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  const RegionUseGuard pinned = ORV_TRY(pin_region(name, attachment, cancel));

  // Filled inside the callback and dereferenced only after ORV_CHECK has returned on any failure.
  std::optional<AtomVectorStats> stats;
  ORV_CHECK(with_revalidated_region(
      *this, name, attachment, [&](Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        stats = ORV_TRY(load_atom_vector_and_stats(*this, connection, name, attachment, atom_id));
        return {};
      }));
  std::vector<UnsealedAtom> hits = ORV_TRY(recall_query(
      name, neighbour_query(stats->embedding, neighbors), false, false, nullptr, cancel));
  const std::vector<SimilarityNeighbor> links =
      neighbors_from_hits(std::move(hits), atom_id, max_distance, neighbors);
  const std::int64_t now = now_micros();
  // Subtracting a negative created_at can overflow: with created_at = -10, any now above max - 10
  // is clamped to max. Testing the sign first keeps max + created_at itself from overflowing.
  const std::int64_t age =
      stats->created_at < 0 && now > std::numeric_limits<std::int64_t>::max() + stats->created_at
          ? std::numeric_limits<std::int64_t>::max()
          : now - stats->created_at;
  const float importance = atom_importance(age, stats->access_count);

  // Taken before the write lock and, being declared first, released after it; a plain region
  // leaves it empty.
  std::optional<LifecycleGuard> guard;
  if (attachment.encrypted()) guard.emplace(core_);
  std::lock_guard<ByteLock> write_lock(core_->memory_write_lock());
  // The lambda catches early returns from ORV_TRY and ORV_CHECK in `written`, so the error
  // handling below still runs under the guard and write lock, after the leased connection has gone
  // out of scope.
  Result<WeaveCounts, MemoryError> written = [&]() -> Result<WeaveCounts, MemoryError> {
    PooledConnection leased = ORV_TRY(lease_connection());
    sql::session::Connection& connection = *leased;
    ORV_CHECK(check_cancel(cancel));
    std::optional<SegmentRetirement> segment;
    UnderWriter under_writer;
    if (guard) {
      core_->memory_write_generation().fetch_add(1);
      segment = ORV_TRY(SegmentRetirement::plan(*core_, connection, attachment.region_id,
                                                attachment.atom_table));
      // Captures `segment` and `guard` by reference, so both must outlive the upsert; for a plain
      // region the callback stays empty.
      under_writer = [&]() { return segment->erase_key(*guard); };
    }
    const SimilarityPolicy policy{atom_id, links, neighbors, max_distance, {}, importance};
    Result<WeaveCounts, MemoryError> counts =
        upsert_similarity_policy(*this, connection, name, attachment, policy, cancel, under_writer);
    // Runs whether the upsert succeeded or failed, since `counts` is not examined first.
    if (segment) segment->finish(connection, *guard);
    return counts;
  }();
  if (!written) {
    MemoryError error = settle_cancelled(std::move(written).error(), cancel);
    // With a guard held, the detach takes the deferred form, which receives that guard.
    if (guard)
      defer_detach_on_missing(*this, name, attachment.region_id, error, *guard);
    else
      detach_on_missing(*this, name, attachment.region_id, error);
    return std::unexpected(std::move(error));
  }
  // Reached only after a successful write; a failed one leaves ann_cell untouched here.
  std::unique_ptr<AnnCacheState> dropped = PendingSlot::take(*attachment.ann_cell);
  return EvolveOutcome{written->added, importance};
}

}  // namespace orvanta::mem
