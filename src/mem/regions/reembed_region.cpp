// Memory::reembed_region: the preparation checks, the vectors phase (the
// driver, reembed_driver.cpp) with the restore of a fresh start that fails
// before its first batch, the provenance switch, and the repair phase that
// attaches the new model, persists a plaintext region's ANN index and
// re-weaves the similarity web before the mark goes.
#include "mem/regions/reembed_region.h"

#include <fmt/core.h>

#include <limits>
#include <mutex>

#include "core/database_core.h"
#include "mem/atoms/atom_tables.h"
#include "mem/edges/similarity_reweave.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/model_interfaces.h"
#include "mem/regions/reembed_batches.h"
#include "mem/regions/reembed_driver.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/region_rows.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// The model a region is converted to, as validated.
struct ReembedTarget {
  std::uint16_t dim = 0;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
  std::string model_id;

  // Compares with the provenance in the region row, which changes only at the switch; during the
  // vectors phase the row still names the old model.
  bool recorded_by(const RegionRow& row) const {
    return row.embedding_dim == dim && row.embedding_metric == metric && row.model_id == model_id;
  }
  // Compares with a mark's target only; phase and cursor are left to the caller. The metric is
  // compared by name because the mark keeps it as text.
  bool named_by(const ReembedMark& mark) const {
    return mark.to_model == model_id && mark.to_dim == dim && mark.to_metric == metric_name(metric);
  }
};

bool is_interrupted_error(const MemoryError& error) {
  const auto* storage = error.get_if<MemoryError::Storage>();
  return storage != nullptr && storage->error.get_if<StorageError::Interrupted>() != nullptr;
}

MemoryError textless_atoms(const std::string& name, std::uint64_t count) {
  return invalid(fmt::format(
      "region '{}' has {} atom(s) stored with a vector but no text, so no new vector can be "
      "computed for them; re-embedding would leave them on the old model's vectors while "
      "reporting the region converted",
      name, count));
}

// Runs one write of the conversion under the memory write lock.
template <class Write>
Result<void, MemoryError> reembed_write_locked(DatabaseCore& core, Write&& write) {
  // Taken for one write at a time, so the lock is not held across the embedder calls of the
  // vectors phase. Callers that also hold the key-lifecycle lock took that one first, the same
  // order as in repair_region; reversing it in one place could deadlock.
  std::lock_guard<ByteLock> write_lock(core.memory_write_lock());
  return write();
}

