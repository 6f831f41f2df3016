/*
 * Finds similarity policies and ledger rows that point at atoms no longer stored, and removes them
 * together with the links they made. check_similarity_web maps each region id to its atom tables,
 * pages through the policies, and asks existing_atom_ids which sources and destinations still have
 * a row. The walk gathers its findings in one WebDamage, and repair_similarity_edges starts only
 * when the walk is complete. memory_similarity_edges serves as the ledger: the similar_to edges
 * deleted here are the ones its rows name, so other edges of that kind stay.
 */
#include "mem/edges/similarity_check.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/database_core.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/live_atoms.h"
#include "mem/atoms/stored_columns.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/region_rows.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

constexpr std::size_t kPolicyPage = 256;
constexpr std::size_t kCheckIdChunk = 256;

using RegionTables = std::unordered_map<std::int64_t, std::vector<std::string>>;

// Reads every region row up front, so the walk can tell a missing region from one whose atoms are
// gone. A row that fails to decode ends the whole check; skipping it would make its policies look
// orphaned and get them deleted.
Result<RegionTables, MemoryError> region_table_map(Connection& connection) {
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM "
      "memory_regions"));
  RegionTables tables;
  for (const sql::Row& row : rows.rows) {
    const RegionRow region = ORV_TRY(decode_region_row(row));
    tables[region.id] = ORV_TRY(plan_region_drop(connection, region));
  }
  return tables;
}

// What the walk over the policies found.
struct WebDamage {
  // Pairs whose source still exists but whose destination does not. Their sources never appear in
  // dead_sources, because judge_sources looks up ledger rows only for the sources it found.
  std::vector<SimilarityPair> stale;
  // Sources without an atom row, or whose region has no row. Their policies go as a whole, so
  // their ledger pairs are not collected here.
  std::vector<std::int64_t> dead_sources;
};

// One page's sources of one region: the dead ones are recorded, and the
// ledger rows of the others whose destination is gone become stale pairs.
Result<void, MemoryError> judge_sources(Connection& connection, const RegionTables& tables,
                                        std::int64_t region_id,
                                        const std::vector<std::int64_t>& sources,
                                        WebDamage& damage) {
  // Without a region row there are no tables to search, so every source of that region counts as
  // dead without a lookup.
  const auto region = tables.find(region_id);
  if (region == tables.end()) {
    damage.dead_sources.insert(damage.dead_sources.end(), sources.begin(), sources.end());
    return {};
  }
  const auto found = ORV_TRY(existing_atom_ids(connection, region->second, region_id, sources));
  std::vector<std::int64_t> remaining;
  for (std::int64_t source : sources) {
    if (found.contains(source)) {
      remaining.push_back(source);
    } else {
      damage.dead_sources.push_back(source);
    }
  }
  // With no living source the IN list below would be empty and there is no ledger row to judge.
  if (remaining.empty()) return {};
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection, fmt::format("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id "
                              "IN ({})",
                              join_ids(remaining))));
  const std::vector<SimilarityPair> pairs = ORV_TRY(try_collect_rows(rows.rows));
  std::vector<std::int64_t> destinations;
  for (const SimilarityPair& pair : pairs) destinations.push_back(pair.dst_id);
  // Several sources can share a destination, so each id is looked up once: destinations 9, 4, 9
  // become 4, 9.
  destinations = sorted_unique_ids(destinations);
  // Destinations are looked up in the source's own region, so a pair leading to an atom of another
  // region is stale too.
  const auto existing =
      ORV_TRY(existing_atom_ids(connection, region->second, region_id, destinations));
  for (const SimilarityPair& pair : pairs)
    if (!existing.contains(pair.dst_id)) damage.stale.push_back(pair);
  return {};
}

Result<WebDamage, MemoryError> find_damage(Connection& connection, const RegionTables& tables) {
  WebDamage damage;
  // The walk pages by the last src_id seen instead of by offset. The upsert's conflict target is
  // src_id, so an id has one policy row and the strict comparison loses none at a page boundary.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  const std::string page_sql = fmt::format(
      "SELECT region_id, src_id FROM memory_similarity_policies WHERE src_id > $1 ORDER BY "
      "src_id LIMIT {}",
      kPolicyPage);
  for (;;) {
    const Value after = Value::integer(cursor);
    const sql::session::QueryResult page = ORV_TRY(query_rows(connection, page_sql, {&after, 1}));
    if (page.rows.empty()) break;
    // The last row is read before the loop below checks the shape of each row, so it needs its own
    // check.
    if (page.rows.back().size() < 2) return std::unexpected(invalid("unexpected fetched row shape"));
    cursor = ORV_TRY(expect_integer(page.rows.back()[1]));
    // Regions in order of first appearance, sources in row order.
    std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> groups;
    // Maps a region id to its position in groups. For rows of regions 7, 9, 7 the first two create
    // groups 0 and 1, and the third finds position 0 again, so its source joins the first.
    std::unordered_map<std::int64_t, std::size_t> index;
    for (const sql::Row& row : page.rows) {
      if (row.size() < 2) return std::unexpected(invalid("unexpected fetched row shape"));
      const std::int64_t region_id = ORV_TRY(expect_integer(row[0]));
      const std::int64_t source = ORV_TRY(expect_integer(row[1]));
      auto [it, inserted] = index.try_emplace(region_id, groups.size());
      if (inserted) groups.emplace_back(region_id, std::vector<std::int64_t>{});
      groups[it->second].second.push_back(source);
    }
    // Grouping lets each region's sources share the lookups, instead of one set of queries per
    // policy.
    for (const auto& [region_id, sources] : groups)
      ORV_CHECK(judge_sources(connection, tables, region_id, sources, damage));
  }
  return damage;
}

