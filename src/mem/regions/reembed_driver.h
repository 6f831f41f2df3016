// The vectors phase of a re-embedding: batch after batch of the region's
// atoms, from the old atom table in id order after the mark's cursor, gets
// its new vectors from the embedder and is written (in place, or moved to
// the new table) in one transaction that also advances the mark's cursor.
//
// Layer: mem. Runs under the key-lifecycle lock the context holds, which is
// given back while the embedder runs and taken again before anything the
// batch depends on is read again; everything written is checked against the
// region row, the region key and the mark as they were before the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/embedding_metric.h"
#include "mem/lifecycle_guard.h"
#include "mem/memory_error.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/region_keys.h"
#include "mem/regions/region_rows.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class Embedder;
class Memory;

// What reembed_region lends the driver.
struct ReembedContext {
  std::int64_t cursor = 0;  // atoms up to this id carry their new vector
  ReembedMark mark;         // the mark as last recorded
  CancelTokenRef cancel;
  Memory& memory;
  sql::session::Connection& connection;
  std::string old_table;
  RegionRow row;                   // as read before the first batch
  std::optional<RegionKeys> keys;  // encrypted regions
  // Held on entry; given back around each embedder call; released by the
  // driver when it fails, still held when it succeeds.
  std::optional<LifecycleGuard>& guard;
  std::shared_ptr<Embedder> embedder;
  std::string name;  // ASCII lower case
  std::uint16_t dim = 0;
  std::string model_id;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
  std::uint64_t atoms_migrated = 0;  // raised as batches commit
  bool table_changes = false;
  std::string new_table;
};

// Converts every atom after the context's cursor; at the end retires an
// encrypted region's persisted sealed segment, whose vectors are the old
// model's. Cancellation is checked before every read and write step; a
// batch is either committed whole, with its cursor, or not at all.
Result<void, MemoryError> reembed_region_driver(ReembedContext& context);

}  // namespace orvanta::mem
