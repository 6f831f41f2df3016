/*
 * Turns memory_regions rows into checked C++ values and names the atom table a region uses. Both
 * loaders query on the caller's connection; the by-name one passes its row to decode_region_row,
 * which checks the column count, then decodes the identity columns and last the key binding. Range
 * checks come before each narrowing or sign-changing cast, so a stored number that doesn't fit
 * becomes an error instead of wrapping to another value.
 */
#include "mem/regions/region_rows.h"

#include <fmt/core.h>

#include "common/internal_error.h"
#include "mem/atoms/stored_columns.h"
#include "sql/session/connection.h"
#include "sql/value/value_debug.h"

namespace orvanta::mem {

using sql::TypeTag;
using sql::Value;

// Regions with the same dimension, metric and encryption flag share one table, so ids there have
// to be read per region. An encrypted region of 384 dimensions gets memory_atoms_d384_, then the
// metric's name, then _enc.
std::string atom_table_name(std::uint16_t dim, EmbeddingMetric metric, bool encrypted) {
  return fmt::format("memory_atoms_d{}_{}{}", dim, metric_name(metric), encrypted ? "_enc" : "");
}

Result<std::uint16_t, MemoryError> decode_stored_dim(const Value& value) {
  std::int64_t dim = ORV_TRY(expect_integer(value));
  // 0 passes; 65536 is refused, as the cast would turn it into 0.
  if (dim < 0 || dim > 65535) return std::unexpected(err_stored_dim_out_of_range());
  return static_cast<std::uint16_t>(dim);
}

// NULL is accepted and returned as an empty optional for the caller to judge, so it is tested
// before the type. The largest slot accepted is 4294967295; the cast would turn 4294967296 into
// slot 0.
Result<std::optional<std::uint32_t>, MemoryError> decode_rsk_slot(const Value& value) {
  if (value.is_null()) return std::optional<std::uint32_t>();
  if (!value.is(TypeTag::Integer))
    return std::unexpected(
        invalid(fmt::format("expected integer rsk_slot, got {}", sql::value_debug_string(value))));
  std::int64_t slot = value.as_integer();
  if (slot < 0 || slot > 4294967295LL) return std::unexpected(invalid("rsk_slot out of range"));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(slot));
}

Result<std::optional<std::uint64_t>, MemoryError> decode_rsk_gen(const Value& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  if (!value.is(TypeTag::Integer))
    return std::unexpected(invalid(
        fmt::format("expected integer key generation, got {}", sql::value_debug_string(value))));
  std::int64_t generation = value.as_integer();
  // No upper check is needed, since a non-negative int64 fits in uint64; -1 would be cast to
  // 18446744073709551615.
  if (generation < 0) return std::unexpected(invalid("key generation out of range"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(generation));
}

Result<RegionInfo, MemoryError> decode_region_info(std::span<const Value> columns) {
  // A shorter span is a caller's mistake and not bad stored data, so it isn't returned as an
  // error.
  if (columns.size() < 5) unreachable("region identity rows carry five columns");
  RegionInfo info;
  info.id = ORV_TRY(expect_integer(columns[0]));
  if (info.id < 0)
    return std::unexpected(invalid(fmt::format("stored region id {} is out of range", info.id)));
  info.embedding_dim = ORV_TRY(decode_stored_dim(columns[1]));
  info.embedding_metric = ORV_TRY(parse_stored_metric(ORV_TRY(expect_text(columns[2]))));
  info.model_id = std::string(ORV_TRY(expect_text(columns[3])));
  info.encrypted = ORV_TRY(expect_flag(columns[4], "encrypted"));
  return info;
}

namespace {

// Reads up to column 6 and relies on the size check in decode_region_row.
Result<RegionRow, MemoryError> decode_region_columns(std::span<const Value> columns) {
  RegionInfo info = ORV_TRY(decode_region_info(columns.first(5)));
  RegionRow row;
  row.id = info.id;
  row.embedding_dim = info.embedding_dim;
  row.embedding_metric = info.embedding_metric;
  row.model_id = std::move(info.model_id);
  row.encrypted = info.encrypted;
  row.rsk_slot = ORV_TRY(decode_rsk_slot(columns[5]));
  row.rsk_gen = ORV_TRY(decode_rsk_gen(columns[6]));
  return row;
}

}  // namespace

Result<RegionRow, MemoryError> decode_region_row(std::span<const Value> columns) {
  if (columns.size() < 7)
    return std::unexpected(
        invalid(fmt::format("region row has {} columns, expected 7", columns.size())));
  Result<RegionRow, MemoryError> row = decode_region_columns(columns);
  // A row written through SQL stops every engine that reads it: the message
  // says which one.
  const auto* bad = row ? nullptr : row.error().get_if<MemoryError::Invalid>();
  // Only Invalid errors gain the row's id, and only when the id column holds an integer to print;
  // others pass unchanged. A slot of -1 in row 7 reads: memory table 'memory_regions' row 7:
  // rsk_slot out of range.
  if (bad != nullptr && columns[0].is(sql::TypeTag::Integer)) {
    return std::unexpected(invalid(
        fmt::format("memory table 'memory_regions' row {}: {}", columns[0].as_integer(), bad->message)));
  }
  return row;
}

// The name is compared as given; Memory::region folds it before calling. The selected columns must
// keep the order decode_region_row reads.
Result<std::optional<RegionRow>, MemoryError> load_region_row_by_name(
    sql::session::Connection& connection, std::string_view name) {
  const Value params[] = {Value::text(name)};
  sql::session::QueryResult result = ORV_TRY(connection.query(
      "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM "
      "memory_regions WHERE name = $1",
      params));
  if (result.rows.empty()) return std::optional<RegionRow>();
  return std::optional<RegionRow>(ORV_TRY(decode_region_row(result.rows.front())));
}

// No row, NULL metadata and metadata that isn't text all give an empty optional, so the caller
// can't tell them apart. The text is copied because the query result ends with this function.
Result<std::optional<std::string>, MemoryError> load_region_metadata(
    sql::session::Connection& connection, std::int64_t region_id) {
  const Value params[] = {Value::integer(region_id)};
  sql::session::QueryResult result = ORV_TRY(
      connection.query("SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1", params));
  if (result.rows.empty() || result.rows.front().empty() ||
      !result.rows.front().front().is(TypeTag::Text))
    return std::optional<std::string>();
  return std::optional<std::string>(std::string(result.rows.front().front().as_text()));
}

}  // namespace orvanta::mem
