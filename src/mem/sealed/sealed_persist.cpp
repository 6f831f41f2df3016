// Memory::persist_ann_index and Memory::ann_cache_status: freezing a
// region's ANN index into a persisted segment and telling how its semantic
// leg is served. A plaintext region's index is the SQL ANN index of its atom
// table's embedding column, handled by the connection; an encrypted
// region's is built here from its opened vectors and sealed under a segment
// key of its own (sealed_segments.h).
#include <fmt/core.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/database_core.h"
#include "mem/atoms/atom_keys.h"
#include "mem/embedding_metric.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/sealed/sealed_fingerprint.h"
#include "mem/sealed/sealed_points.h"
#include "mem/sealed/sealed_rows.h"
#include "mem/sealed/sealed_segments.h"
#include "mem/sealed/sealed_window.h"
#include "mem/sealed/segment_plaintext.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "vector/ann_index.h"

namespace orvanta::mem {
namespace {

constexpr std::string_view kEmbeddingColumn = "embedding";

thread_local SealedPersistTrace* current_sealed_persist_trace = nullptr;

// The segment image of the cached state when it was made from exactly the
// rows the region now holds (same content fingerprint): the build is
// deterministic, so a new one would give the same bytes. None otherwise.
Result<std::optional<SegmentImage>, MemoryError> cached_segment_image(
    sql::session::Connection& connection, LifecycleGuard& guard, const RegionAttachment& attachment,
    WipingVector<std::uint8_t>& image, const CancelTokenRef& cancel) {
  const SealedFingerprint current = ORV_TRY(fingerprint_sealed_rows(
      connection, guard.core(), attachment, cancel,
      [](const SealedRowColumns&, const AtomKeyEntry&) -> Result<bool, MemoryError> { return false; }));
  std::shared_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
  const auto* cache = dynamic_cast<const SealedAnnCache*>(attachment.ann_cell->state.get());
  if (cache == nullptr || cache->content_fingerprint != current.digest)
    return std::optional<SegmentImage>();
  if (current_sealed_persist_trace != nullptr) ++current_sealed_persist_trace->reused;
  image = ORV_TRY(encode_segment_plaintext(current.digest, cache->kind_codes, cache->index, cancel));
  return std::optional<SegmentImage>(
      SegmentImage{image, current.digest, cache->index.row_ids().size()});
}

// The whole encrypted persist, under the guard the revalidation took.
Result<SegmentManifest, MemoryError> persist_sealed_index(sql::session::Connection& connection,
                                                          LifecycleGuard& guard,
                                                          const RegionAttachment& attachment,
                                                          const CancelTokenRef& cancel) {
  WipingVector<std::uint8_t> cached_image;
  if (const std::optional<SegmentImage> cached =
          ORV_TRY(cached_segment_image(connection, guard, attachment, cached_image, cancel)))
    return persist_sealed_segment(guard, connection, attachment, *cached, cancel);
  SealedPointBuild build(attachment.atom_wrap_key->span());
  const SealedFingerprint scanned = ORV_TRY(fingerprint_sealed_rows(
      connection, guard.core(), attachment, cancel,
      [&](const SealedRowColumns& row, const AtomKeyEntry& key) {
        return collect_sealed_point(build, row.id, row.kind, row.sealed, key);
      }));
  ORV_CHECK(check_cancel(cancel));
  if (build.points.empty())
    return std::unexpected(invalid("nothing to persist: the sealed region has no live atoms"));
  const std::uint64_t points = build.points.size();
  auto built = vector::AnnIndex::build(std::move(build.points), 1, ann_metric_of(attachment.metric),
                                       attachment.embedding_dim);
  if (!built)
    return std::unexpected(invalid(fmt::format("sealed ANN build: {}", built.error().display())));
  ORV_CHECK(check_cancel(cancel));
  const WipingVector<std::uint8_t> image =
      ORV_TRY(encode_segment_plaintext(scanned.digest, build.kind_codes, *built, cancel));
  return persist_sealed_segment(guard, connection, attachment,
                                SegmentImage{image, scanned.digest, points}, cancel);
}

}  // namespace

ScopedSealedPersistTrace::ScopedSealedPersistTrace(SealedPersistTrace& trace) noexcept
    : previous_(current_sealed_persist_trace) {
  current_sealed_persist_trace = &trace;
}
ScopedSealedPersistTrace::~ScopedSealedPersistTrace() { current_sealed_persist_trace = previous_; }

Result<SegmentManifest, MemoryError> Memory::persist_ann_index(std::string_view region) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  std::optional<SegmentManifest> manifest;
  Result<void, MemoryError> done = with_revalidated_region(
      *this, name, attachment,
      [&](sql::session::Connection& connection, LifecycleGuard* held) -> Result<void, MemoryError> {
        // The whole persist, build included, takes its turn with the other
        // memory writers: a write committed between the build and the store
        // would make the store refuse the index as built from a changed table.
        std::lock_guard<ByteLock> write_lock(core_->memory_write_lock());
        if (attachment.encrypted()) {
          manifest = ORV_TRY(persist_sealed_index(connection, *held, attachment, cancel));
          return {};
        }
        auto persisted = connection.persist_ann_index(attachment.atom_table, kEmbeddingColumn);
        if (!persisted) return std::unexpected(MemoryError(std::move(persisted).error()));
        manifest = std::move(*persisted);
        return {};
      });
  if (!done) return std::unexpected(settle_cancelled(std::move(done).error(), cancel));
  return std::move(*manifest);
}

Result<std::optional<sql::session::AnnCacheStatus>, MemoryError> Memory::ann_cache_status(
    std::string_view region) {
  ORV_CHECK(check_cancel(core_->current_cancel_token()));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  // Revalidated like every read of the region: a region dropped or changed
  // underneath is refused (and detached) instead of reporting a cache.
  std::optional<sql::session::AnnCacheStatus> status;
  ORV_CHECK(with_revalidated_region(
      *this, name, attachment,
      [&](sql::session::Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        if (attachment.encrypted()) {
          status = ORV_TRY(sealed_cache_status(*this, attachment));
          return {};
        }
        auto found = connection.ann_cache_status(attachment.atom_table, kEmbeddingColumn);
        if (!found) return std::unexpected(MemoryError(std::move(found).error()));
        status = std::move(*found);
        return {};
      }));
  return status;
}

}  // namespace orvanta::mem
