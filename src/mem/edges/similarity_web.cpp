/*
 * Replaces one source atom's policy-made similarity edges and turns search hits into the
 * neighbours that such a replacement takes. neighbors_from_hits filters and weighs hits without
 * touching the database; weave_similarity_links checks its list, then the region and the atoms,
 * and only then deletes and inserts. The ledger is read before it is cleared, because the removed
 * count comes from it. A failure after the first DELETE leaves partial writes behind, which only a
 * rollback by the caller undoes.
 */
#include "mem/edges/similarity_web.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "mem/atoms/live_atoms.h"
#include "mem/atoms/stored_columns.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "mem/regions/attachment_registry.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;

namespace {

// Destination id -> neighbour, ascending; refuses what the weave must never
// write before any statement runs.
Result<std::map<std::int64_t, const SimilarityNeighbor*>, MemoryError> check_neighbors(
    std::int64_t source, std::span<const SimilarityNeighbor> neighbors,
    const CancelTokenRef& cancel) {
  // The map points into the caller's span, so the span must outlive it. Its ascending order is
  // also the order in which the weave later writes edges.
  std::map<std::int64_t, const SimilarityNeighbor*> by_destination;
  for (const SimilarityNeighbor& neighbor : neighbors) {
    ORV_CHECK(check_cancel(cancel));
    if (!std::isfinite(neighbor.weight)) return std::unexpected(invalid("edge weight must be finite"));
    if (neighbor.dst_id == source) return std::unexpected(MemoryError::Cycle{source, source});
    // emplace keeps the first entry and reports the repeat: destinations 7, 9, 7 fail at the
    // third, naming 7.
    if (!by_destination.emplace(neighbor.dst_id, &neighbor).second)
      return std::unexpected(invalid(fmt::format("duplicate destination atom {}", neighbor.dst_id)));
  }
  return by_destination;
}

Result<std::unordered_set<std::int64_t>, MemoryError> ledgered_destinations(
    sql::session::Connection& connection, const Value& source, const CancelTokenRef& cancel) {
  sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection, "SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1", {&source, 1}));
  std::unordered_set<std::int64_t> earlier;
  for (const sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(cancel));
    if (row.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    earlier.insert(ORV_TRY(expect_integer(row[0])));
  }
  return earlier;
}

}  // namespace

Result<WeaveCounts, MemoryError> weave_similarity_links(
    Memory& memory, sql::session::Connection& connection, std::string_view region,
    const RegionAttachment& attachment, std::int64_t source,
    std::span<const SimilarityNeighbor> neighbors, const CancelTokenRef& cancel,
    bool allow_reembed) {
  const auto by_destination = ORV_TRY(check_neighbors(source, neighbors, cancel));
  std::vector<std::int64_t> ids;
  ids.reserve(by_destination.size() + 1);
  for (const auto& [destination, neighbor] : by_destination) ids.push_back(destination);
  // The source joins the list so that one liveness check covers both ends. Neighbours 3 and 9 with
  // source 5 give 3, 9, 5, hence the sort. With no neighbours the source is still checked and its
  // old edges are still cleared.
  ids.push_back(source);
  ids = sorted_unique_ids(ids);
  ORV_CHECK(check_cancel(cancel));
  const std::string name(region);
  ORV_CHECK(memory.revalidate_region(connection, attachment, name, allow_reembed));
  ORV_CHECK(live_atoms_among(memory, connection, atom_table_of(attachment), name, ids));

  const Value source_id = Value::integer(source);
  const std::unordered_set<std::int64_t> earlier =
      ORV_TRY(ledgered_destinations(connection, source_id, cancel));
  WeaveCounts counts;
  // With 3 and 5 ledgered and 5 and 8 handed in, removed is 1 (for 3); added becomes 2 if no other
  // edge already joins the source to 8.
  for (std::int64_t destination : earlier)
    if (!by_destination.contains(destination)) ++counts.removed;
  // Edges must go before their ledger rows, since the subquery finds them through the ledger. In
  // the reverse order it would match nothing, and the old edges would stay on as if made by other
  // means.
  ORV_CHECK(run_params(connection,
                       "DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND "
                       "dst_id IN (SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1)",
                       {&source_id, 1}));
  ORV_CHECK(run_params(connection, "DELETE FROM memory_similarity_edges WHERE src_id = $1",
                       {&source_id, 1}));

  for (const auto& [destination, neighbor] : by_destination) {
    ORV_CHECK(check_cancel(cancel));
    const Value pair[] = {source_id, Value::integer(destination)};
    // The ledgered edges are gone by now, so a row found here is one the ledger did not name.
    sql::session::QueryResult linked = ORV_TRY(query_rows(
        connection,
        "SELECT 1 FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to' "
        "LIMIT 1",
        pair));
    // A similar_to edge made by other means is not the policy's to rewrite.
    if (!linked.rows.empty()) continue;
    ORV_CHECK(upsert_edge(connection, source, destination, EdgeKind::SimilarTo,
                          neighbor->evidence ? &*neighbor->evidence : nullptr, neighbor->weight));
    // Without this row the next weave could not recognise the edge as the policy's and would leave
    // it in place for good.
    ORV_CHECK(run_params(connection,
                         "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ($1, $2)",
                         pair));
    ++counts.added;
  }
  ORV_CHECK(check_cancel(cancel));
  return counts;
}

// Nothing is sorted here, so the hits must come nearest first for the result to be the nearest
// ones. Skipped hits, the source among them, use up no place in `count`.
std::vector<SimilarityNeighbor> neighbors_from_hits(std::vector<UnsealedAtom> hits,
                                                    std::int64_t source, float max_distance,
                                                    std::uint64_t count) {
  std::vector<SimilarityNeighbor> taken;
  for (const UnsealedAtom& hit : hits) {
    if (taken.size() >= count) break;
    if (!hit.distance || hit.id == source) continue;
    const float distance = *hit.distance;
    // Written so that a NaN distance fails the test.
    if (!(distance <= max_distance)) continue;
    // Distances 0, 1 and 3 give weights 1, 0.5 and 0.25. A negative distance counts as 0;
    // unclamped, -1 would divide by zero and yield a weight that check_neighbors refuses.
    taken.push_back({hit.id, 1.0f / (std::max(distance, 0.0f) + 1.0f), std::nullopt});
  }
  return taken;
}

}  // namespace orvanta::mem
