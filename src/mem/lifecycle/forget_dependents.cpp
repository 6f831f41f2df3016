// Memory::forget_with_dependents: a forget that follows derived_from edges.
// An atom derived from a forgotten one goes with it, transitively, within
// the region; the closure is computed under both lifecycle locks, so no
// write can add a dependent between the walk and the erasure.
#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/database_core.h"
#include "mem/atoms/live_atoms.h"
#include "mem/atoms/stored_columns.h"
#include "mem/connection_pool.h"
#include "mem/engine.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/forget.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "sql/session/session.h"

namespace orvanta::mem {
namespace {

using sql::Value;
using sql::session::Connection;

// Roots and dependents together: bounds the id lists, the visited set and
// the key slots erased in one call.
constexpr std::uint64_t kDependentWorkLimit = 10000;

MemoryError dependent_work_limit() {
  return MemoryError::WorkLimitExceeded{"dependent forget", kDependentWorkLimit};
}

struct ClosureRequest {
  Memory& memory;
  const RegionAttachment& attachment;
  const std::string& name;  // folded
  std::span<const std::int64_t> roots;
  const CancelTokenRef& cancel;
  bool force = false;
};

// "region 'name'", or "region id N" once the region's row is gone.
Result<std::string, MemoryError> region_phrase(Connection& connection, std::int64_t region_id) {
  const Value id = Value::integer(region_id);
  const sql::session::QueryResult rows = ORV_TRY(
      query_rows(connection, "SELECT name FROM memory_regions WHERE id = $1", {&id, 1}));
  if (rows.rows.empty() || rows.rows.front().empty())
    return fmt::format("region id {}", region_id);
  return fmt::format("region '{}'", ORV_TRY(expect_text(rows.rows.front()[0])));
}

// The requested ids that are atoms of the region; an atom of another region
// refuses the whole call, an id with no row is ignored.
Result<std::vector<std::int64_t>, MemoryError> region_roots(Connection& connection,
                                                            const ClosureRequest& request,
                                                            std::span<const std::int64_t> ids) {
  const sql::session::QueryResult rows = ORV_TRY(
      query_rows(connection, fmt::format("SELECT id, region_id FROM {} WHERE id IN ({})",
                                         request.attachment.atom_table, join_ids_spaced(ids))));
  std::vector<std::int64_t> roots;
  for (const sql::Row& row : rows.rows) {
    if (row.size() < 2) return std::unexpected(invalid("unexpected fetched row shape"));
    const std::int64_t id = ORV_TRY(expect_integer(row[0]));
    const std::int64_t region_id = ORV_TRY(expect_integer(row[1]));
    if (region_id == request.attachment.region_id) {
      roots.push_back(id);
      continue;
    }
    return std::unexpected(invalid(fmt::format("cascade root {} belongs to {}, not '{}'", id,
                                               ORV_TRY(region_phrase(connection, region_id)),
                                               request.name)));
  }
  return roots;
}

// The atoms of the region derived (by derived_from) from any of `frontier`.
Result<std::vector<std::int64_t>, MemoryError> derived_sources(
    Connection& connection, const ClosureRequest& request,
    std::span<const std::int64_t> frontier) {
  const Value params[] = {Value::integer(request.attachment.region_id),
                          Value::text("derived_from")};
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT e.src_id FROM memory_edges e JOIN {} a ON a.id = e.src_id AND "
                  "a.region_id = $1 WHERE e.kind = $2 AND e.dst_id IN ({})",
                  request.attachment.atom_table, join_ids_spaced(frontier)),
      params));
  std::vector<std::int64_t> sources;
  sources.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(request.cancel));
    if (row.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    sources.push_back(ORV_TRY(expect_integer(row[0])));
  }
  return sources;
}

