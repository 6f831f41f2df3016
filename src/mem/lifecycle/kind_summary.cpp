// Memory::summarize: the kind digest of one region, read page by page.
#include "mem/lifecycle/kind_summary.h"

#include <fmt/core.h>

#include <iterator>
#include <limits>
#include <map>

#include "core/database_core.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/plaintext_wipe.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// Rows fetched per query. It is both the LIMIT of the statement and the size below which a page is
// known to be the last.
constexpr std::uint64_t kSummaryScanPage = 4096;

// Running totals of one kind. A fresh entry has count 0 and placeholder times until its first row
// is added, and the means are taken only in take_page.
struct KindStats {
  std::uint64_t count = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  double score_sum = 0;
  double confidence_sum = 0;
};

// The limit + 1 smallest eligible kinds seen so far, each with complete
// statistics: once the map is full its largest kind only decreases, so a
// kind evicted (or ignored) never needs to come back.
class KindCollector {
 public:
  // The one extra kind is never listed; its presence tells take_page that more kinds follow.
  explicit KindCollector(std::uint64_t limit) : capacity_(limit + 1) {}
  KindCollector(const KindCollector&) = delete;
  KindCollector& operator=(const KindCollector&) = delete;
  ~KindCollector() {
    // Covers the scan's error returns: names that take_page has not moved out are wiped here.
    for (auto& entry : kinds_) wipe_key(entry.first);
  }

  // The statistics to update for `kind`, or null when the kind is beyond
  // the page.
  KindStats* slot_for(std::string_view kind) {
    auto found = kinds_.find(kind);
    if (found != kinds_.end()) return &found->second;
    if (kinds_.size() >= capacity_) {
      auto largest = std::prev(kinds_.end());
      // With limit 2 the map holds three kinds. Given a, c and d, kind e is refused, while b
      // evicts d and leaves a, b and c; a later row of d is then refused because c sorts before
      // it.
      if (std::string_view(largest->first) < kind) return nullptr;
      auto evicted = kinds_.extract(largest);
      wipe_string(evicted.key());
    }
    // The pointer is good only until the next slot_for call, which may evict this entry.
    return &kinds_.emplace(std::string(kind), KindStats{}).first->second;
  }

  // The page of at most `limit` kinds, the map emptied.
  KindSummaryPage take_page(std::uint64_t limit, std::uint64_t total) {
    KindSummaryPage page;
    page.total = total;
    // With limit 2 and kinds a, b and c, c is dropped and b becomes the continuation, so the next
    // call, which skips kinds up to and including b, starts at c. This needs a limit of at least
    // 1, or no kind would be left to name.
    if (kinds_.size() > limit) {
      auto dropped = kinds_.extract(std::prev(kinds_.end()));
      wipe_string(dropped.key());
      page.next_after_kind = std::prev(kinds_.end())->first;
    }
    page.kinds.reserve(kinds_.size());
    while (!kinds_.empty()) {
      auto node = kinds_.extract(kinds_.begin());
      const KindStats& stats = node.mapped();
      // Not zero: the scan either counts a row right after slot_for creates the entry or fails
      // before a page is taken.
      const double count = static_cast<double>(stats.count);
      page.kinds.push_back(KindSummary{std::move(node.key()), stats.count, stats.earliest,
                                       stats.latest, static_cast<float>(stats.score_sum / count),
                                       static_cast<float>(stats.confidence_sum / count)});
    }
    return page;
  }

 private:
  static void wipe_key(const std::string& key) { wipe_string(const_cast<std::string&>(key)); }

  // The transparent comparator lets slot_for search with a string_view, making no temporary copy
  // of the name. Its order must agree with the after_kind comparison in scan_kinds, or
  // continuation would skip or repeat kinds.
  std::map<std::string, KindStats, std::less<>> kinds_;
  std::size_t capacity_;
};

