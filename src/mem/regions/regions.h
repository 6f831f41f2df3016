// Region names, model ids and the helpers of region creation: the id
// counters of memory_meta, the plaintext region row, and the comparison of a
// stored region with a request.
//
// Layer: mem. The create sequence itself is Memory::create_region_with
// (engine.h); the encrypted row and its key slot are region_keys.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mem/embedding_metric.h"
#include "mem/memory_error.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

struct RegionRow;

// The largest embedding dimension a region accepts.
inline constexpr std::uint64_t kMaxEmbeddingDim = 65535;

// The name with exactly the bytes 'A'..'Z' lower-cased: the stored name,
// the registry key and the reported name. Nothing else is normalised.
std::string fold_region_name(std::string_view name);

// "embedding dimension must be ..." unless 1 <= dim <= 65535.
Result<std::uint16_t, MemoryError> validate_embedding_dim(std::uint64_t dim);

// The model id trimmed of Unicode white space at both ends; refuses an
// empty id and the placeholders "unknown" and "default" (any ASCII case).
Result<std::string, MemoryError> validate_model_id(std::string_view model_id);

// Takes `count` consecutive ids from the memory_meta counter `key` inside
// the caller's open transaction and returns the first. With `into_table`
// (the table whose id column they are for), an id already there is refused
// naming the counter's row and the table, before anything is written: a
// counter written back through SQL would otherwise fail every later insert
// as a duplicate key (or, for a sealed atom, first bind its key slot).
Result<std::int64_t, MemoryError> next_meta_id(sql::session::Connection& connection,
                                               std::string_view key, std::int64_t count,
                                               std::string_view into_table = {});

// The shape a region is created or attached with.
struct RegionRequest {
  std::uint16_t dim = 0;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
  std::string model_id;  // validated
  bool encrypted = false;
};

// Inserts a plaintext region row with a new id and creates its atom table,
// all in one transaction of its own; returns the id.
Result<std::int64_t, MemoryError> insert_region_row(sql::session::Connection& connection,
                                                    const std::string& name,
                                                    const RegionRequest& request);

// The first difference between the stored row and the request, in the order
// dimension, metric, model id, mode.
Result<void, MemoryError> check_region_mode(const RegionRow& row, const std::string& name,
                                            const RegionRequest& request);

// The mismatch errors shared by the stored-row and the registry comparisons.
MemoryError dimension_mismatch(const std::string& name, std::uint16_t have,
                               std::uint64_t requested);
MemoryError metric_mismatch(const std::string& name, EmbeddingMetric have,
                            EmbeddingMetric requested);
MemoryError model_mismatch(const std::string& name, const std::string& have,
                           const std::string& requested);

}  // namespace orvanta::mem
