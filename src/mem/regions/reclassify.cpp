/*
 * Changes the model id recorded for a region after ruling out anything that depends on the old
 * one. The name and the new id are prepared before any lock; the row lookup, the in-use test, the
 * mark test and the update then all run under the lifecycle guard and the write lock, so they
 * judge the same state they change.
 */
#include "mem/regions/reclassify.h"

#include <fmt/core.h>

#include <mutex>

#include "core/database_core.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/region_rows.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "sql/value/value.h"

namespace orvanta::mem {

Result<void, MemoryError> reclassify_region(const std::shared_ptr<DatabaseCore>& core,
                                            std::string_view name, std::string_view model_id) {
  const CancelTokenRef cancel = core->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string folded = fold_region_name(name);
  const std::string validated = ORV_TRY(validate_model_id(model_id));
  // Taken before the write lock, the order the re-embedding driver also follows. Being declared
  // first, the guard is also released last, after the connection and the write lock.
  LifecycleGuard guard(core);
  std::lock_guard<ByteLock> write_lock(core->memory_write_lock());
  sql::session::Connection connection = ORV_TRY(open_connection(core));
  const std::optional<RegionRow> row = ORV_TRY(load_region_row_by_name(connection, folded));
  if (!row) return std::unexpected(region_not_found(folded));
  const auto region_id = static_cast<std::uint64_t>(row->id);
  if (core->region_in_use(region_id))
    return std::unexpected(MemoryError(StorageError(StorageError::RegionInUse{region_id})));
  if (std::optional<ReembedMark> mark = ORV_TRY(load_reembed_mark(connection, row->id)))
    return std::unexpected(invalid(fmt::format(
        "region '{}' is part-way through a re-embed to '{}'; finish or resume that with "
        "reembed_region before relabelling it",
        folded, mark->to_model)));
  // The last point at which a cancel stops the call with nothing written.
  ORV_CHECK(check_cancel(cancel));
  const sql::Value params[] = {sql::Value::text(validated), sql::Value::integer(row->id)};
  ORV_CHECK(run_params(connection, "UPDATE memory_regions SET model_id = $1 WHERE id = $2", params));
  if (row->model_id != validated) guard.defer(core->notify_region_listeners(region_id));
  return {};
}

}  // namespace orvanta::mem
