/*
 * Writes a similarity policy together with everything that depends on it, and computes the score
 * such a write stores. upsert_similarity_policy weaves the links, then stores the policy row and
 * the source's score, all inside one transaction on the caller's connection. The kind filter goes
 * into the row as JSON text, which the re-weave later parses back. atom_importance touches no
 * database and can be called before the write to supply the score.
 */
#include "mem/edges/similarity_policy.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mem/regions/attachment_registry.h"
#include "mem/transaction_steps.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;

// "[\"a\",\"b\"]": the kind filter as compact JSON array text.
Result<std::string, MemoryError> kinds_json(std::span<const std::string> kinds) {
  // Order and duplicates are kept as given; decode_kinds sorts and removes repeats on reading. An
  // empty filter becomes an empty array, not NULL.
  sql::JsonValue::Array items;
  items.reserve(kinds.size());
  for (const std::string& kind : kinds) items.push_back(sql::JsonValue::string(kind));
  std::string text;
  if (auto written = sql::write_json_text(sql::JsonValue::array(std::move(items)), text); !written)
    return std::unexpected(invalid(
        fmt::format("similarity kind filter is not serializable: {}", written.error().message())));
  return text;
}

}  // namespace

Result<WeaveCounts, MemoryError> upsert_similarity_policy(Memory& memory,
                                                          sql::session::Connection& connection,
                                                          const std::string& region,
                                                          const RegionAttachment& attachment,
                                                          const SimilarityPolicy& policy,
                                                          const CancelTokenRef& cancel,
                                                          const UnderWriter& under_writer) {
  // Lives outside the transaction body so that it can be returned, which happens only after the
  // transaction has succeeded.
  WeaveCounts counts;
  ORV_CHECK(run_transaction(connection, [&]() -> Result<void, MemoryError> {
    if (under_writer) ORV_CHECK(under_writer());
    counts = ORV_TRY(weave_similarity_links(memory, connection, region, attachment, policy.source,
                                            policy.neighbors, cancel, false));
    std::string kinds = ORV_TRY(kinds_json(policy.kinds));
    // Checked before the cast below, which would turn a count above 9223372036854775807 into a
    // negative one that decode_similarity_policy rejects. Returning the error here also undoes the
    // links just woven.
    if (policy.neighbor_count >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid("similarity neighbor count is out of range"));
    const Value region_id = Value::integer(attachment.region_id);
    const Value source = Value::integer(policy.source);
    // The order matches $1 to $5, and the update branch reuses the same numbers, so a reordering
    // must change both halves of the statement.
    const Value row[] = {region_id, source,
                         Value::integer(static_cast<std::int64_t>(policy.neighbor_count)),
                         Value::real(policy.max_distance), Value::text(std::move(kinds))};
    ORV_CHECK(run_params(connection,
                         "INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, "
                         "max_distance, kinds) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (src_id) "
                         "DO UPDATE SET region_id = $1, neighbors = $3, max_distance = $4, "
                         "kinds = $5",
                         row));
    // Matches id and region together, so a row of another region in the same table keeps its
    // score.
    const Value score[] = {Value::real(policy.score), source, region_id};
    ORV_CHECK(run_params(
        connection,
        fmt::format("UPDATE {} SET score = $1 WHERE id = $2 AND region_id = $3",
                    attachment.atom_table),
        score));
    return check_cancel(cancel);
  }));
  return counts;
}

// For an atom 30 days old with no accesses, the exponent is 30 × -0.6931472 / 30, so recency is
// about 0.5 and the result (ln 1 + 1) × 0.5 = 0.5. The added 1 keeps an atom that was never
// accessed above zero.
float atom_importance(std::int64_t age_micros, std::uint64_t access_count) {
  // A creation time ahead of the clock gives a negative age; it counts as 0, so recency never
  // exceeds 1.
  const float age = static_cast<float>(std::max<std::int64_t>(age_micros, 0));
  // Evaluated in this order so that the stored value is reproducible.
  const float recency = std::exp(age / 1'000'000.0f / 86'400.0f * -0.6931472f / 30.0f);
  return (std::log(1.0f + static_cast<float>(access_count)) + 1.0f) * recency;
}

}  // namespace orvanta::mem