// The preparation and the vectors phase. The mark the repair phase expects
// comes back; none when the region already is on the target with nothing
// left to repair.
Result<std::optional<ReembedMark>, MemoryError> convert_vectors(
    Memory& memory, const std::string& name, const std::shared_ptr<Embedder>& embedder,
    const ReembedTarget& target, const CancelTokenRef& cancel, ReembedReport& report) {
  const std::shared_ptr<DatabaseCore>& core = memory.core_ref();
  std::optional<LifecycleGuard> guard(std::in_place, core);
  Connection connection = ORV_TRY(open_connection(core));
  const std::optional<RegionRow> found = ORV_TRY(load_region_row_by_name(connection, name));
  if (!found) {
    guard->defer(memory.detach_region(name, std::nullopt));
    return std::unexpected(region_not_found(name));
  }
  const RegionRow row = *found;
  if (core->region_in_use(static_cast<std::uint64_t>(row.id)))
    return std::unexpected(
        MemoryError(StorageError(StorageError::RegionInUse{static_cast<std::uint64_t>(row.id)})));
  const std::optional<ReembedMark> mark = ORV_TRY(load_reembed_mark(connection, row.id));
  if (mark)
    ORV_CHECK(
        check_repair_mark(*mark, row.model_id, row.embedding_dim, row.embedding_metric, row.id));
  const bool vectors_mark = mark && mark->phase == ReembedPhase::Vectors;
  // The row already names the target, so no vectors are computed. A repair mark is handed back and
  // sends the caller straight to the repair phase, which is how a run that stopped after the
  // switch picks up again; no mark means there is nothing to do.
  if (target.recorded_by(row)) {
    if (vectors_mark)
      return std::unexpected(invalid(fmt::format(
          "memory region {} has a vectors-phase re-embed mark but already records its target "
          "provenance",
          row.id)));
    return mark;
  }

  const std::string old_table =
      atom_table_name(row.embedding_dim, row.embedding_metric, row.encrypted);
  const std::string new_table = atom_table_name(target.dim, target.metric, row.encrypted);
  // A vectors mark for the same target continues at its cursor: with done_through 500, the driver
  // starts after atom 500. A repair mark does not resume anything here; when the target differs
  // from the row, the run starts fresh at 0.
  const bool resume = vectors_mark && target.named_by(*mark);
  if (vectors_mark && !resume)
    return std::unexpected(invalid(fmt::format(
        "region '{}' is part-way through a re-embed to model '{}' ({} dim, {}); finish that one "
        "before starting another",
        name, mark->to_model, mark->to_dim, mark->to_metric)));
  const std::int64_t cursor = resume ? mark->done_through : 0;

  ORV_CHECK(check_cancel(cancel));
  // The table name follows from dimension, metric and encryption alone. Moving to another model
  // with the same dimension and metric gives equal names, so no table is created and the vectors
  // are replaced in place.
  if (old_table != new_table)
    ORV_CHECK(reembed_write_locked(*core, [&] {
      return ensure_atom_table(connection, target.dim, target.metric, row.encrypted);
    }));
  std::optional<RegionKeys> keys;
  if (row.encrypted) keys = ORV_TRY(open_region_keys(*core, name, row));
  // This view points into the wrap key reached through `keys`, so its last use, the textless scan,
  // has to come before `keys` is moved into the context.
  const std::optional<KeyView> wrap =
      keys ? std::optional<KeyView>(keys->atom_wrap_key->span()) : std::nullopt;

  // Written back when a fresh start fails before its first batch commits.
  const std::optional<std::string> prior = ORV_TRY(load_region_metadata(connection, row.id));
  // On a resume this equals the stored mark, cursor included, so recording it changes no progress.
  const ReembedMark recorded{target.model_id, target.dim, std::string(metric_name(target.metric)),
                             cursor, ReembedPhase::Vectors};
  ORV_CHECK(reembed_write_locked(
      *core, [&] { return ReembedMark::record(connection, row.id, recorded); }));
  std::optional<RegionUseGuard> in_use(std::in_place, core, row.id);

  const Result<std::uint64_t, MemoryError> textless =
      count_textless_atoms(*core, connection, old_table, row.id, wrap, cancel);
  // A failed scan and a region with textless atoms both undo a fresh start's mark, as no vector
  // has been touched yet. A resumed run keeps its mark, because some atoms may already carry new
  // vectors. The test of `textless` comes first so that the count is not read from an error.
  if ((!textless || *textless != 0) && !resume)
    ORV_CHECK(
        reembed_write_locked(*core, [&] { return ReembedMark::store(connection, row.id, prior); }));
  if (!textless) return std::unexpected(textless.error());
  if (*textless != 0) return std::unexpected(textless_atoms(name, *textless));

  ReembedContext context{cursor,          recorded,      cancel, memory,
                         connection,      old_table,     row,    std::move(keys),
                         guard,           embedder,      name,   target.dim,
                         target.model_id, target.metric, 0,      old_table != new_table,
                         new_table};
  const Result<void, MemoryError> converted = reembed_region_driver(context);
  report.atoms_migrated = context.atoms_migrated;
  if (!converted) {
    // The driver has given the key-lifecycle lock back.
    if (!resume && context.atoms_migrated == 0)
      ORV_CHECK(reembed_write_locked(*core, [&] {
        return ReembedMark::compare_and_set(connection, row.id, recorded, prior);
      }));
    detach_on_missing(memory, name, row.id, converted.error());
    return std::unexpected(converted.error());
  }

  // repair_region compares every member of the stored mark with this one, so it has to match
  // exactly what finish_reembed writes, including the cursor reset to 0.
  ReembedMark repair = recorded;
  repair.done_through = 0;
  repair.phase = ReembedPhase::Repair;
  ORV_CHECK(reembed_write_locked(*core, [&]() -> Result<void, MemoryError> {
    // This step precedes the UPDATE, so a failure here leaves the vectors mark in place and the
    // next call with the same target resumes from it.
    ORV_CHECK(fault_step("memory.reembed_switch"));
    return finish_reembed(connection, row.id, repair);
  }));
  // No engine keeps using the region under the old model.
  guard->defer(core->notify_region_listeners(static_cast<std::uint64_t>(row.id)));
  // The lock is released before the use guard. Leaving both to the end of the scope would reverse
  // that, since `in_use` was declared later.
  guard.reset();
  in_use.reset();
  return std::optional<ReembedMark>(std::move(repair));
}

