/*
 * Reads stored atoms through SQL text built per call. One path fetches a single row and returns
 * its vector with usage figures, opening the vector first when the region is encrypted. The other
 * ranks a plaintext region's atoms by distance and decodes the rows into recall candidates. Both
 * bind the current time as a parameter and count an atom as live only while its expiry is null or
 * later than that time.
 */
#include "mem/edges/neighbour_queries.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>

#include "mem/atoms/atom_keys.h"
#include "mem/atoms/atom_sealing.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/recall/recall_driver.h"
#include "mem/recall/recall_records.h"
#include "mem/recall/recall_rows.h"
#include "mem/regions/attachment_registry.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "sql/value/value_debug.h"

namespace orvanta::mem {

using sql::Value;

namespace {

MemoryError not_live(std::int64_t atom_id, std::string_view region) {
  return MemoryError::AtomNotLive{atom_id, std::string(region)};
}

// The vector of a sealed row (sealed, access_count, created_at, key_slot,
// key_gen), opened under the region's atom-wrap key.
Result<WipingVector<float>, MemoryError> open_row_vector(DatabaseCore& core,
                                                         const RegionAttachment& attachment,
                                                         std::string_view region,
                                                         std::int64_t atom_id,
                                                         const sql::Row& row) {
  // Columns 3 and 4 hold the key slot and generation. The key record is checked before the blob is
  // opened, so a row whose key is gone gives the same error as a missing row.
  const AtomKeyEntry key = ORV_TRY(read_atom_key_record(core, atom_id, row[3], row[4]));
  if (key.live != 1) return std::unexpected(not_live(atom_id, region));
  const std::span<const std::uint8_t> sealed = ORV_TRY(expect_blob(row[0]));
  return open_sealed_vector(attachment.atom_wrap_key->span(), key.wrapped_key, atom_id, sealed);
}

}  // namespace

Result<AtomVectorStats, MemoryError> load_atom_vector_and_stats(
    Memory& memory, sql::session::Connection& connection, std::string_view region,
    const RegionAttachment& attachment, std::int64_t atom_id) {
  const bool sealed = attachment.encrypted();
  // Only table and column names are formatted in; the values are bound. Both column lists agree on
  // positions 0 to 2, so the code after the branch reads either shape.
  const std::string sql = fmt::format(
      "SELECT {} FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at "
      "> $3)",
      sealed ? "sealed, access_count, created_at, key_slot, key_gen"
             : "embedding, access_count, created_at",
      attachment.atom_table);
  const Value params[] = {Value::integer(atom_id), Value::integer(attachment.region_id),
                          Value::timestamp(now_micros())};
  sql::session::QueryResult rows = ORV_TRY(query_rows(connection, sql, params));
  // An id that exists in another region, or has expired, also ends here.
  if (rows.rows.empty()) return std::unexpected(not_live(atom_id, region));
  const sql::Row& row = rows.rows.front();
  if (row.size() < (sealed ? 5u : 3u))
    return std::unexpected(invalid("unexpected fetched row shape"));

  AtomVectorStats stats;
  if (sealed) {
    stats.embedding = ORV_TRY(open_row_vector(memory.core(), attachment, region, atom_id, row));
  } else {
    if (!row[0].is(sql::TypeTag::Vector))
      return std::unexpected(invalid(
          fmt::format("atom embedding not a vector: {}", sql::value_debug_string(row[0]))));
    const std::vector<float>& stored = row[0].as_vector();
    // The stored vector belongs to the query result, which dies on return, so its values are
    // copied out.
    stats.embedding.assign(stored.begin(), stored.end());
  }
  // Clamping comes before the cast: a stored -1 would otherwise become 18446744073709551615.
  stats.access_count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ORV_TRY(expect_integer(row[1]))));
  stats.created_at = ORV_TRY(decode_stored_timestamp(row[2]));
  return stats;
}

Result<std::vector<RecallCandidate>, MemoryError> query_semantic_candidates(
    const RegionAttachment& attachment, const RecallQuery& query, std::span<const float> vector,
    sql::session::Connection& connection, const CancelTokenRef& cancel) {
  // Each later placeholder number is the size of params right after its push, so pushes and text
  // must stay in step. With two kinds, they are $3 and $4 and the time is $5; with none, the time
  // is $3.
  std::vector<Value> params;
  params.push_back(Value::vector(std::vector<float>(vector.begin(), vector.end())));
  params.push_back(Value::integer(attachment.region_id));
  std::vector<std::string> conditions{"region_id = $2"};
  if (!query.kinds.empty()) {
    std::vector<std::string> placeholders;
    for (const std::string& kind : query.kinds) {
      ORV_CHECK(check_cancel(cancel));
      params.push_back(Value::text(kind));
      placeholders.push_back(fmt::format("${}", params.size()));
    }
    conditions.push_back(fmt::format("kind IN ({})", fmt::join(placeholders, ", ")));
  }
  params.push_back(Value::timestamp(now_micros()));
  const std::size_t now = params.size();
  conditions.push_back(fmt::format("(expires_at IS NULL OR expires_at > ${})", now));
  // An atom is hidden only while the one superseding it is unexpired and in the same region and
  // table; once that one expires, the older atom is returned again.
  if (!query.include_superseded) {
    conditions.push_back(fmt::format(
        "id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN {0} src ON src.id = e.src_id JOIN "
        "{0} dst ON dst.id = e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $2 AND "
        "dst.region_id = $2 AND (src.expires_at IS NULL OR src.expires_at > ${1}) AND "
        "(dst.expires_at IS NULL OR dst.expires_at > ${1}))",
        attachment.atom_table, now));
  }
  const std::string_view op = distance_operator(attachment.metric);
  // Rows go to decode_recall_row as selected, so the column order, including the constant 0.0
  // after the distance, must match what it expects.
  const std::string sql = fmt::format(
      "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, "
      "expires_at, embedding {0} $1, 0.0, immutable FROM {1} WHERE {2} ORDER BY embedding {0} $1, "
      "id LIMIT {3}",
      op, attachment.atom_table, fmt::join(conditions, " AND "), query.k);
  sql::session::QueryResult rows = ORV_TRY(query_rows(connection, sql, params));
  std::vector<RecallCandidate> candidates;
  candidates.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(cancel));
    candidates.push_back(ORV_TRY(decode_recall_row(row)));
  }
  // Catches a cancel that arrives after the last row, or during a query that returned no rows and
  // so never entered the loop.
  ORV_CHECK(check_cancel(cancel));
  return candidates;
}

}  // namespace orvanta::mem
