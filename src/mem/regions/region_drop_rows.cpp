/*
 * Works out what must be deleted to remove a region and runs the deletes for a plaintext one. The
 * caller first gets the table plan and the similarity pairs, both plain reads, and turns them into
 * a statement list without touching the database. That list goes to drop_region_rows or, for an
 * encrypted region, to a batch that also erases keys.
 */
#include "mem/regions/region_drop_rows.h"

#include <fmt/core.h>

#include "mem/atoms/stored_columns.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/region_rows.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

Result<std::vector<std::string>, MemoryError> plan_region_drop(Connection& connection,
                                                               const RegionRow& row) {
  std::vector<std::string> plan{
      atom_table_name(row.embedding_dim, row.embedding_metric, row.encrypted)};
  const std::optional<ReembedMark> mark = ORV_TRY(load_reembed_mark(connection, row.id));
  if (!mark) return plan;
  const EmbeddingMetric metric = ORV_TRY(parse_stored_metric(mark->to_metric));
  std::string target = atom_table_name(mark->to_dim, metric, row.encrypted);
  // A mark naming the row's own shape, as when vectors are rewritten in place, adds nothing, so no
  // table is listed twice.
  if (target != plan.front()) plan.push_back(std::move(target));
  return plan;
}

// Must run before the deletes: the pairs are found through the ledger and policy rows that the
// same drop removes.
Result<std::vector<SimilarityPair>, MemoryError> select_similarity_pairs(Connection& connection,
                                                                         std::int64_t region_id) {
  const Value region = Value::integer(region_id);
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      "SELECT e.src_id, e.dst_id FROM memory_similarity_edges e JOIN memory_similarity_policies p "
      "ON p.src_id = e.src_id WHERE p.region_id = $1",
      {&region, 1}));
  return try_collect_rows(rows.rows);
}

// A short row fails as a bad value instead of being read past its end: a row holding just 7 gives
// src 7, then an error for dst. Values after the second are ignored.
Result<SimilarityPair, MemoryError> decode_id_pair(std::span<const Value> row) {
  // A missing value reads as NULL, which no integer check accepts.
  const Value missing;
  const std::int64_t src = ORV_TRY(expect_integer(row.size() > 0 ? row[0] : missing));
  const std::int64_t dst = ORV_TRY(expect_integer(row.size() > 1 ? row[1] : missing));
  return SimilarityPair{src, dst};
}

Result<std::vector<SimilarityPair>, MemoryError> try_collect_rows(std::span<const sql::Row> rows) {
  std::vector<SimilarityPair> pairs;
  pairs.reserve(rows.size());
  for (const sql::Row& row : rows) pairs.push_back(ORV_TRY(decode_id_pair(row)));
  return pairs;
}

std::vector<CleanupStatement> drop_region_statements(std::int64_t region_id,
                                                     std::span<const std::string> plan,
                                                     std::span<const SimilarityPair> pairs) {
  std::vector<CleanupStatement> statements;
  // One statement per pair, three per table, and four for the region as a whole: 10 pairs and 2
  // tables make 10 + 4 + 6 = 20.
  statements.reserve(pairs.size() + 4 + 3 * plan.size());
  for (const SimilarityPair& pair : pairs)
    statements.push_back(
        {"DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'",
         {Value::integer(pair.src_id), Value::integer(pair.dst_id)}});
  const auto scoped = [&](std::string sql) {
    statements.push_back({std::move(sql), {Value::integer(region_id)}});
  };
  // Has to precede the policy delete, since its subquery finds the sources through the policies.
  scoped(
      "DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT src_id FROM "
      "memory_similarity_policies WHERE region_id = $1)");
  scoped("DELETE FROM memory_similarity_policies WHERE region_id = $1");
  for (const std::string& atoms : plan) {
    // Evaluated anew inside each edge delete, so the atoms of a table must go after both; with the
    // atoms gone first, it would select no ids and the edges would stay behind.
    const std::string ids = fmt::format("SELECT id FROM {} WHERE region_id = $1", atoms);
    scoped(fmt::format(
        "DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", ids));
    scoped(fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", ids));
    scoped(fmt::format("DELETE FROM {} WHERE region_id = $1", atoms));
  }
  scoped("DELETE FROM memory_idempotency WHERE region_id = $1");
  scoped("DELETE FROM memory_regions WHERE id = $1");
  return statements;
}

// Used for plaintext regions. An encrypted drop runs the same statements through
// run_cleanup_batch, because its keys must be erased once the writer is held.
Result<void, MemoryError> drop_region_rows(Connection& connection,
                                           std::span<const CleanupStatement> statements) {
  return run_transaction(connection, [&]() -> Result<void, MemoryError> {
    for (const CleanupStatement& statement : statements)
      ORV_CHECK(run_params(connection, statement.sql, statement.params));
    return {};
  });
}

}  // namespace orvanta::mem