// The SQL ANN index of a plaintext region's atom table, persisted so that a
// reopen serves ANN queries without a rebuild. Only cancellation is an
// error; any other failure leaves the index to be built on first use. The
// whole persist, build included, takes its turn with the other memory
// writers, as Memory::persist_ann_index does.
Result<bool, MemoryError> persist_plain_index(Memory& memory, const RegionAttachment& attachment,
                                              const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  // The lambda's scope ends the connection and the write lock before the error is examined below.
  Result<void, MemoryError> persisted = [&]() -> Result<void, MemoryError> {
    std::lock_guard<ByteLock> write_lock(memory.core().memory_write_lock());
    Connection connection = ORV_TRY(open_connection(memory.core_ref()));
    auto manifest = connection.persist_ann_index(attachment.atom_table, "embedding");
    if (!manifest) return std::unexpected(MemoryError(std::move(manifest).error()));
    return {};
  }();
  if (persisted) return true;
  MemoryError error = settle_cancelled(std::move(persisted).error(), cancel);
  if (is_interrupted_error(error)) return std::unexpected(std::move(error));
  return false;
}

// The repair phase: the new model attached here, the ANN index of a
// plaintext region persisted, the similarity web re-woven and the mark
// removed, unless the mark is no longer the one expected.
Result<void, MemoryError> repair_region(Memory& memory, const std::string& name,
                                        const std::shared_ptr<Embedder>& embedder,
                                        const ReembedMark& expected, const CancelTokenRef& cancel,
                                        ReembedReport& report) {
  ORV_CHECK(check_cancel(cancel));
  // Attaching and persisting come before the lifecycle guard below is taken, and
  // persist_plain_index takes and releases the write lock by itself, so the region can change
  // before the final steps.
  ORV_TRY(memory.attach_existing_region(name, embedder, cancel, true));
  const RegionAttachment attachment = ORV_TRY(memory.attachment(name));
  if (!attachment.encrypted())
    report.ann_rebuilt = ORV_TRY(persist_plain_index(memory, attachment, cancel));

  ORV_CHECK(check_cancel(cancel));
  LifecycleGuard guard(memory.core_ref());
  std::lock_guard<ByteLock> write_lock(memory.core().memory_write_lock());
  Connection connection = ORV_TRY(open_connection(memory.core_ref()));
  // The mark is read again because no lock was held throughout since the switch. If it is gone,
  // the repair counts as finished by another call, and this one succeeds with its edge counts left
  // as they were; a different mark is an error.
  const std::optional<ReembedMark> mark =
      ORV_TRY(load_reembed_mark(connection, attachment.region_id));
  if (!mark) return {};
  if (*mark != expected)
    return std::unexpected(invalid(
        fmt::format("region '{}' changed its re-embed repair while this retry was waiting", name)));
  const ReweaveCounts counts = ORV_TRY(reweave_similarity_web(memory, name, cancel, guard));
  report.similarity_edges_rewoven = counts.rewoven;
  report.similarity_edges_cleared = counts.cleared;
  ORV_CHECK(check_cancel(cancel));
  ORV_CHECK(fault_step("memory.reembed_repair"));
  // Removing the mark comes last: a failure or cancellation in any earlier step leaves it stored,
  // and a repeated call with the same embedder model runs the whole repair again.
  return ReembedMark::remove(connection, attachment.region_id);
}

}  // namespace

