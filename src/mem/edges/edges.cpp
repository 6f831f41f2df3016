#include "mem/edges/edges.h"

#include <fmt/core.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/database_core.h"
#include "mem/atoms/live_atoms.h"
#include "mem/connection_pool.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/json/json_text.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

Result<void, MemoryError> upsert_edge(sql::session::Connection& connection, std::int64_t src,
                                      std::int64_t dst, EdgeKind kind,
                                      const sql::JsonValue* evidence, float weight) {
  sql::Value evidence_text;
  if (evidence != nullptr) {
    std::string text;
    Result<void, sql::SqlError> written = sql::write_json_text(*evidence, text);
    if (!written)
      return std::unexpected(
          invalid(fmt::format("evidence_ref not serializable: {}", written.error().message())));
    evidence_text = sql::Value::text(text);
  }
  const sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst),
                               sql::Value::text(edge_kind_name(kind)),
                               sql::Value::real(static_cast<double>(weight)),
                               std::move(evidence_text)};
  return run_params(connection,
                    "INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES "
                    "($1, $2, $3, $4, $5) ON CONFLICT (src_id, dst_id, kind) DO UPDATE SET weight "
                    "= excluded.weight, evidence_ref = excluded.evidence_ref",
                    params);
}

namespace {

// The delete of one edge inside the unlink transaction; whether it existed.
// A similar_to edge leaves the similarity ledger with it, so no policy owns
// the pair any more.
Result<bool, MemoryError> delete_edge(sql::session::Connection& connection, std::int64_t src,
                                      std::int64_t dst, EdgeKind kind) {
  const sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst),
                               sql::Value::text(edge_kind_name(kind))};
  const std::uint64_t removed = ORV_TRY(count_params(
      connection, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = $3",
      params));
  if (removed != 0 && kind == EdgeKind::SimilarTo)
    ORV_CHECK(run_params(connection,
                         "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2",
                         std::span(params, 2)));
  return removed != 0;
}

}  // namespace

Result<bool, MemoryError> Memory::unlink(std::string_view region, std::int64_t src,
                                         std::int64_t dst, EdgeKind kind) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  LifecycleGuard guard(core_);
  std::lock_guard<ByteLock> write_lock(core_->memory_write_lock());
  PooledConnection leased = ORV_TRY(lease_connection());
  sql::session::Connection& connection = *leased;
  bool removed = false;
  Result<void, MemoryError> done =
      run_transaction(connection, [&]() -> Result<void, MemoryError> {
        ORV_CHECK(check_cancel(cancel));
        ORV_CHECK(revalidate_region(connection, attachment, name, false));
        // src first: it is the one named when both ends are dead.
        for (std::int64_t end : {src, dst})
          ORV_CHECK(live_atoms_among(*this, connection, atom_table_of(attachment), name,
                                     std::span(&end, 1)));
        removed = ORV_TRY(delete_edge(connection, src, dst, kind));
        return check_cancel(cancel);
      });
  if (!done) {
    defer_detach_on_missing(*this, name, attachment.region_id, done.error(), guard);
    return std::unexpected(std::move(done).error());
  }
  return removed;
}

}  // namespace orvanta::mem