Result<KindSummaryPage, MemoryError> scan_kinds(Connection& connection, DatabaseCore& core,
                                                const RegionAttachment& attachment,
                                                const SummaryQuery& query, std::int64_t now,
                                                const CancelTokenRef& cancel) {
  const bool sealed = attachment.encrypted();
  // Pages by id instead of by offset: each query resumes after the last id seen, which relies on
  // the ORDER BY id.
  const std::string sql = fmt::format(
      "SELECT {} FROM {} WHERE region_id = $1 AND created_at > $2 AND (expires_at IS NULL OR "
      "expires_at > $3) AND id > $4 ORDER BY id LIMIT {}",
      sealed ? "id, kind, created_at, score, confidence, key_slot, key_gen"
             : "id, kind, created_at, score, confidence",
      attachment.atom_table, kSummaryScanPage);
  Value params[] = {Value::integer(attachment.region_id), Value::timestamp(query.since_micros),
                    Value::timestamp(now),
                    Value::integer(std::numeric_limits<std::int64_t>::min())};
  KindCollector collector(query.limit);
  std::uint64_t total = 0;
  for (;;) {
    ORV_CHECK(check_cancel(cancel));
    const sql::session::QueryResult page = ORV_TRY(query_rows(connection, sql, params));
    if (page.rows.empty()) break;
    // Advanced before any row is filtered, so a page whose rows are all skipped still moves the
    // scan forward.
    params[3] = Value::integer(ORV_TRY(expect_integer(page.rows.back()[0])));
    std::vector<std::uint8_t> live;
    // 5 and 6 are the positions of key_slot and key_gen in the sealed column list above; the two
    // must change together. The result is indexed in step with the page's rows.
    if (sealed) live = ORV_TRY(load_atom_keys_for_rows(core, page.rows, 5, 6));
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
      ORV_CHECK(check_cancel(cancel));
      if (sealed && live.at(i) == 0) continue;  // its key was erased: no longer an atom
      const sql::Row& row = page.rows[i];
      if (total == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(invalid("summary count overflow"));
      // Counted before the after_kind filter and the collector, so the total covers kinds outside
      // this page and does not shrink as a caller pages through the kinds.
      ++total;
      const std::string_view kind = ORV_TRY(expect_text(row[1]));
      if (query.after_kind && kind <= std::string_view(*query.after_kind)) continue;
      // Only the rows of a listed (or still eligible) kind are decoded further.
      KindStats* stats = collector.slot_for(kind);
      if (stats == nullptr) continue;
      const std::int64_t created_at = ORV_TRY(decode_stored_timestamp(row[2]));
      const float score = ORV_TRY(decode_stored_f32(row[3]));
      const float confidence = ORV_TRY(decode_stored_f32(row[4]));
      // The first row seeds both bounds; starting from the default 0 would hold earliest at 0 for
      // any later timestamp.
      if (stats->count == 0) stats->earliest = stats->latest = created_at;
      ++stats->count;
      stats->earliest = std::min(stats->earliest, created_at);
      stats->latest = std::max(stats->latest, created_at);
      stats->score_sum += static_cast<double>(score);
      stats->confidence_sum += static_cast<double>(confidence);
    }
    // A short page ends the scan without another query: 5000 matching rows take two, of 4096 and
    // 904. Exactly 4096 rows take a second, empty one, which ends the loop at its top.
    if (page.rows.size() < kSummaryScanPage) break;
  }
  return collector.take_page(query.limit, total);
}

// Charges the listed kind names, then the continuation; at a refusal every
// name of the page is wiped.
Result<void, MemoryError> charge_page(KindSummaryPage& page) {
  // Starts as success, so a page with no kinds and no continuation passes without a charge.
  Result<void, MemoryError> charged;
  for (const KindSummary& summary : page.kinds) {
    charged = read_limits::charge_bytes(BudgetStack::Results, summary.kind.size());
    if (!charged) break;
  }
  if (charged && page.next_after_kind)
    charged = read_limits::charge_bytes(BudgetStack::Results, page.next_after_kind->size());
  if (charged) return {};
  // Wipes the names already charged as well, since the caller gets only the error and none of the
  // page.
  for (KindSummary& summary : page.kinds) wipe_string(summary.kind);
  if (page.next_after_kind) wipe_string(*page.next_after_kind);
  return charged;
}

}  // namespace

Result<KindSummaryPage, MemoryError> Memory::summarize(std::string_view region,
                                                       const SummaryQuery& query) {
  // Checked before any region lookup. The lower bound also protects take_page, which must have a
  // kind left after dropping the extra one.
  if (query.limit < 1 || query.limit > kSummaryMaxLimit)
    return std::unexpected(invalid(fmt::format("summary limit must be in 1..={}, got {}",
                                               kSummaryMaxLimit, query.limit)));
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  // Read once, so every page of the scan applies the same expiry cutoff.
  const std::int64_t now = now_micros();
  std::optional<KindSummaryPage> page;
  Result<void, MemoryError> done = with_revalidated_region(
      *this, name, attachment,
      [&](Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        page.emplace(ORV_TRY(scan_kinds(connection, *core_, attachment, query, now, cancel)));
        return {};
      });
  if (!done) return std::unexpected(settle_cancelled(std::move(done).error(), cancel));
  ORV_CHECK(check_cancel(cancel));
  // Charged only after the scan has succeeded, so kinds evicted along the way cost nothing in the
  // result budget.
  ORV_CHECK(charge_page(*page));
  return std::move(*page);
}

}  // namespace orvanta::mem
