// Memory::evict: the selection of each eviction policy and the forget of
// what it selected, under both lifecycle locks for the whole call so that
// nothing selected changes before it is deleted.
#include "mem/lifecycle/eviction.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/database_core.h"
#include "mem/atoms/atom_delete.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/connection_pool.h"
#include "mem/engine.h"
#include "mem/json_checks.h"
#include "mem/lifecycle/forget.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/access_stamps.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/sealed/sealed_body.h"
#include "mem/transaction_steps.h"
#include "sql/json/json_text.h"
#include "sql/session/connection.h"
#include "sql/session/session.h"

namespace orvanta::mem {
namespace {

using sql::Value;
using sql::session::Connection;

// Rows of one sealed-scan statement: bounds the unsealed rows held at once.
constexpr std::size_t kSealedScanPage = 4096;

// Checks the numeric settings of a rule; rules without any pass through. It runs before evict
// looks up the region or takes a lock, so a bad policy fails without touching either.
Result<void, MemoryError> validate_policy(const EvictionPolicy& policy) {
  if (const auto* stale = std::get_if<EvictionPolicy::Stale>(&policy.rule)) {
    if (stale->older_than_micros <= 0)
      return std::unexpected(invalid("stale eviction age must be greater than zero"));
  } else if (const auto* lru = std::get_if<EvictionPolicy::Lru>(&policy.rule)) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected too. Zero is refused and 1 is accepted, which evicts nothing.
    if (!(lru->keep_fraction > 0.0f && lru->keep_fraction <= 1.0f))
      return std::unexpected(invalid("LRU keep fraction must be finite and in (0, 1]"));
  } else if (const auto* low = std::get_if<EvictionPolicy::LowImportance>(&policy.rule)) {
    // The importance threshold has no range, only finiteness: a negative value passes.
    if (!std::isfinite(low->importance_threshold) || !std::isfinite(low->confidence_threshold) ||
        low->confidence_threshold < 0.0f || low->confidence_threshold > 1.0f)
      return std::unexpected(invalid(
          "low-importance eviction thresholds must be finite and confidence must be between 0 "
          "and 1"));
  }
  return {};
}

// What the selection functions share during one evict call. It holds references only, so it must
// not outlive the locals of evict it is built from.
struct Selection {
  Connection& connection;
  const RegionAttachment& attachment;
  const CancelTokenRef& cancel;
  const PendingAccesses::RegionStamps& ledger;  // recall's accesses since open
};

// The first column of every row, as ids.
Result<std::vector<std::int64_t>, MemoryError> select_ids(const Selection& at,
                                                          std::string_view sql,
                                                          std::span<const Value> params) {
  const sql::session::QueryResult rows = ORV_TRY(query_rows(at.connection, sql, params));
  std::vector<std::int64_t> ids;
  ids.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    // Checked per row as well as after the loop, so a cancel that arrives late in a large result
    // still stops the call before anything is deleted.
    ORV_CHECK(check_cancel(at.cancel));
    if (row.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    ids.push_back(ORV_TRY(expect_integer(row[0])));
  }
  ORV_CHECK(check_cancel(at.cancel));
  return ids;
}

// floor(n × (1 − keep)) in single precision: the count the fraction leaves.
std::int64_t lru_evict_count(std::int64_t mutable_atoms, float keep_fraction) {
  // With 10 mutable atoms and a keep fraction of 0.75 the product is 2.5, so 2 atoms are evicted
  // and 8 stay: rounding down favours keeping.
  const float n = static_cast<float>(std::max<std::int64_t>(mutable_atoms, 0));
  const float count = std::floor(n * (1.0f - keep_fraction));
  if (std::isnan(count)) return 0;
  // Converting a float of 2^63 or more to a signed 64-bit integer is undefined, so the count is
  // capped first. The NaN test above protects the same conversion.
  if (count >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(count);
}

// Picks the least recently used mutable atoms. The count is queried first, so that a fraction
// which evicts nothing returns before the rows are fetched; ranking then happens in memory,
// because the rows alone lack the accesses still pending in the ledger.
Result<std::vector<std::int64_t>, MemoryError> select_lru(const Selection& at, float keep) {
  const Value region = Value::integer(at.attachment.region_id);
  const std::string& table = at.attachment.atom_table;
  const sql::session::QueryResult counted = ORV_TRY(query_rows(
      at.connection,
      fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND immutable = 0", table),
      {&region, 1}));
  std::int64_t total = 0;
  if (!counted.rows.empty() && !counted.rows.front().empty())
    total = ORV_TRY(expect_integer(counted.rows.front()[0]));
  const std::int64_t to_evict = lru_evict_count(total, keep);
  if (to_evict <= 0) return std::vector<std::int64_t>{};
  ORV_CHECK(check_cancel(at.cancel));
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      at.connection,
      fmt::format(
          "SELECT id, accessed_at, access_count FROM {} WHERE region_id = $1 AND immutable = 0",
          table),
      {&region, 1}));
  // (accessed time, access count, id): a total order, since ids are unique.
  std::vector<std::tuple<std::int64_t, std::uint32_t, std::int64_t>> keys;
  keys.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(at.cancel));
    if (row.size() < 3) return std::unexpected(invalid("unexpected fetched row shape"));
    const std::int64_t id = ORV_TRY(expect_integer(row[0]));
    std::int64_t accessed = ORV_TRY(decode_stored_timestamp(row[1]));
    const std::int64_t stored_count = ORV_TRY(expect_integer(row[2]));
    std::uint32_t count = static_cast<std::uint32_t>(std::max<std::int64_t>(stored_count, 0));
    // Merges the pending accesses into the stored ones: a row last accessed at 100 with count 2,
    // and a stamp of 150 with count 3, rank as (150, 5). Without this a freshly recalled atom
    // could be evicted as old.
    if (const auto stamp = at.ledger.find(id); stamp != at.ledger.end()) {
      accessed = std::max(accessed, stamp->second.last_access_micros);
      count += stamp->second.count;  // u32 arithmetic, as the ledger counts
    }
    keys.emplace_back(accessed, count, id);
  }
  // Ascending order puts the oldest access first, then the lowest count, then the lowest id, so
  // ties resolve the same way on each run.
  std::sort(keys.begin(), keys.end());
  // The single-precision count can exceed the rows: 16777219 atoms round to 16777220, and a tiny
  // keep fraction leaves that number unreduced. The cap keeps the loop below inside the vector.
  const std::size_t taken = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(to_evict), keys.size()));
  std::vector<std::int64_t> ids;
  ids.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) ids.push_back(std::get<2>(keys[i]));
  return ids;
}