// The closure of the roots over derived_from, as the id-list text of the
// deletes ("3, 5, 8", ascending); none when no root is an atom of the
// region. One edge query per breadth-first level; cycles end because an id
// is queued once.
Result<std::optional<std::string>, MemoryError> collect_dependents(const ClosureRequest& request,
                                                                   Connection& connection) {
  ORV_CHECK(request.memory.revalidate_region(connection, request.attachment, request.name, false));
  const std::vector<std::int64_t> requested = sorted_unique_ids(request.roots);
  if (requested.empty()) {
    ORV_CHECK(check_cancel(request.cancel));
    return std::optional<std::string>();
  }
  std::vector<std::int64_t> frontier = ORV_TRY(region_roots(connection, request, requested));
  ORV_CHECK(check_cancel(request.cancel));
  if (frontier.empty()) return std::optional<std::string>();
  if (frontier.size() > kDependentWorkLimit) return std::unexpected(dependent_work_limit());
  std::unordered_set<std::int64_t> visited(frontier.begin(), frontier.end());
  while (!frontier.empty()) {
    ORV_CHECK(check_cancel(request.cancel));
    std::vector<std::int64_t> next;
    for (std::int64_t id : ORV_TRY(derived_sources(connection, request, frontier))) {
      if (visited.contains(id)) continue;
      if (visited.size() >= kDependentWorkLimit) return std::unexpected(dependent_work_limit());
      visited.insert(id);
      next.push_back(id);
    }
    frontier = std::move(next);
  }
  ORV_CHECK(check_cancel(request.cancel));
  std::vector<std::int64_t> closure(visited.begin(), visited.end());
  std::sort(closure.begin(), closure.end());
  std::string ids_text = join_ids_spaced(closure);
  if (!request.force) {
    const ForgetTarget target{request.attachment.region_id, request.attachment.atom_table,
                              ids_text, {true, true}};
    const std::vector<std::int64_t> immutable =
        ORV_TRY(select_immutable_ids(connection, target, request.cancel));
    if (!immutable.empty())
      return std::unexpected(MemoryError::AtomNotMutable{immutable.front(), request.name});
  } else {
    ORV_CHECK(check_cancel(request.cancel));
  }
  return std::optional<std::string>(std::move(ids_text));
}

// Plaintext: the walk and the deletes in one transaction.
Result<AtomDeletion, MemoryError> forget_closure_plain(const ClosureRequest& request,
                                                       Connection& connection) {
  AtomDeletion deletion;
  ORV_CHECK(run_transaction(connection, [&]() -> Result<void, MemoryError> {
    const std::optional<std::string> closure = ORV_TRY(collect_dependents(request, connection));
    if (!closure) return {};
    deletion.rows_deleted =
        ORV_TRY(delete_rows_by_ids(connection, request.attachment.region_id,
                                   request.attachment.atom_table, *closure, true, true));
    return {};
  }));
  return deletion;
}

// Encrypted: the walk reads statement by statement; the keys are tombstoned
// durably before the uncancellable row batch.
Result<AtomDeletion, MemoryError> forget_closure_sealed(const ClosureRequest& request,
                                                        Connection& connection,
                                                        LifecycleGuard& guard) {
  const std::optional<std::string> closure = ORV_TRY(collect_dependents(request, connection));
  if (!closure) return AtomDeletion{};
  const ForgetTarget target{request.attachment.region_id, request.attachment.atom_table, *closure,
                            {true, true}};
  std::unique_ptr<AnnCacheState> dropped;
  return erase_then_delete(connection, target, request.cancel, guard,
                           [&]() { dropped = PendingSlot::take(*request.attachment.ann_cell); });
}

}  // namespace

Result<ErasureReceipt, MemoryError> Memory::forget_with_dependents(
    std::string_view region, std::span<const std::int64_t> ids, bool force) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  LifecycleGuard guard(core_);
  std::lock_guard<ByteLock> write_lock(core_->memory_write_lock());
  const ClosureRequest request{*this, attachment, name, ids, cancel, force};
  Result<AtomDeletion, MemoryError> deleted = [&]() -> Result<AtomDeletion, MemoryError> {
    PooledConnection leased = ORV_TRY(lease_connection());
    sql::session::Connection& connection = *leased;
    if (attachment.encrypted()) return forget_closure_sealed(request, connection, guard);
    return forget_closure_plain(request, connection);
  }();
  if (!deleted) {
    MemoryError error = settle_cancelled(std::move(deleted).error(), cancel);
    defer_detach_on_missing(*this, name, attachment.region_id, error, guard);
    return std::unexpected(std::move(error));
  }
  // Also when nothing was found: the next recall rebuilds from the rows.
  std::unique_ptr<AnnCacheState> dropped = PendingSlot::take(*attachment.ann_cell);
  return make_erasure_receipt(attachment.encrypted(), deleted->rows_deleted,
                              std::move(deleted->slots_erased), {});
}

}  // namespace orvanta::mem
