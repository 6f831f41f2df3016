#include "mem/edges/graph_walk.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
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

std::atomic<bool> g_frontier_reads{true};

const std::vector<sql::Row> kNoEdges;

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

// The general road: per source a liveness lookup and an edge query, per
// followed edge a liveness lookup of its destination.
Result<std::vector<std::int64_t>, MemoryError> walk_edges_per_atom(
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

// The layout a bare liveness read uses.
WalkRows liveness_layout(const AtomTableRef& table) {
  WalkRows layout;
  layout.columns = table.encrypted ? "id, key_slot, key_gen, expires_at" : "id, expires_at";
  layout.expires_at = table.encrypted ? 3 : 1;
  layout.key_slot = 1;
  return layout;
}

// Whether a stored row's expires_at (NULL or a timestamp) lies after `now`,
// the test the statements make.
Result<bool, MemoryError> unexpired_at(const sql::Row& row, std::size_t expires_at,
                                       std::int64_t now) {
  if (row.size() <= expires_at) return std::unexpected(invalid("unexpected fetched row shape"));
  const std::optional<std::int64_t> expiry = ORV_TRY(decode_nullable_timestamp(row[expires_at]));
  return !expiry || *expiry > now;
}

// The frontier-read road: per level one id list for the sources' liveness
// (none for sources whose rows this walk already holds), one cached
// statement per live source for its edges, and one id list for the
// destinations those edges may lead to.
struct FrontierWalk {
  sql::session::Connection& connection;
  const WalkTable& table;
  const WalkRows& layout;
  WalkRows* kept;  // rows of accepted atoms, kept when the caller wants them
  const CancelTokenRef& cancel;

  // The ids (column 0) of the rows whose key is live, in row order.
  Result<std::vector<std::int64_t>, MemoryError> live_ids(std::span<const sql::Row> rows) const {
    return live_ids_among_rows(table.table.encrypted ? &table.core : nullptr, rows, cancel,
                               layout.key_slot);
  }

  // Keeps the rows of `ids` (a subset of the rows' ids).
  void keep(std::vector<sql::Row>& rows, std::span<const std::int64_t> ids) {
    const std::unordered_set<std::int64_t> wanted(ids.begin(), ids.end());
    for (sql::Row& row : rows) {
      if (row.empty() || !row[0].is(sql::TypeTag::Integer)) continue;
      const std::int64_t id = row[0].as_integer();
      if (wanted.contains(id)) kept->rows.insert_or_assign(id, std::move(row));
    }
  }

  // The frontier atoms live at `now`: kept rows are tested here (the walk
  // runs in one transaction, so a re-read would return them unchanged), the
  // others read.
  Result<std::unordered_set<std::int64_t>, MemoryError> live_sources(
      std::span<const std::int64_t> frontier, std::int64_t now) {
    std::vector<sql::Row> rows;
    std::vector<std::int64_t> unread;
    for (std::int64_t id : frontier) {
      const sql::Row* held = nullptr;
      if (kept != nullptr) {
        const auto found = kept->rows.find(id);
        if (found != kept->rows.end()) held = &found->second;
      }
      if (held == nullptr) {
        unread.push_back(id);
      } else if (ORV_TRY(unexpired_at(*held, layout.expires_at, now))) {
        rows.push_back(*held);
      }
    }
    ORV_CHECK(select_unexpired_rows(connection, layout.columns, table.table, now, unread, rows));
    const std::vector<std::int64_t> live = ORV_TRY(live_ids(rows));
    return std::unordered_set<std::int64_t>(live.begin(), live.end());
  }

  // The edge rows (src_id, dst_id, kind) of each live source, in key order:
  // one statement for the level's sources, unless it would read past the
  // whole edge budget, when each source is read by a statement of its own
  // (the budget then fails at the source a walk of one source at a time
  // fails at, whatever the key order of the first read).
  Result<std::unordered_map<std::int64_t, std::vector<sql::Row>>, MemoryError> edges_of(
      std::span<const std::int64_t> frontier, const std::unordered_set<std::int64_t>& sources,
      const WalkLimits& limits) {
    // A fixed LIMIT keeps the statements' texts, so each is parsed once; a
    // read stops at one row past the whole budget.
    const std::string limit =
        limit_text(limits.edge_limit == std::numeric_limits<std::uint64_t>::max()
                       ? limits.edge_limit
                       : limits.edge_limit + 1);
    std::unordered_map<std::int64_t, std::vector<sql::Row>> by_source;
    std::vector<Value> ids;
    ids.reserve(sources.size());
    for (std::int64_t source : frontier) {
      if (sources.contains(source) && !by_source.contains(source)) {
        by_source.emplace(source, std::vector<sql::Row>());
        ids.push_back(Value::integer(source));
      }
    }
    if (ids.empty()) return by_source;
    ORV_CHECK(check_cancel(cancel));
    const Value list = Value::array(std::move(ids));
    sql::session::QueryResult level = ORV_TRY(query_rows(
        connection,
        fmt::format("SELECT src_id, dst_id, kind FROM memory_edges WHERE src_id = ANY($1) LIMIT {}",
                    limit),
        std::span(&list, 1)));
    if (level.rows.size() <= limits.edge_limit) {
      for (sql::Row& edge : level.rows) {
        if (edge.size() < 3) return std::unexpected(invalid("unexpected edge row shape"));
        const std::int64_t source = ORV_TRY(expect_integer(edge[0]));
        by_source[source].push_back(std::move(edge));
      }
      return by_source;
    }
    level.rows.clear();
    const std::string edge_sql = fmt::format(
        "SELECT src_id, dst_id, kind FROM memory_edges WHERE src_id = $1 LIMIT {}", limit);
    std::uint64_t edges_read = limits.edges_read;
    for (std::int64_t source : frontier) {
      ORV_CHECK(check_cancel(cancel));
      const auto slot = by_source.find(source);
      if (slot == by_source.end() || !slot->second.empty()) continue;
      const Value source_id = Value::integer(source);
      sql::session::QueryResult edges =
          ORV_TRY(query_rows(connection, edge_sql, std::span(&source_id, 1)));
      const std::uint64_t remaining =
          edges_read >= limits.edge_limit ? 0 : limits.edge_limit - edges_read;
      slot->second = std::move(edges.rows);
      // The budget fails at this source: the later ones are never walked.
      if (slot->second.size() > remaining) break;
      edges_read += slot->second.size();
    }
    return by_source;
  }

  Result<std::vector<std::int64_t>, MemoryError> walk(
      std::span<const std::int64_t> frontier, const std::unordered_set<std::int64_t>& visited,
      std::span<const EdgeKind> kinds, WalkLimits& limits) {
    const std::int64_t now = now_micros();
    const std::unordered_set<std::int64_t> sources = ORV_TRY(live_sources(frontier, now));

    // The edge rows of the live sources in frontier order, up to the first
    // source whose rows pass the edge budget: the sources before it are
    // walked, then that budget fails the level.
    std::vector<const std::vector<sql::Row>*> source_edges;
    bool over_budget = false;
    // Counted into `limits` as each source's edges are walked below, so a
    // failing budget leaves the counters where a walk of one source at a
    // time would.
    std::uint64_t edges_read = limits.edges_read;
    const std::unordered_map<std::int64_t, std::vector<sql::Row>> by_source =
        ORV_TRY(edges_of(frontier, sources, limits));
    for (std::int64_t source : frontier) {
      if (!sources.contains(source)) continue;
      const std::uint64_t remaining =
          edges_read >= limits.edge_limit ? 0 : limits.edge_limit - edges_read;
      const auto found = by_source.find(source);
      const std::vector<sql::Row>& edges = found == by_source.end() ? kNoEdges : found->second;
      if (edges.size() > remaining) {
        over_budget = true;
        break;
      }
      edges_read += edges.size();
      source_edges.push_back(&edges);
    }

    // The destinations those rows may lead to, tested unexpired by one read.
    std::vector<std::int64_t> candidates;
    for (const std::vector<sql::Row>* edges : source_edges) {
      for (const sql::Row& edge : *edges) {
        if (edge.size() < 3 || !edge[1].is(sql::TypeTag::Integer)) continue;
        const std::int64_t dst = edge[1].as_integer();
        if (!visited.contains(dst) && kind_followed(edge[2], kinds)) candidates.push_back(dst);
      }
    }
    ORV_CHECK(check_cancel(cancel));
    std::vector<sql::Row> candidate_rows;
    ORV_CHECK(select_unexpired_rows(connection, layout.columns, table.table, now, candidates,
                                    candidate_rows));
    std::unordered_map<std::int64_t, sql::Row> unexpired;
    unexpired.reserve(candidate_rows.size());
    for (sql::Row& row : candidate_rows) {
      if (row.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
      const std::int64_t id = ORV_TRY(expect_integer(row[0]));
      unexpired.emplace(id, std::move(row));
    }

    // Accepted in the order the rows were read, as one source at a time is.
    std::map<std::int64_t, sql::Row> reached;
    for (const std::vector<sql::Row>* edges : source_edges) {
      limits.edges_read += edges->size();
      for (const sql::Row& edge : *edges) {
        ORV_CHECK(check_cancel(cancel));
        if (edge.size() < 3) return std::unexpected(invalid("unexpected edge row shape"));
        const std::int64_t dst = ORV_TRY(expect_integer(edge[1]));
        if (visited.contains(dst) || reached.contains(dst)) continue;
        if (!kind_followed(edge[2], kinds)) continue;
        const auto row = unexpired.find(dst);
        if (row == unexpired.end()) continue;
        if (limits.nodes_accepted == limits.node_limit)
          return std::unexpected(work_limit("graph expansion", limits.node_limit));
        ++limits.nodes_accepted;
        reached.emplace(dst, std::move(row->second));
      }
    }
    if (over_budget)
      return std::unexpected(work_limit("graph edge inspection", limits.edge_limit));
    std::vector<sql::Row> rows;
    rows.reserve(reached.size());
    for (auto& [id, row] : reached) rows.push_back(std::move(row));
    // An encrypted destination whose key died is dropped here, already
    // counted.
    std::vector<std::int64_t> live = ORV_TRY(live_ids(rows));
    if (kept != nullptr) keep(rows, live);
    return live;
  }
};

}  // namespace

Result<std::vector<std::int64_t>, MemoryError> walk_edges(
    sql::session::Connection& connection, const WalkTable& walk,
    std::span<const std::int64_t> frontier, const std::unordered_set<std::int64_t>& visited,
    std::span<const EdgeKind> kinds, WalkLimits& limits, const CancelTokenRef& cancel) {
  if (!frontier_reads_enabled())
    return walk_edges_per_atom(connection, walk, frontier, visited, kinds, limits, cancel);
  FrontierWalk level{connection, walk, liveness_layout(walk.table), nullptr, cancel};
  return level.walk(frontier, visited, kinds, limits);
}

Result<ExpansionMap, MemoryError> expand_graph(sql::session::Connection& connection,
                                               const WalkTable& walk,
                                               std::span<const std::int64_t> seeds,
                                               const GraphExpand& expand,
                                               const CancelTokenRef& cancel, WalkRows* rows) {
  ORV_CHECK(check_cancel(cancel));
  if (expand.max_nodes > kGraphWorkLimit)
    return std::unexpected(work_limit("graph expansion", kGraphWorkLimit));
  ExpansionMap reached;
  if (expand.depth == 0) return reached;
  const bool batched = frontier_reads_enabled();
  if (rows != nullptr) {
    rows->rows.clear();
    rows->filled = batched;
  }
  WalkRows liveness = liveness_layout(walk.table);
  WalkRows* const kept = rows != nullptr && batched ? rows : nullptr;
  FrontierWalk levels{connection, walk, kept != nullptr ? *kept : liveness, kept, cancel};

  std::vector<sql::Row> seed_rows;
  ORV_CHECK(select_unexpired_rows(connection, levels.layout.columns, walk.table, now_micros(),
                                  seeds, seed_rows));
  std::vector<std::int64_t> frontier = ORV_TRY(levels.live_ids(seed_rows));
  // The seeds' rows serve the first level's sources; they are never reached.
  if (kept != nullptr) levels.keep(seed_rows, frontier);
  // Every seed given, live or not, is never reached.
  std::unordered_set<std::int64_t> visited(seeds.begin(), seeds.end());
  WalkLimits limits;
  limits.node_limit = expand.max_nodes;
  for (std::uint64_t hops = 1; hops <= expand.depth; ++hops) {
    ORV_CHECK(check_cancel(cancel));
    if (frontier.empty()) break;
    const std::vector<std::int64_t> found =
        batched ? ORV_TRY(levels.walk(frontier, visited, expand.edge_kinds, limits))
                : ORV_TRY(walk_edges_per_atom(connection, walk, frontier, visited,
                                              expand.edge_kinds, limits, cancel));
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
  if (kept != nullptr) std::erase_if(kept->rows, [&](const auto& entry) {
    return !reached.contains(entry.first);
  });
  return reached;
}

Result<std::vector<sql::Row>, MemoryError> unexpired_walk_rows(WalkRows& rows, std::int64_t now) {
  std::vector<std::pair<std::int64_t, sql::Row*>> kept;
  kept.reserve(rows.rows.size());
  for (auto& [id, row] : rows.rows) {
    if (ORV_TRY(unexpired_at(row, rows.expires_at, now))) kept.emplace_back(id, &row);
  }
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<sql::Row> out;
  out.reserve(kept.size());
  for (auto& [id, row] : kept) out.push_back(std::move(*row));
  rows.rows.clear();
  return out;
}

void set_frontier_reads_enabled(bool on) noexcept {
  g_frontier_reads.store(on, std::memory_order_relaxed);
}
bool frontier_reads_enabled() noexcept { return g_frontier_reads.load(std::memory_order_relaxed); }

Result<std::vector<UnsealedAtom>, MemoryError> order_expanded_hits(
    std::vector<ExpandedHit> records, const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  // The order is sorted on (hops, id) keys and each hit moved once into it:
  // swapping whole hits while sorting costs more than the comparisons.
  std::vector<std::pair<std::pair<std::uint64_t, std::int64_t>, std::size_t>> order;
  order.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    order.push_back({{records[i].first, records[i].second.id}, i});
  std::sort(order.begin(), order.end());
  ORV_CHECK(check_cancel(cancel));
  std::vector<UnsealedAtom> hits;
  hits.reserve(records.size());
  for (const auto& [key, at] : order) {
    ORV_CHECK(check_cancel(cancel));
    auto& [hops, hit] = records[at];
    hit.graph_depth = hops;
    hit.relevance.reset();
    hit.distance.reset();
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace orvanta::mem