// Sealed payloads cannot be tested in SQL: the mutable atoms are opened
// page by page and tested after decryption. Erased atoms are skipped; a key
// record that cannot be judged (damaged, or a store that is not this
// database's) fails the selection naming the store, as the reads do: the
// atom may match, and nothing is erased yet.
Result<std::vector<std::int64_t>, MemoryError> select_sealed_matches(
    const Selection& at, DatabaseCore& core, const sql::JsonValue& predicate) {
  // Pages by id rather than by offset: each statement resumes after the last id seen, which relies
  // on the ORDER BY. The key reader below takes key_slot and key_gen by position, so the column
  // order matters.
  const std::string sql = fmt::format(
      "SELECT id, sealed, key_slot, key_gen FROM {} WHERE region_id = $1 AND immutable = 0 AND "
      "id > $2 ORDER BY id LIMIT {}",
      at.attachment.atom_table, kSealedScanPage);
  KeyUnwrapper unwrapper(at.attachment.atom_wrap_key->span());
  std::vector<std::int64_t> ids;
  // Starting from the lowest integer rather than zero keeps negative ids in the scan.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    ORV_CHECK(check_cancel(at.cancel));
    const Value params[] = {Value::integer(at.attachment.region_id), Value::integer(after)};
    const sql::session::QueryResult rows = ORV_TRY(query_rows(at.connection, sql, params));
    const std::vector<Result<AtomKeyEntry, MemoryError>> keys =
        ORV_TRY(read_key_entries_per_row(core, rows.rows, 2, 3));
    for (std::size_t i = 0; i < rows.rows.size() && i < keys.size(); ++i) {
      ORV_CHECK(check_cancel(at.cancel));
      const sql::Row& row = rows.rows[i];
      const std::int64_t id = ORV_TRY(expect_integer(row[0]));
      // Advanced before the erased-key test, so a page made up of erased atoms still moves the
      // scan forward instead of being fetched again.
      after = id;
      if (!keys[i]) return std::unexpected(keys[i].error());
      if (keys[i]->live == 0) continue;
      const std::span<const std::uint8_t> sealed = ORV_TRY(expect_blob(row[1]));
      const UnsealedContent content =
          ORV_TRY(unseal_atom_row(unwrapper, keys[i]->wrapped_key, id, sealed));
      // Does for decrypted payloads what the @> operator does for plaintext regions in
      // select_candidates.
      if (json_contains(content.payload, predicate)) ids.push_back(id);
    }
    // A short page is the last one. When the matching rows are an exact multiple of the page size,
    // one more statement runs and returns an empty page, which ends the loop.
    if (rows.rows.size() < kSealedScanPage) break;
  }
  ORV_CHECK(check_cancel(at.cancel));
  return ids;
}

