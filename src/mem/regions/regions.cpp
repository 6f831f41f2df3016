/*
 * Validates what a caller asks of a memory region, hands out ids from counters kept in
 * memory_meta, and stores or compares region rows. The validators turn raw input into the narrowed
 * dimension and trimmed model id that a RegionRequest carries. insert_region_row then reserves an
 * id through next_meta_id, writes the row and ensures the matching atom table, all inside one
 * transaction. For a region that already exists, check_region_mode compares the stored row with
 * the request instead and builds its errors with the mismatch helpers.
 */
#include "mem/regions/regions.h"

#include <fmt/format.h>

#include <limits>

#include "common/identifier.h"
#include "mem/atoms/atom_tables.h"
#include "mem/atoms/stored_columns.h"
#include "mem/regions/region_rows.h"
#include "mem/transaction_steps.h"
#include "sql/parser/unicode_text.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

std::string fold_region_name(std::string_view name) { return ascii_lowercase(name).to_string(); }

Result<std::uint16_t, MemoryError> validate_embedding_dim(std::uint64_t dim) {
  // The range is tested on the 64-bit value before the cast; narrowed first, 65536 would become 0
  // and 65537 would pass as 1.
  if (dim > kMaxEmbeddingDim) {
    return std::unexpected(invalid(fmt::format(
        "embedding dimension must be between 1 and {}, got {}", kMaxEmbeddingDim, dim)));
  }
  if (dim == 0) return std::unexpected(invalid("embedding dimension must be at least 1, got 0"));
  return static_cast<std::uint16_t>(dim);
}

Result<std::string, MemoryError> validate_model_id(std::string_view model_id) {
  const std::string_view trimmed = sql::parser::trim_unicode(model_id);
  // Both placeholder words have seven letters, so one length test covers them. " Default " is
  // refused after trimming, while "default-v2" passes.
  if (trimmed.size() == 7 &&
      (eq_ignore_ascii_case(trimmed, "unknown") || eq_ignore_ascii_case(trimmed, "default"))) {
    return std::unexpected(invalid(fmt::format(
        "model id '{}' is a placeholder; supply the embedder's stable model id", trimmed)));
  }
  if (trimmed.empty()) return std::unexpected(invalid("model id must not be empty"));
  return std::string(trimmed);
}

Result<std::int64_t, MemoryError> next_meta_id(Connection& connection, std::string_view key,
                                               std::int64_t count, std::string_view into_table) {
  const Value key_param = Value::text(key);
  sql::session::QueryResult read = ORV_TRY(
      query_rows(connection, "SELECT value FROM memory_meta WHERE key = $1", {&key_param, 1}));
  if (read.rows.empty() || read.rows.front().empty()) {
    return std::unexpected(invalid(fmt::format("memory_meta missing key '{}'", key)));
  }
  const std::int64_t next = ORV_TRY(expect_integer(read.rows.front().front()));
  if (next < 0) {
    return std::unexpected(
        invalid(fmt::format("memory_meta key '{}' contains negative next id {}", key, next)));
  }
  // Written as a subtraction because next + count could itself overflow. Since next is not
  // negative here, max - next is always representable. With next = max - 1, a count of 1 passes
  // and stores max, while a count of 2 is refused.
  if (count > std::numeric_limits<std::int64_t>::max() - next) {
    return std::unexpected(
        invalid(fmt::format("memory_meta key '{}' id sequence overflowed", key)));
  }
  if (!into_table.empty()) {
    // A key range seek: the ids [next, next + count) must be free.
    const Value range[] = {Value::integer(next), Value::integer(next + count)};
    // A table name cannot be a bound parameter, so it goes into the statement text as a quoted
    // identifier and must be a plain table name. With next = 5 and count = 3 the query looks for
    // ids 5, 6 and 7; one hit is enough to refuse.
    const sql::session::QueryResult taken = ORV_TRY(query_rows(
        connection, fmt::format("SELECT id FROM \"{}\" WHERE id >= $1 AND id < $2 LIMIT 1", into_table), range));
    if (!taken.rows.empty()) {
      return std::unexpected(invalid(fmt::format(
          "memory table 'memory_meta' row '{}' holds {}, an id that '{}' already holds (written through SQL?); "
          "set it above the table's largest id",
          key, next, into_table)));
    }
  }
  // The counter holds the next free id, so it moves past the whole block: 5 with a count of 3
  // becomes 8, and 5 is returned. Because this runs in the caller's transaction, a rollback gives
  // the ids back too.
  const Value params[] = {Value::integer(next + count), key_param};
  ORV_TRY(run_params(connection, "UPDATE memory_meta SET value = $1 WHERE key = $2", params));
  return next;
}

Result<std::int64_t, MemoryError> insert_region_row(Connection& connection, const std::string& name,
                                                    const RegionRequest& request) {
  std::int64_t id = 0;
  ORV_TRY(run_transaction(connection, [&]() -> Result<void, MemoryError> {
    id = ORV_TRY(next_meta_id(connection, "next_region_id", 1, "memory_regions"));
    const Value params[] = {Value::integer(id), Value::text(name), Value::integer(request.dim),
                            Value::text(metric_name(request.metric)),
                            Value::text(request.model_id)};
    ORV_TRY(run_params(
        connection,
        "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
        "encrypted, created_at, metadata) VALUES ($1, $2, $3, $4, $5, 0, CURRENT_TIMESTAMP, "
        "NULL)",
        params));
    // The false here must agree with the literal 0 stored as encrypted above, since the flag
    // selects the atom table's name.
    return ensure_atom_table(connection, request.dim, request.metric, false);
  }));
  return id;
}

MemoryError dimension_mismatch(const std::string& name, std::uint16_t have,
                               std::uint64_t requested) {
  return MemoryError::DimensionMismatch{name, have, static_cast<std::size_t>(requested)};
}

MemoryError metric_mismatch(const std::string& name, EmbeddingMetric have,
                            EmbeddingMetric requested) {
  return MemoryError::MetricMismatch{name, std::string(metric_name(have)),
                                     std::string(metric_name(requested))};
}

MemoryError model_mismatch(const std::string& name, const std::string& have,
                           const std::string& requested) {
  return MemoryError::ModelMismatch{name, have, requested};
}

// Stops at the first difference: a stored 384-component cosine region asked for as 768 with L2
// reports the dimension alone. Model ids are compared byte for byte, so the request must carry the
// trimmed id and letter case matters.
Result<void, MemoryError> check_region_mode(const RegionRow& row, const std::string& name,
                                            const RegionRequest& request) {
  if (row.embedding_dim != request.dim) {
    return std::unexpected(dimension_mismatch(name, row.embedding_dim, request.dim));
  }
  if (row.embedding_metric != request.metric) {
    return std::unexpected(metric_mismatch(name, row.embedding_metric, request.metric));
  }
  if (row.model_id != request.model_id) {
    return std::unexpected(model_mismatch(name, row.model_id, request.model_id));
  }
  if (row.encrypted != request.encrypted) {
    return std::unexpected(
        invalid(fmt::format("region '{}' exists with encrypted={}, requested encrypted={}", name,
                            row.encrypted, request.encrypted)));
  }
  return {};
}

}  // namespace orvanta::mem
