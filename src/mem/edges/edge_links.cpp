// Memory::link: writes one typed edge between two live atoms of a region,
// refusing self-links, and cycles for the kinds whose graph must stay
// acyclic.
#include <fmt/core.h>

#include <cmath>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/database_core.h"
#include "mem/atoms/live_atoms.h"
#include "mem/connection_pool.h"
#include "mem/edges/edges.h"
#include "mem/edges/graph_walk.h"
#include "mem/engine.h"
#include "mem/json_checks.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

// The kinds whose edges must never close a cycle.
bool acyclic_kind(EdgeKind kind) {
  return kind == EdgeKind::Supersedes || kind == EdgeKind::DependsOn;
}

// Whether `dst` already reaches `src` along live edges of `kind`: then the
// new edge src -> dst would close a cycle. Unbounded in hops; the walk's
// budgets (100000 accepted atoms, 100000 edge rows) bound it.
Result<void, MemoryError> check_no_cycle(sql::session::Connection& connection,
                                         const WalkTable& walk, std::int64_t src,
                                         std::int64_t dst, EdgeKind kind,
                                         const CancelTokenRef& cancel) {
  std::unordered_set<std::int64_t> visited{dst};
  std::vector<std::int64_t> frontier{dst};
  WalkLimits limits;
  const EdgeKind kinds[] = {kind};
  while (!frontier.empty()) {
    ORV_CHECK(check_cancel(cancel));
    Result<std::vector<std::int64_t>, MemoryError> found =
        walk_edges(connection, walk, frontier, visited, kinds, limits, cancel);
    if (!found) {
      const auto* limit = found.error().get_if<MemoryError::WorkLimitExceeded>();
      if (limit != nullptr && limit->work == "graph expansion")
        return std::unexpected(invalid(fmt::format(
            "region cycle check exceeds the engine limit {}", kGraphWorkLimit)));
      return std::unexpected(std::move(found).error());
    }
    std::vector<std::int64_t> next;
    for (std::int64_t id : *found) {
      ORV_CHECK(check_cancel(cancel));
      if (id == src) return std::unexpected(MemoryError::Cycle{src, dst});
      if (visited.insert(id).second) next.push_back(id);
    }
    frontier = std::move(next);
  }
  return {};
}

}  // namespace

Result<void, MemoryError> Memory::link(std::string_view region, std::int64_t src,
                                       std::int64_t dst, float weight, EdgeKind kind,
                                       std::optional<WipedJson> evidence) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  if (!std::isfinite(weight)) return std::unexpected(invalid("edge weight must be finite"));
  if (evidence) {
    ORV_CHECK(check_jsonb_representable(*evidence, "evidence"));
    ORV_CHECK(read_limits::check_evidence_fits(*evidence));
  }
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  LifecycleGuard guard(core_);
  std::lock_guard<ByteLock> write_lock(core_->memory_write_lock());
  Result<PooledConnection, MemoryError> leased = lease_connection();
  if (!leased) return std::unexpected(settle_cancelled(std::move(leased).error(), cancel));
  sql::session::Connection& connection = **leased;
  const WalkTable walk{atom_table_of(attachment), *core_};
  Result<void, MemoryError> done =
      run_transaction(connection, [&]() -> Result<void, MemoryError> {
        ORV_CHECK(check_cancel(cancel));
        ORV_CHECK(revalidate_region(connection, attachment, name, false));
        const std::int64_t ends[] = {src, dst};
        ORV_CHECK(live_atoms_among(*this, connection, walk.table, name, ends));
        if (src == dst) return std::unexpected(MemoryError::Cycle{src, dst});
        if (acyclic_kind(kind)) ORV_CHECK(check_no_cycle(connection, walk, src, dst, kind, cancel));
        ORV_CHECK(upsert_edge(connection, src, dst, kind, evidence ? &*evidence : nullptr, weight));
        if (kind == EdgeKind::SimilarTo) {
          // Taken over by the caller: a later rebuild of the source's
          // similarity links leaves it alone.
          const sql::Value pair[] = {sql::Value::integer(src), sql::Value::integer(dst)};
          ORV_CHECK(run_params(connection,
                               "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND "
                               "dst_id = $2",
                               pair));
        }
        return check_cancel(cancel);
      });
  if (!done) {
    defer_detach_on_missing(*this, name, attachment.region_id, done.error(), guard);
    return std::unexpected(settle_cancelled(std::move(done).error(), cancel));
  }
  return {};
}

}  // namespace orvanta::mem