// Maps a policy to the ids it would remove, and deletes nothing itself. Access-based rules consult
// the ledger besides the rows; the predicate rule splits on whether the region is encrypted.
Result<std::vector<std::int64_t>, MemoryError> select_candidates(const Selection& at,
                                                                 DatabaseCore& core,
                                                                 const EvictionPolicy& policy) {
  const std::string& table = at.attachment.atom_table;
  const Value region = Value::integer(at.attachment.region_id);
  if (const auto* match = std::get_if<EvictionPolicy::PredicateMatch>(&policy.rule)) {
    if (at.attachment.encrypted()) return select_sealed_matches(at, core, match->predicate);
    ORV_CHECK(check_jsonb_representable(match->predicate, "predicate"));
    std::string predicate;
    if (auto written = sql::write_json_text(match->predicate, predicate); !written)
      return std::unexpected(
          invalid(fmt::format("predicate not serializable: {}", written.error().message())));
    const Value params[] = {region, Value::text(std::move(predicate))};
    return select_ids(at,
                      fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND "
                                  "payload @> CAST($2 AS JSONB)",
                                  table),
                      params);
  }
  if (const auto* lru = std::get_if<EvictionPolicy::Lru>(&policy.rule))
    return select_lru(at, lru->keep_fraction);
  const std::int64_t now = now_micros();
  if (const auto* stale = std::get_if<EvictionPolicy::Stale>(&policy.rule)) {
    // The comparison is strict: with now at 1000000 and an age of 400000 the cutoff is 600000, and
    // an atom created exactly then is kept.
    const Value params[] = {region, Value::timestamp(now - stale->older_than_micros)};
    std::vector<std::int64_t> ids = ORV_TRY(select_ids(
        at,
        fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND access_count "
                    "= 0 AND created_at < $2",
                    table),
        params));
    // Recall's accesses are not in the rows yet: an atom recalled since open
    // is not stale.
    std::erase_if(ids, [&](std::int64_t id) { return at.ledger.contains(id); });
    return ids;
  }
  if (std::holds_alternative<EvictionPolicy::Expired>(policy.rule)) {
    // Expiry is inclusive, so an atom whose expiry equals now is selected; one with no expiry is
    // never selected by this rule.
    const Value params[] = {region, Value::timestamp(now)};
    return select_ids(at,
                      fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND "
                                  "expires_at IS NOT NULL AND expires_at <= $2",
                                  table),
                      params);
  }
  if (const auto* low = std::get_if<EvictionPolicy::LowImportance>(&policy.rule)) {
    // Both conditions must hold: a low score with a confidence at or above its threshold keeps the
    // atom.
    const Value params[] = {region, Value::real(low->importance_threshold),
                            Value::real(low->confidence_threshold)};
    return select_ids(at,
                      fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND "
                                  "score < $2 AND confidence < $3",
                                  table),
                      params);
  }
  // Reached when none of the rules above matched: the whole region is selected, with no test on
  // the immutable column.
  return select_ids(at, fmt::format("SELECT id FROM {} WHERE region_id = $1", table),
                    {&region, 1});
}

}  // namespace

