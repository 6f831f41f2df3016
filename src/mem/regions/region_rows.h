// Region rows: the stored identity of a memory region as read back from
// memory_regions, the atom table name of a region shape, and the region
// lookups by name (identity) and by id (metadata text).
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "mem/embedding_metric.h"
#include "mem/memory_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// The five identity columns id, embedding_dim, embedding_metric, model_id,
// encrypted.
struct RegionInfo {
  std::int64_t id = 0;  // never negative
  std::uint16_t embedding_dim = 0;
  EmbeddingMetric embedding_metric = EmbeddingMetric::Cosine;
  std::string model_id;
  bool encrypted = false;
};

// A region's identity with its key binding; the name is the caller's key.
struct RegionRow {
  std::int64_t id = 0;
  std::uint16_t embedding_dim = 0;
  EmbeddingMetric embedding_metric = EmbeddingMetric::Cosine;
  std::string model_id;
  bool encrypted = false;
  std::optional<std::uint32_t> rsk_slot;  // region key store slot (encrypted regions)
  std::optional<std::uint64_t> rsk_gen;   // the slot generation bound to the region

  friend bool operator==(const RegionRow&, const RegionRow&) = default;
};

// "memory_atoms_d{dim}_{metric}", with "_enc" for encrypted regions.
std::string atom_table_name(std::uint16_t dim, EmbeddingMetric metric, bool encrypted);

// A stored embedding_dim: INTEGER in 0..=65535 ("expected integer, got {}",
// "stored embedding_dim out of range").
Result<std::uint16_t, MemoryError> decode_stored_dim(const sql::Value& value);
// rsk_slot: NULL -> none, INTEGER 0..=4294967295 -> the slot ("rsk_slot out
// of range", "expected integer rsk_slot, got {}").
Result<std::optional<std::uint32_t>, MemoryError> decode_rsk_slot(const sql::Value& value);
// rsk_gen: NULL -> none, INTEGER >= 0 -> the generation ("key generation out
// of range", "expected integer key generation, got {}").
Result<std::optional<std::uint64_t>, MemoryError> decode_rsk_gen(const sql::Value& value);

// Five consecutive identity columns, failing at the first bad one.
Result<RegionInfo, MemoryError> decode_region_info(std::span<const sql::Value> columns);
// The seven columns of the region query; "region row has {} columns,
// expected 7" for fewer (more are ignored). A column that does not decode
// names the row: "memory table 'memory_regions' row <id>: <why>".
Result<RegionRow, MemoryError> decode_region_row(std::span<const sql::Value> columns);

// The region row named `name` (already folded to lower case), or none.
Result<std::optional<RegionRow>, MemoryError> load_region_row_by_name(
    sql::session::Connection& connection, std::string_view name);
// The region's metadata as text; none without a row or for NULL.
Result<std::optional<std::string>, MemoryError> load_region_metadata(
    sql::session::Connection& connection, std::int64_t region_id);

}  // namespace orvanta::mem
