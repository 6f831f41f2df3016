// Memory::attach_existing_region: binds a stored region to an embedder in
// this engine, for the Python method and for the re-embedding driver.
#include "core/database_core.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/model_interfaces.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/region_rows.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

Result<std::int64_t, MemoryError> Memory::attach_existing_region(std::string_view name,
                                                                 std::shared_ptr<Embedder> embedder,
                                                                 const CancelTokenRef& cancel,
                                                                 bool allow_repair_phase) {
  const std::string folded = fold_region_name(name);
  RegionRequest request;
  request.dim = ORV_TRY(validate_embedding_dim(embedder->dim()));
  request.metric = embedder->metric();
  request.model_id = ORV_TRY(validate_model_id(embedder->model_id()));
  ORV_CHECK(check_cancel(cancel));

  // Released in reverse: the connection, then the lock, then what was queued
  // on it; the embedder last when the registry did not take it.
  LifecycleGuard guard(core_);
  ORV_CHECK(check_cancel(cancel));
  sql::session::Connection connection = ORV_TRY(open_connection(core_));
  std::optional<RegionRow> row = ORV_TRY(load_region_row_by_name(connection, folded));
  if (!row) {
    guard.defer(detach_region(folded, std::nullopt));
    return std::unexpected(region_not_found(folded));
  }
  if (std::optional<ReembedMark> mark = ORV_TRY(load_reembed_mark(connection, row->id))) {
    if (allow_repair_phase)
      ORV_TRY(check_repair_mark(*mark, row->model_id, row->embedding_dim, row->embedding_metric,
                                row->id));
    if (!allow_repair_phase || mark->phase != ReembedPhase::Repair)
      return std::unexpected(stopped_during_reembed(folded, *mark));
  }
  if (row->encrypted && !core_->region_store_keys())
    return std::unexpected(MemoryError(StorageError(StorageError::RegionKeysDisabled{})));
  request.encrypted = row->encrypted;
  return attach_stored_row(folded, embedder, request, *row, connection, cancel, guard);
}

}  // namespace orvanta::mem