Result<std::uint64_t, MemoryError> Memory::evict(std::string_view region,
                                                 const EvictionPolicy& policy) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  ORV_CHECK(validate_policy(policy));
  const std::string name = fold_region_name(region);
  // Looked up before the locks are taken, so the region could change in between; revalidate_region
  // repeats the check once they are held.
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  // The guard is taken before the write lock and, since locals are destroyed in reverse, released
  // after it.
  LifecycleGuard guard(core_);
  std::lock_guard<ByteLock> write_lock(core_->memory_write_lock());
  // The work sits in a lambda so that each early error exit lands in one result and passes through
  // the handling below. The leased connection is also given up when the lambda ends, before that
  // handling starts.
  Result<std::uint64_t, MemoryError> evicted = [&]() -> Result<std::uint64_t, MemoryError> {
    PooledConnection leased = ORV_TRY(lease_connection());
    sql::session::Connection& connection = *leased;
    ORV_CHECK(revalidate_region(connection, attachment, name, false));
    // A copy of this region's stamps, so the selection can run outside with_table. A region
    // without an entry yields an empty set, meaning no pending accesses.
    const PendingAccesses::RegionStamps ledger =
        pending_accesses_->with_table([&](PendingAccesses::Table& table) {
          const auto entry = table.find(attachment.region_id);
          return entry == table.end() ? PendingAccesses::RegionStamps{} : entry->second;
        });
    const Selection at{connection, attachment, cancel, ledger};
    std::vector<std::int64_t> ids = ORV_TRY(select_candidates(at, *core_, policy));
    ORV_CHECK(check_cancel(cancel));
    if (ids.empty()) return 0;
    const std::string ids_text = join_ids_spaced(ids);
    const ForgetTarget target{attachment.region_id, attachment.atom_table, ids_text, {true, true}};
    // The two kinds of region differ here: an encrypted one has atom keys to destroy along with
    // its rows, a plaintext one has rows only.
    if (attachment.encrypted())
      ORV_CHECK(erase_then_delete(connection, target, cancel, guard, {}));
    else
      ORV_CHECK(delete_plain_atoms(*this, connection, attachment, target, ids, cancel));
    return ids.size();
  }();
  if (!evicted) {
    // Cancellation is settled first, so the missing-region check and the caller both see the same
    // final error.
    MemoryError error = settle_cancelled(std::move(evicted).error(), cancel);
    defer_detach_on_missing(*this, name, attachment.region_id, error, guard);
    return std::unexpected(std::move(error));
  }
  // A plaintext region's kept window was carried or emptied by the delete.
  if (*evicted > 0 && attachment.encrypted()) {
    // An encrypted region's cached search state is taken out of its cell and destroyed at the end
    // of this block, while the locks are still held. An eviction that removed nothing leaves the
    // cache in place.
    std::unique_ptr<AnnCacheState> dropped = PendingSlot::take(*attachment.ann_cell);
  }
  return evicted;
}

}  // namespace orvanta::mem
