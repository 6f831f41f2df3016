// The re-embed mark: five members of a region's metadata JSON object that
// record a re-embedding under way (target model, dimension and metric, the
// id through which atoms carry their new vector, and the phase), so that an
// interrupted run can be resumed and other operations can refuse a
// half-converted region.
//
// Stored members (every other member of the object is preserved):
//   "reembed_to_model"      string  target model id, not empty
//   "reembed_to_dim"        number  1..65535, plain decimal
//   "reembed_to_metric"     string  "cosine", "l2" or "inner"
//   "reembed_done_through"  number  signed 64-bit, plain decimal ("-" when negative)
//   "reembed_phase"         string  "vectors" or "repair"
// The object is written as compact JSON with its keys in ascending byte
// order and passed to SQL as TEXT for the JSONB column.
//
// Layer: mem. Every operation runs on the caller's connection, inside its
// transaction when one is open; none opens a connection of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mem/embedding_metric.h"
#include "mem/memory_error.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

enum class ReembedPhase : std::uint8_t { Vectors = 0, Repair = 1 };

struct ReembedMark {
  std::string to_model;
  std::uint16_t to_dim = 0;
  std::string to_metric;  // as stored, after checking it names a metric
  std::int64_t done_through = 0;
  ReembedPhase phase = ReembedPhase::Vectors;

  friend bool operator==(const ReembedMark&, const ReembedMark&) = default;

  // The mark held by metadata text (none for NULL, an object without any
  // of the five keys, or an empty object); "memory region {} has an
  // incomplete or invalid re-embed mark ({})" naming the first bad key, or
  // the metadata's own parse errors.
  static Result<std::optional<ReembedMark>, MemoryError> from_metadata(
      std::optional<std::string_view> metadata, std::int64_t region_id);
  // The metadata text with the five members set to `mark`.
  static Result<std::string, MemoryError> to_metadata(std::optional<std::string_view> metadata,
                                                      const ReembedMark& mark);

  // Merges the mark into the stored metadata; honours the cancel token.
  static Result<void, MemoryError> record(sql::session::Connection& connection,
                                          std::int64_t region_id, const ReembedMark& mark);
  // Writes `metadata` back unchanged (NULL for none), even when cancelled.
  static Result<void, MemoryError> store(sql::session::Connection& connection,
                                         std::int64_t region_id,
                                         std::optional<std::string_view> metadata);
  // Writes `metadata` only while the stored mark still equals `expected`
  // (otherwise changes nothing and succeeds), even when cancelled.
  static Result<void, MemoryError> compare_and_set(sql::session::Connection& connection,
                                                   std::int64_t region_id,
                                                   const ReembedMark& expected,
                                                   std::optional<std::string_view> metadata);
  // Deletes the five members; the column becomes NULL when nothing else is
  // left. Honours the cancel token.
  static Result<void, MemoryError> remove(sql::session::Connection& connection,
                                          std::int64_t region_id);
};

// "vectors" or "repair".
std::string_view phase_name(ReembedPhase phase) noexcept;

// "region '{}' stopped during re-embedding to '{}'; resume reembed_region
// before using it": how every operation refuses a region carrying a mark it
// cannot work under.
MemoryError stopped_during_reembed(std::string_view region, const ReembedMark& mark);

// The region's mark, read from its stored metadata.
Result<std::optional<ReembedMark>, MemoryError> load_reembed_mark(
    sql::session::Connection& connection, std::int64_t region_id);

// A mark in phase repair must name exactly the stored provenance; "memory
// region {} has a repair mark that disagrees with its stored provenance".
// A mark in phase vectors always passes.
Result<void, MemoryError> check_repair_mark(const ReembedMark& mark, std::string_view stored_model,
                                            std::uint16_t stored_dim, EmbeddingMetric stored_metric,
                                            std::int64_t region_id);

}  // namespace orvanta::mem