Result<std::uint64_t, MemoryError> count_textless_atoms(DatabaseCore& core, Connection& connection,
                                                        std::string_view atom_table,
                                                        std::int64_t region_id,
                                                        std::optional<KeyView> atom_wrap_key,
                                                        const CancelTokenRef& cancel) {
  ORV_CHECK(fault_step("memory.reembed_scan"));
  std::uint64_t count = 0;
  // Starts at the lowest possible id, not at the mark's cursor, so a resumed run scans the old
  // table from the beginning too.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    const ReembedBatch batch = ORV_TRY(reembed_sealed_batch(core, connection, atom_table, region_id,
                                                            atom_wrap_key, cursor, cancel));
    // Only a batch that saw no rows ends the scan. One whose rows were all skipped still counts
    // and moves the cursor: batches skipping 2, 0 and 1 atoms give 3.
    if (!batch.rows_seen) return count;
    count += batch.skipped;
    cursor = batch.done_through;
  }
}

Result<void, MemoryError> finish_reembed(Connection& connection, std::int64_t region_id,
                                         ReembedMark mark) {
  // The phase is forced whatever the caller passed, while the cursor is stored as given. `mark` is
  // a copy, so the caller's own is unchanged.
  mark.phase = ReembedPhase::Repair;
  // The metadata is read afresh so that members outside the mark are carried through the switch.
  const std::optional<std::string> current = ORV_TRY(load_region_metadata(connection, region_id));
  std::string metadata = ORV_TRY(ReembedMark::to_metadata(current, mark));
  const Value params[] = {Value::text(mark.to_model), Value::integer(mark.to_dim),
                          Value::text(mark.to_metric), Value::text(std::move(metadata)),
                          Value::integer(region_id)};
  // One statement: the provenance switch and the phase change land together.
  return run_params(connection,
                    "UPDATE memory_regions SET model_id = $1, embedding_dim = $2, "
                    "embedding_metric = $3, metadata = $4 WHERE id = $5",
                    params);
}

Result<ReembedReport, MemoryError> Memory::reembed_region(std::string_view region,
                                                          std::shared_ptr<Embedder> embedder) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  ReembedTarget target;
  // Dimension and model id are validated before any connection is opened, so an unusable embedder
  // leaves the region and its metadata untouched.
  target.dim = ORV_TRY(validate_embedding_dim(embedder->dim()));
  target.metric = embedder->metric();
  target.model_id = ORV_TRY(validate_model_id(embedder->model_id()));
  const std::string name = fold_region_name(region);
  ReembedReport report;
  report.model_id = target.model_id;
  // Running both phases inside one lambda gathers their errors, so that settle_cancelled is
  // applied to them in a single place.
  Result<void, MemoryError> done = [&]() -> Result<void, MemoryError> {
    const std::optional<ReembedMark> expected =
        ORV_TRY(convert_vectors(*this, name, embedder, target, cancel, report));
    // The region was already on the target with no repair pending; the report then carries the
    // model id and otherwise its initial values.
    if (!expected) return {};
    return repair_region(*this, name, embedder, *expected, cancel, report);
  }();
  if (!done) return std::unexpected(settle_cancelled(std::move(done).error(), cancel));
  return report;
}

}  // namespace orvanta::mem
