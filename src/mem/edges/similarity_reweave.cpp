/*
 * Rebuilds the policy-made links of one region from fresh nearest-neighbour searches.
 * reweave_similarity_web pages through the region's policies, and each one goes through
 * reweave_policy, which picks a path by whether the source atom is still live. A live source is
 * searched around its own vector and its links are replaced; a gone or expired one loses its
 * policy, ledger rows and links. Each source gets its own write transaction, so a failure or
 * cancellation midway keeps the sources already finished. The caller's LifecycleGuard is passed
 * down through all of these steps, and ReweaveCounts grows only after a source's transaction
 * succeeds.
 */
#include "mem/edges/similarity_reweave.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/internal_error.h"
#include "common/secret_buffer.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/edges/neighbour_queries.h"
#include "mem/edges/similarity_web.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/fusion.h"
#include "mem/recall/recall_records.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/sealed/sealed_window.h"
#include "mem/transaction_steps.h"
#include "sql/json/json_text.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;
using sql::session::Connection;

// Policies read per page.
constexpr std::size_t kReweavePage = 256;

// Gives parse and shape failures of the stored filter one common prefix.
MemoryError invalid_kinds(std::string_view why) {
  return invalid(fmt::format("stored similarity kind filter is invalid: {}", why));
}

// A JSON array of strings, whitespace around it allowed; sorted, each once.
Result<std::vector<std::string>, MemoryError> decode_kinds(std::string_view text) {
  sql::CancelPoll no_poll;
  Result<sql::JsonValue, sql::SqlError> parsed = sql::json_parse_text(text, no_poll);
  if (!parsed) return std::unexpected(invalid_kinds(json_parse_message(parsed.error())));
  // Valid JSON of another shape, such as null or a single string, is an error and does not count
  // as an empty filter.
  if (parsed->kind() != sql::JsonValue::Kind::Array)
    return std::unexpected(invalid_kinds("expected an array of strings"));
  std::vector<std::string> kinds;
  for (const sql::JsonValue& item : parsed->as_array()) {
    if (item.kind() != sql::JsonValue::Kind::String)
      return std::unexpected(invalid_kinds("expected an array of strings"));
    kinds.push_back(item.as_string());
  }
  // std::unique drops only adjacent repeats, so the sort has to come first: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

// The next page of the region's policy sources after `after`.
Result<std::vector<std::int64_t>, MemoryError> policy_page(Memory& memory, std::int64_t region_id,
                                                           std::int64_t after,
                                                           const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  // Declared outside the block so that the rows outlive the connection, which is closed before
  // they are decoded.
  sql::session::QueryResult rows;
  {
    Connection connection = ORV_TRY(open_connection(memory.core_ref()));
    const Value params[] = {Value::integer(region_id), Value::integer(after)};
    rows = ORV_TRY(query_rows(
        connection,
        fmt::format("SELECT src_id FROM memory_similarity_policies WHERE region_id = $1 AND "
                    "src_id > $2 ORDER BY src_id LIMIT {}",
                    kReweavePage),
        params));
  }
  std::vector<std::int64_t> sources;
  sources.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(cancel));
    if (row.empty()) unreachable("the policy page selects one column");
    sources.push_back(ORV_TRY(expect_integer(row[0])));
  }
  return sources;
}

// The full rows of one page, all decoded before any source is handled.
Result<std::vector<StoredSimilarityPolicy>, MemoryError> load_policies(
    Memory& memory, std::int64_t region_id, std::span<const std::int64_t> sources,
    const CancelTokenRef& cancel) {
  // Runs on a second connection after policy_page, so a policy deleted in between is simply absent
  // from the result. The sources must not be empty, which the caller ensures by stopping at an
  // empty page.
  ORV_CHECK(check_cancel(cancel));
  sql::session::QueryResult rows;
  {
    Connection connection = ORV_TRY(open_connection(memory.core_ref()));
    const Value region = Value::integer(region_id);
    // The kinds column is cast to text because decode_similarity_policy expects a text value it
    // can parse as JSON.
    rows = ORV_TRY(query_rows(
        connection,
        fmt::format("SELECT src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM "
                    "memory_similarity_policies WHERE region_id = $1 AND src_id IN ({}) ORDER "
                    "BY src_id",
                    join_ids(sources)),
        {&region, 1}));
  }
  std::vector<StoredSimilarityPolicy> policies;
  policies.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(cancel));
    // One undecodable row fails the whole page before any of its sources is changed; pages handled
    // earlier stay as written.
    policies.push_back(ORV_TRY(decode_similarity_policy(row)));
  }
  return policies;
}