// The similar_to edge a ledger pair recorded.
Result<void, MemoryError> delete_ledgered_edge(Connection& connection, const SimilarityPair& pair) {
  // The pair is directed, and the kind condition keeps edges of other kinds between the same two
  // atoms.
  const Value params[] = {Value::integer(pair.src_id), Value::integer(pair.dst_id)};
  return run_params(connection,
                    "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = "
                    "'similar_to'",
                    params);
}

}  // namespace

// Queries each present table once per chunk and merges the results in a set, so an id found in two
// tables counts once. With 600 ids and two present tables the chunks hold 256, 256 and 88 ids,
// which makes six queries. Empty ids give an empty set without a query.
Result<std::unordered_set<std::int64_t>, MemoryError> existing_atom_ids(
    Connection& connection, std::span<const std::string> tables, std::int64_t region_id,
    std::span<const std::int64_t> ids) {
  std::unordered_set<std::int64_t> found;
  const Value region = Value::integer(region_id);
  // Pointers into the caller's strings, valid for this call only. Missing tables are left out here
  // because a SELECT naming one would fail the whole lookup.
  std::vector<const std::string*> present;
  for (const std::string& table : tables)
    if (connection.table_schema(table)) present.push_back(&table);
  for (std::size_t begin = 0; begin < ids.size(); begin += kCheckIdChunk) {
    const std::string chunk = join_ids(ids.subspan(begin, std::min(kCheckIdChunk, ids.size() - begin)));
    for (const std::string* table : present) {
      const sql::session::QueryResult rows = ORV_TRY(query_rows(
          connection,
          fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", *table, chunk),
          {&region, 1}));
      for (const sql::Row& row : rows.rows) {
        if (row.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
        found.insert(ORV_TRY(expect_integer(row[0])));
      }
    }
  }
  return found;
}

// Takes dead_sources by value because it sorts its own copy. The transaction runs even when both
// lists are empty, since the last DELETE looks for ledger rows that the walk over the policies
// cannot see.
Result<void, MemoryError> repair_similarity_edges(Connection& connection,
                                                  std::span<const SimilarityPair> stale,
                                                  std::vector<std::int64_t> dead_sources) {
  std::sort(dead_sources.begin(), dead_sources.end());
  return run_transaction(connection, [&]() -> Result<void, MemoryError> {
    for (const SimilarityPair& pair : stale) ORV_CHECK(delete_ledgered_edge(connection, pair));
    for (const SimilarityPair& pair : stale) {
      const Value params[] = {Value::integer(pair.src_id), Value::integer(pair.dst_id)};
      ORV_CHECK(run_params(
          connection, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2",
          params));
    }
    const std::span<const std::int64_t> dead(dead_sources);
    for (std::size_t begin = 0; begin < dead.size(); begin += kCheckIdChunk) {
      const std::string ids = join_ids(dead.subspan(begin, std::min(kCheckIdChunk, dead.size() - begin)));
      // The ledger rows must be read before the DELETE below removes them, as they are the only
      // record of which edges belong to the dead sources.
      const sql::session::QueryResult rows = ORV_TRY(query_rows(
          connection,
          fmt::format("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id IN ({})",
                      ids)));
      for (const sql::Row& row : rows.rows)
        ORV_CHECK(delete_ledgered_edge(connection, ORV_TRY(decode_id_pair(row))));
      ORV_CHECK(run_statement(
          connection, fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({})", ids)));
      ORV_CHECK(run_statement(
          connection,
          fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", ids)));
    }
    // Ledger rows without a policy are dropped; the edges they recorded stay
    // as ordinary edges.
    ORV_CHECK(run_statement(connection,
                            "DELETE FROM memory_similarity_edges WHERE src_id NOT IN (SELECT "
                            "src_id FROM memory_similarity_policies)"));
    return fault_step("memory.similarity_repair");
  });
}

// The locks are declared before the connection, so on return the connection is destroyed first and
// the locks are released after it. Holding them from the walk to the repair keeps other holders of
// these locks from changing the rows in between.
Result<void, MemoryError> check_similarity_web(const std::shared_ptr<DatabaseCore>& core) {
  LifecycleGuard guard(core);
  std::lock_guard<ByteLock> write_lock(core->memory_write_lock());
  Connection connection = ORV_TRY(open_connection(core));
  const RegionTables tables = ORV_TRY(region_table_map(connection));
  WebDamage damage = ORV_TRY(find_damage(connection, tables));
  return repair_similarity_edges(connection, damage.stale, std::move(damage.dead_sources));
}

}  // namespace orvanta::mem
