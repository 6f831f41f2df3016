#include "mem/edges/graph_walk.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <map>

#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/recall/recall_records.h"
#include "mem/sql_limit.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;

// The liveness columns of a table: the id, and on an encrypted table the key
// binding live_ids_among_rows checks.
std::string_view liveness_columns(const AtomTableRef& table) {
  return table.encrypted ? "id, key_slot, key_gen" : "id";
}

DatabaseCore* key_store_of(const WalkTable& walk) {
  return walk.table.encrypted ? &walk.core : nullptr;
}

// The liveness row of one atom when it is stored in the region unexpired at
// `now` (its key not yet looked at), else none.
Result<std::optional<sql::Row>, MemoryError> unexpired_row(sql::session::Connection& connection,
                                                           const AtomTableRef& table,
                                                           std::int64_t now, std::int64_t id) {
  std::vector<sql::Row> rows;
  ORV_CHECK(select_unexpired_rows(connection, liveness_columns(table), table, now,
                                  std::span(&id, 1), rows));
  if (rows.empty()) return std::optional<sql::Row>();
  return std::optional<sql::Row>(std::move(rows.front()));
}

bool kind_followed(const Value& stored, std::span<const EdgeKind> kinds) {
  if (kinds.empty()) return true;
  if (!stored.is(sql::TypeTag::Text)) return false;
  const std::string_view name = stored.as_text();
  return std::any_of(kinds.begin(), kinds.end(),
                     [&](EdgeKind kind) { return edge_kind_name(kind) == name; });
}

MemoryError work_limit(std::string_view work, std::uint64_t limit) {
  return MemoryError::WorkLimitExceeded{std::string(work), limit};
}

}  // namespace

Result<std::vector<std::int64_t>, MemoryError> walk_edges(
    sql::session::Connection& connection, const WalkTable& walk,
    std::span<const std::int64_t> frontier, const std::unordered_set<std::int64_t>& visited,
    std::span<const EdgeKind> kinds, WalkLimits& limits, const CancelTokenRef& cancel) {
  const std::int64_t now = now_micros();
  DatabaseCore* const key_store = key_store_of(walk);
  // Destination -> its liveness row; read back in ascending id.
  std::map<std::int64_t, sql::Row> reached;
  for (std::int64_t source : frontier) {
    ORV_CHECK(check_cancel(cancel));
    std::optional<sql::Row> source_row =
        ORV_TRY(unexpired_row(connection, walk.table, now, source));
    if (!source_row) continue;
    const std::vector<std::int64_t> live =
        ORV_TRY(live_ids_among_rows(key_store, std::span(&*source_row, 1), cancel));
    if (live.empty()) continue;

    const std::uint64_t remaining =
        limits.edges_read >= limits.edge_limit ? 0 : limits.edge_limit - limits.edges_read;
    // One row past the budget tells an over-full source from a full one.
    const std::uint64_t fetch =
        remaining == std::numeric_limits<std::uint64_t>::max() ? remaining : remaining + 1;
    const Value source_id = Value::integer(source);
    const sql::session::QueryResult edges = ORV_TRY(query_rows(
        connection,
        fmt::format("SELECT dst_id, kind, weight FROM memory_edges WHERE src_id = $1 LIMIT {}",
                    limit_text(fetch)),
        std::span(&source_id, 1)));
    if (edges.rows.size() > remaining)
      return std::unexpected(work_limit("graph edge inspection", limits.edge_limit));
    limits.edges_read += edges.rows.size();

    for (const sql::Row& edge : edges.rows) {
      ORV_CHECK(check_cancel(cancel));
      if (edge.size() < 2) return std::unexpected(invalid("unexpected edge row shape"));
      const std::int64_t dst = ORV_TRY(expect_integer(edge[0]));
      if (visited.contains(dst) || reached.contains(dst)) continue;
      if (!kind_followed(edge[1], kinds)) continue;
      std::optional<sql::Row> dst_row = ORV_TRY(unexpired_row(connection, walk.table, now, dst));
      if (!dst_row) continue;
      if (limits.nodes_accepted == limits.node_limit)
        return std::unexpected(work_limit("graph expansion", limits.node_limit));
      ++limits.nodes_accepted;
      reached.emplace(dst, std::move(*dst_row));
    }
  }
  std::vector<sql::Row> rows;
  rows.reserve(reached.size());
  for (auto& [id, row] : reached) rows.push_back(std::move(row));
  // An encrypted destination whose key died is dropped here, already counted.
  return live_ids_among_rows(key_store, rows, cancel);
}

Result<ExpansionMap, MemoryError> expand_graph(sql::session::Connection& connection,
                                               const WalkTable& walk,
                                               std::span<const std::int64_t> seeds,
                                               const GraphExpand& expand,
                                               const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  if (expand.max_nodes > kGraphWorkLimit)
    return std::unexpected(work_limit("graph expansion", kGraphWorkLimit));
  ExpansionMap reached;
  if (expand.depth == 0) return reached;

  std::vector<sql::Row> seed_rows;
  ORV_CHECK(select_unexpired_rows(connection, liveness_columns(walk.table), walk.table,
                                  now_micros(), seeds, seed_rows));
  std::vector<std::int64_t> frontier =
      ORV_TRY(live_ids_among_rows(key_store_of(walk), seed_rows, cancel));
  // Every seed given, live or not, is never reached.
  std::unordered_set<std::int64_t> visited(seeds.begin(), seeds.end());
  WalkLimits limits;
  limits.node_limit = expand.max_nodes;
  for (std::uint64_t hops = 1; hops <= expand.depth; ++hops) {
    ORV_CHECK(check_cancel(cancel));
    if (frontier.empty()) break;
    const std::vector<std::int64_t> found = ORV_TRY(
        walk_edges(connection, walk, frontier, visited, expand.edge_kinds, limits, cancel));
    std::vector<std::int64_t> next;
    for (std::int64_t id : found) {
      ORV_CHECK(check_cancel(cancel));
      if (!visited.insert(id).second) continue;
      reached.emplace(id, hops);
      next.push_back(id);
    }
    frontier = std::move(next);
    if (hops == std::numeric_limits<std::uint64_t>::max()) break;
  }
  ORV_CHECK(check_cancel(cancel));
  return reached;
}

Result<std::vector<UnsealedAtom>, MemoryError> order_expanded_hits(
    std::vector<ExpandedHit> records, const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  std::sort(records.begin(), records.end(), [](const ExpandedHit& a, const ExpandedHit& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  ORV_CHECK(check_cancel(cancel));
  std::vector<UnsealedAtom> hits;
  hits.reserve(records.size());
  for (auto& [hops, hit] : records) {
    ORV_CHECK(check_cancel(cancel));
    hit.graph_depth = hops;
    hit.relevance.reset();
    hit.distance.reset();
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace orvanta::mem