// A nearest-neighbour search around the source's vector with the policy's
// kinds, ranked by distance alone.
Result<std::vector<UnsealedAtom>, MemoryError> nearest_atoms(Memory& memory, Connection& connection,
                                                             const RegionAttachment& attachment,
                                                             const StoredSimilarityPolicy& policy,
                                                             std::span<const float> vector,
                                                             LifecycleGuard& guard,
                                                             const CancelTokenRef& cancel) {
  // One more than the policy keeps, because the search can return the source itself for its own
  // vector: a policy of 5 neighbors asks for 6. The cast and the addition cannot wrap, as
  // decode_similarity_policy refuses negative counts and the largest signed value plus one still
  // fits.
  const std::uint64_t wanted = static_cast<std::uint64_t>(policy.neighbors) + 1;
  RecallQuery query = RecallQuery{}.set_kinds(policy.kinds);
  // The query owns a copy of the vector, separate from the caller's span, and that copy is what
  // gets wiped after the search.
  query.embedding = std::vector<float>(vector.begin(), vector.end());
  query.k = wanted;
  // An encrypted region is searched through the sealed window, which also needs the guard; other
  // regions are queried directly. Both branches give the same candidate type, so the scoring below
  // is shared.
  Result<std::vector<RecallCandidate>, MemoryError> candidates =
      attachment.encrypted()
          ? sealed_candidates(SealedWindowRequest{memory, attachment, query, vector, connection,
                                                  guard, cancel, true},
                              wanted)
          : query_semantic_candidates(attachment, query, vector, connection, cancel);
  // A sealed atom's vector is as secret as its text.
  secure_zero(query.embedding->data(), query.embedding->size() * sizeof(float));
  // Looked at only after the wipe above, so a failed search does not return with the vector copy
  // still in memory.
  if (!candidates) return std::unexpected(std::move(candidates).error());
  // Only the first weight is nonzero, so the other signals that fusion can mix in add nothing to
  // the order.
  std::vector<UnsealedAtom> hits = score_candidates(
      std::move(*candidates), FusionWeights{1.0f, 0.0f, 0.0f, 0.0f}, now_micros(), wanted);
  ORV_CHECK(check_cancel(cancel));
  return hits;
}

// Replaces the policy edges of a live source from a fresh search.
Result<void, MemoryError> reweave_source(Memory& memory, Connection& connection,
                                         const std::string& name,
                                         const RegionAttachment& attachment,
                                         const StoredSimilarityPolicy& policy,
                                         LifecycleGuard& guard, const CancelTokenRef& cancel,
                                         ReweaveCounts& counts) {
  // Outlives the block below, while the loaded vector and the hits are destroyed at its end,
  // before the write transaction starts.
  std::vector<SimilarityNeighbor> neighbors;
  {
    AtomVectorStats stats =
        ORV_TRY(load_atom_vector_and_stats(memory, connection, name, attachment, policy.source));
    ORV_CHECK(check_cancel(cancel));
    std::vector<UnsealedAtom> hits = ORV_TRY(
        nearest_atoms(memory, connection, attachment, policy, stats.embedding, guard, cancel));
    // Receives the source id, the distance limit and the original count without the extra one, so
    // the spare hit requested by the search cannot become an additional link.
    neighbors = neighbors_from_hits(std::move(hits), policy.source, policy.max_distance,
                                    static_cast<std::uint64_t>(policy.neighbors));
  }
  // The search ran on the caller's connection; the write uses its own, so the transaction covers
  // only the weaving and not the slower search.
  Connection writer = ORV_TRY(open_connection(memory.core_ref()));
  WeaveCounts woven;
  Result<void, MemoryError> done = run_transaction(writer, [&]() -> Result<void, MemoryError> {
    woven = ORV_TRY(weave_similarity_links(memory, writer, name, attachment, policy.source,
                                           neighbors, cancel, true));
    return {};
  });
  // The error is returned either way; the call before it gets the chance to schedule a detach when
  // the error shows that the region is missing.
  if (!done) {
    defer_detach_on_missing(memory, name, attachment.region_id, done.error(), guard);
    return done;
  }
  // Added only once the transaction has succeeded, so links that were rolled back are not
  // reported.
  counts.rewoven += woven.added;
  counts.cleared += woven.removed;
  return {};
}

// Deletes the policy of a source that is gone or expired, with the edges
// it made and their ledger rows.
Result<void, MemoryError> clear_gone_source(Memory& memory, const std::string& name,
                                            const RegionAttachment& attachment, std::int64_t source,
                                            LifecycleGuard& guard, const CancelTokenRef& cancel,
                                            ReweaveCounts& counts) {
  Connection connection = ORV_TRY(open_connection(memory.core_ref()));
  // Set inside the transaction but added to the counts only after it succeeds.
  std::uint64_t made = 0;
  Result<void, MemoryError> done = run_transaction(connection, [&]() -> Result<void, MemoryError> {
    ORV_CHECK(check_cancel(cancel));
    // reweave_policy checked the region on another connection that is closed by now, so the check
    // is repeated inside the transaction that deletes.
    ORV_CHECK(memory.revalidate_region(connection, attachment, name, true));
    const Value id = Value::integer(source);
    // Has to run before the deletes, which remove the rows it counts. The number is that of ledger
    // rows, so a link whose edge was already removed some other way is still included.
    sql::session::QueryResult counted = ORV_TRY(query_rows(
        connection, "SELECT COUNT(*) FROM memory_similarity_edges WHERE src_id = $1", {&id, 1}));
    if (!counted.rows.empty() && !counted.rows.front().empty())
      made = static_cast<std::uint64_t>(
          std::max<std::int64_t>(ORV_TRY(expect_integer(counted.rows.front().front())), 0));
    // The edges go first because the subquery finds them through the ledger. With the ledger rows
    // deleted before this, it would match nothing and the edges would stay behind with no record
    // of who made them.
    ORV_CHECK(run_params(connection,
                         "DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND "
                         "dst_id IN (SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1)",
                         {&id, 1}));
    ORV_CHECK(
        run_params(connection, "DELETE FROM memory_similarity_edges WHERE src_id = $1", {&id, 1}));
    ORV_CHECK(run_params(connection, "DELETE FROM memory_similarity_policies WHERE src_id = $1",
                         {&id, 1}));
    // A cancellation seen here fails the body, so the deletes above are undone and not committed.
    return check_cancel(cancel);
  });
  if (!done) {
    defer_detach_on_missing(memory, name, attachment.region_id, done.error(), guard);
    return done;
  }
  counts.cleared += made;
  return {};
}

// Decides between the two paths with one lookup. The re-weave runs inside the block and reuses the
// open connection for its reads; the clearing runs after the block, when that connection is
// closed, and opens its own.
Result<void, MemoryError> reweave_policy(Memory& memory, const std::string& name,
                                         const RegionAttachment& attachment,
                                         const StoredSimilarityPolicy& policy,
                                         LifecycleGuard& guard, const CancelTokenRef& cancel,
                                         ReweaveCounts& counts) {
  ORV_CHECK(check_cancel(cancel));
  bool live = false;
  {
    Connection connection = ORV_TRY(open_connection(memory.core_ref()));
    ORV_CHECK(memory.revalidate_region(connection, attachment, name, true));
    // An atom counts as live when it has no expiry or one strictly later than now, so one expiring
    // at this very microsecond is treated as gone. This is stricter than the check on open, which
    // ignores expiry.
    const Value params[] = {Value::integer(policy.source), Value::integer(attachment.region_id),
                            Value::timestamp(now_micros())};
    sql::session::QueryResult found = ORV_TRY(query_rows(
        connection,
        fmt::format("SELECT 1 FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL "
                    "OR expires_at > $3) LIMIT 1",
                    attachment.atom_table),
        params));
    live = !found.rows.empty();
    if (live)
      return reweave_source(memory, connection, name, attachment, policy, guard, cancel, counts);
  }
  return clear_gone_source(memory, name, attachment, policy.source, guard, cancel, counts);
}

}  // namespace

// Tells two kinds of failure apart: too few columns means the query and this decoder disagree,
// which is a programming error, while a bad value comes from stored data and is returned as an
// error.
Result<StoredSimilarityPolicy, MemoryError> decode_similarity_policy(
    std::span<const sql::Value> row) {
  if (row.size() < 4) unreachable("the policy query selects four columns");
  StoredSimilarityPolicy policy;
  policy.source = ORV_TRY(expect_integer(row[0]));
  policy.neighbors = ORV_TRY(expect_integer(row[1]));
  // Zero is accepted. The search then asks for one hit, and the limit of zero passed to
  // neighbors_from_hits leaves no link to keep.
  if (policy.neighbors < 0)
    return std::unexpected(invalid("stored similarity neighbor count is out of range"));
  policy.max_distance = ORV_TRY(decode_stored_f32(row[2]));
  policy.kinds = ORV_TRY(decode_kinds(ORV_TRY(expect_text(row[3]))));
  return policy;
}

// Holds no transaction across sources. On an error the counts gathered so far are not returned,
// though the finished sources stay changed, and a new call starts again from the first policy.
Result<ReweaveCounts, MemoryError> reweave_similarity_web(Memory& memory, const std::string& name,
                                                          const CancelTokenRef& cancel,
                                                          LifecycleGuard& guard) {
  ORV_CHECK(check_cancel(cancel));
  // Fetched once and used for the whole run, which is why reweave_policy revalidates it against
  // the database for each source.
  const RegionAttachment attachment = ORV_TRY(memory.attachment(name));
  ReweaveCounts counts;
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    const std::vector<std::int64_t> sources =
        ORV_TRY(policy_page(memory, attachment.region_id, cursor, cancel));
    if (sources.empty()) return counts;
    // Taken from the listed ids and not from the loaded policies, so the walk advances even if
    // every policy of the page was deleted in between. If a page ends at id 900, the next asks for
    // ids above 900. Clearing a policy on the way shifts nothing, as no offset is involved.
    cursor = sources.back();
    const std::vector<StoredSimilarityPolicy> policies =
        ORV_TRY(load_policies(memory, attachment.region_id, sources, cancel));
    for (const StoredSimilarityPolicy& policy : policies)
      ORV_CHECK(reweave_policy(memory, name, attachment, policy, guard, cancel, counts));
    ORV_CHECK(check_cancel(cancel));
  }
}

}  // namespace orvanta::mem
