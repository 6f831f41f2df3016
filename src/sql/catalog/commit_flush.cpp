/*
 * Wraps a storage commit in three steps: tables noted by the catalog are marked pending, the
 * transaction commits outside the registry lock, and a second locked step records the outcome.
 * That outcome decides whether cached segments survive: a change beyond deletes and appends erases
 * them, a delete stores its keys, and an append is compared with each segment's covered range.
 * Readers ask the freshness functions at the end, which judge a segment by those same records.
 * Pending and failed marks carry the transaction's own id, while generations, deletes and appends
 * carry the number the commit returned.
 */
#include "sql/catalog/commit_flush.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <string>

#include "core/extension_registry.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/foreign_key_check.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

using Locked = ExtensionRegistry::Locked;

std::string key_of(std::string_view kind, std::string_view table) {
  std::string out(kind);
  out.append(table);
  return out;
}

// The closing colon keeps tables apart: "ann:t:" matches no segment of a table "t2", whose keys
// start with "ann:t2:".
std::string segment_prefix(std::string_view table) {
  std::string out = "ann:";
  out.append(table).push_back(':');
  return out;
}

void mark_ann_pending(Locked& r, std::string_view table, std::uint64_t id) {
  const std::string key = key_of("ann_pending:", table);
  auto next = std::make_shared<AnnPendingWork>();
  if (auto old = r.get<AnnPendingWork>(key)) next->txn_ids = old->txn_ids;
  // A table may be both changed and appended to in one transaction and is then marked twice with
  // the same id; the id is kept once.
  if (std::find(next->txn_ids.begin(), next->txn_ids.end(), id) == next->txn_ids.end()) next->txn_ids.push_back(id);
  r.put(key, std::move(next));
}

void clear_ann_pending(Locked& r, std::string_view table, std::uint64_t id) {
  const std::string key = key_of("ann_pending:", table);
  auto old = r.get<AnnPendingWork>(key);
  if (!old) return;
  auto next = std::make_shared<AnnPendingWork>(*old);
  std::erase(next->txn_ids, id);
  // The key has to go with its last id, because ann_cache_blocked tests whether the entry exists
  // and not whether it lists ids. With ids 4 and 6 pending, clearing 4 leaves the table blocked
  // until 6 is cleared too.
  if (next->txn_ids.empty()) {
    r.erase(key);
  } else {
    r.put(key, std::move(next));
  }
}

// Stores T{value} under key, or keeps the stored one if its field is larger:
// the recorded transaction only moves forward.
template <class T>
void put_at_least(Locked& r, const std::string& key, std::uint64_t value, std::uint64_t T::*field) {
  if (auto old = r.get<T>(key)) value = std::max(value, (*old).*field);
  r.put(key, std::make_shared<T>(T{value}));
}

// The failure mark is stored before the pending mark is cleared, and both under one lock, so the
// table stays blocked throughout.
void record_ann_failed_commit(Locked& r, std::string_view table, std::uint64_t id) {
  r.erase_prefix(segment_prefix(table));
  put_at_least(r, key_of("ann_failed_commit:", table), id, &AnnFailedCommit::txn_id);
  clear_ann_pending(r, table, id);
}

// Lifts the block left by an earlier transaction and tells whether there was one. A mark with id 9
// is removed by transaction 10 but stays for 9 or 8. On true the callers drop the table's segments
// instead of recording a delete or an append.
bool clear_ann_failed_commit(Locked& r, std::string_view table, std::uint64_t id) {
  const std::string key = key_of("ann_failed_commit:", table);
  auto old = r.get<AnnFailedCommit>(key);
  if (!old || old->txn_id >= id) return false;
  r.erase(key);
  return true;
}

void bump_ann_dml_generation(Locked& r, std::string_view table, std::uint64_t committed) {
  r.erase_prefix(segment_prefix(table));
  // No segment made before this commit is used again (none is fresh), so
  // the deletes before it concern none.
  r.erase(key_of("ann_deleted:", table));
  put_at_least(r, key_of("ann_dml_gen:", table), committed, &AnnDmlGeneration::committed);
}

// Adds a commit's deleted keys to the table's record; false when the record
// would pass its cap (the caller then drops the cached segments).
bool record_deleted_keys(Locked& r, std::string_view table, std::uint64_t committed,
                         std::vector<std::int64_t> keys) {
  const std::string key = key_of("ann_deleted:", table);
  auto next = std::make_shared<AnnDeletedRows>();
  if (auto old = r.get<AnnDeletedRows>(key)) *next = *old;
  // Nothing is stored past the cap: a total of 8000 plus 200 new keys exceeds 8192 and leaves the
  // record untouched, while reaching exactly 8192 is accepted.
  if (next->total + keys.size() > AnnDeletedRows::kMaxKeys) return false;
  next->total += keys.size();
  std::sort(keys.begin(), keys.end());
  next->commits.emplace_back(committed, std::move(keys));
  r.put(key, std::move(next));
  return true;
}

// Adds (committed, mark) to the table's history, folding the oldest pairs
// past the cap into the floor; returns the stored history.
std::shared_ptr<AnnAppendHistory> record_append(Locked& r, std::string_view table, std::uint64_t committed,
                                                std::int64_t mark) {
  const std::string key = key_of("ann_append_history:", table);
  auto next = std::make_shared<AnnAppendHistory>();
  if (auto old = r.get<AnnAppendHistory>(key)) *next = *old;
  auto& pairs = next->pairs;
  // The pair goes in by commit id, not at the end, so the front is the oldest even when commits
  // are recorded out of order. The folding below relies on that.
  auto at = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first >= committed; });
  if (at != pairs.end() && at->first == committed) {
    at->second = std::min(at->second, mark);
  } else {
    pairs.insert(at, {committed, mark});
  }
  // The floor stands for the folded commits together: their highest id and lowest key. Folding (7,
  // 300) into a floor of (5, 900) gives (7, 300). It can report a conflict the separate pairs
  // would not, but does not miss one. The has_floor test keeps the initial floor_key of 0 from
  // winning the minimum.
  while (pairs.size() > AnnAppendHistory::kMaxPairs) {
    const auto [id, low] = pairs.front();
    pairs.erase(pairs.begin());
    next->floor_txn = std::max(next->floor_txn, id);
    next->floor_key = next->has_floor ? std::min(next->floor_key, low) : low;
    next->has_floor = true;
  }
  r.put(key, next);
  return next;
}

// An append conflicts when it came after the segment was built and reached into its covered keys.
// For a segment of generation 10 covering keys up to 500, a commit 12 whose lowest key is 501 is
// harmless, and one whose lowest key is 400 conflicts. With a negative bound, any later append
// conflicts.
bool segment_conflicts(const AnnAppendHistory& h, const AnnSegmentCacheEntry& s) {
  if (s.generation < h.floor_txn && (!h.has_floor || s.covered_bound < 0 || h.floor_key <= s.covered_bound)) {
    return true;
  }
  return std::any_of(h.pairs.begin(), h.pairs.end(), [&](const auto& p) {
    return p.first > s.generation && (s.covered_bound < 0 || p.second <= s.covered_bound);
  });
}

// On unwinding out of the commit, marks every listed table's commit as failed.
class FailedCommitGuard {
 public:
  // Holds references, so the registry and the tracking must outlive the guard; the caller declares
  // both before it.
  FailedCommitGuard(ExtensionRegistry& r, const ChangeTracking& t, std::uint64_t id) : r_(r), t_(t), id_(id) {}
  ~FailedCommitGuard() {
    if (armed_) record_failure(r_, t_, id_);
  }
  FailedCommitGuard(const FailedCommitGuard&) = delete;
  FailedCommitGuard& operator=(const FailedCommitGuard&) = delete;
  void disarm() noexcept { armed_ = false; }

  static void record_failure(ExtensionRegistry& r, const ChangeTracking& t, std::uint64_t id) {
    r.with_lock([&](Locked& view) {
      for (const std::string& table : t.changed_tables) record_ann_failed_commit(view, table, id);
      for (const auto& [table, mark] : t.insert_cache) record_ann_failed_commit(view, table, id);
    });
  }

 private:
  ExtensionRegistry& r_;
  const ChangeTracking& t_;
  std::uint64_t id_;
  bool armed_ = true;
};

}  // namespace

Result<std::uint64_t, SqlError> flush_catalog_changes(std::unique_ptr<WriteTxn> txn, Catalog& catalog) {
  const bool nothing = !catalog.has_change_tracking();
  const std::shared_ptr<ExtensionRegistry> registry = catalog.extensions();
  if (nothing || registry == nullptr) {
    // The tracking is taken even with no registry to record into, so these tables do not carry
    // over into the next commit.
    if (!nothing) catalog.take_change_tracking();
    auto committed = WriteTxn::commit(std::move(txn));
    if (!committed) return std::unexpected(SqlError(std::move(committed).error()));
    return *committed;
  }
  const ChangeTracking tracked = catalog.take_change_tracking();
  // The id is read here because the commit takes ownership of the transaction.
  const std::uint64_t id = txn->txn_id();
  registry->with_lock([&](Locked& r) {
    for (const std::string& table : tracked.changed_tables) mark_ann_pending(r, table, id);
    for (const auto& [table, mark] : tracked.insert_cache) mark_ann_pending(r, table, id);
  });

  FailedCommitGuard guard(*registry, tracked, id);
  auto committed = WriteTxn::commit(std::move(txn));
  // From here the result is known. A returned error is recorded explicitly below, which leaves the
  // guard to cover exceptions alone.
  guard.disarm();
  if (!committed) {
    FailedCommitGuard::record_failure(*registry, tracked, id);
    return std::unexpected(SqlError(std::move(committed).error()));
  }
  const std::uint64_t c = *committed;
  registry->with_lock([&](Locked& r) {
    for (const std::string& table : tracked.changed_tables) {
      // A commit that only deleted rows leaves every kept row of a cached
      // index as it was: the index goes on serving, its readers checking
      // that each of its rows is still there.
      // A table noted as changed with no key recorded lost rows no road
      // named (or none at all): it is taken as rewritten.
      const auto deleted = tracked.deleted_keys.find(table);
      // The order of the tests matters: the failure mark is cleared first whatever the rest say,
      // and the deleted keys are recorded only if no earlier test already calls for a bump.
      if (clear_ann_failed_commit(r, table, id) || tracked.rewritten_tables.contains(table) ||
          deleted == tracked.deleted_keys.end() || !record_deleted_keys(r, table, c, deleted->second)) {
        bump_ann_dml_generation(r, table, c);
      }
      clear_ann_pending(r, table, id);
    }
    for (const auto& [table, raw_mark] : tracked.insert_cache) {
      if (clear_ann_failed_commit(r, table, id)) {
        bump_ann_dml_generation(r, table, c);
      } else {
        // The mark's bits are read as a signed key, so the minimum and the bound comparisons order
        // negative row keys below positive ones.
        const auto history = record_append(r, table, c, std::bit_cast<std::int64_t>(raw_mark));
        bool conflict = false;
        r.for_each_with_prefix<AnnSegmentCacheEntry>(segment_prefix(table), [&](std::string_view, const auto& s) {
          conflict = conflict || segment_conflicts(*history, s);
        });
        // Done after the walk, since the bump erases the very entries being walked.
        if (conflict) bump_ann_dml_generation(r, table, c);
      }
      clear_ann_pending(r, table, id);
    }
  });
  return c;
}

// The checks need the transaction still open, and they run before any table is marked pending, so
// a violation leaves no mark to clear.
Result<std::uint64_t, SqlError> commit_sql_transaction(std::unique_ptr<WriteTxn> txn, Catalog& catalog) {
  ORV_CHECK(check_deferred_foreign_keys(*txn, catalog));
  return flush_catalog_changes(std::move(txn), catalog);
}

bool ann_cache_blocked(const Locked& r, std::string_view table) {
  return r.get<AnnPendingWork>(key_of("ann_pending:", table)) != nullptr ||
         r.get<AnnFailedCommit>(key_of("ann_failed_commit:", table)) != nullptr;
}

bool ann_cache_entry_is_fresh(const Locked& r, std::string_view table, std::int64_t covered_bound,
                              std::uint64_t generation) {
  if (ann_cache_blocked(r, table)) return false;
  // A segment built at the changing commit itself passes: with 12 recorded, generation 12 goes on
  // and 11 is stale.
  if (auto d = r.get<AnnDmlGeneration>(key_of("ann_dml_gen:", table)); d && d->committed > generation) {
    return false;
  }
  const auto history = r.get<AnnAppendHistory>(key_of("ann_append_history:", table));
  if (!history) return true;
  return !segment_conflicts(*history, AnnSegmentCacheEntry{generation, covered_bound, nullptr});
}

// The range excludes `after` and includes `upto`: from 10 to 12 it takes commits 11 and 12. A key
// deleted, inserted again and deleted again appears in two commits, hence the removal of
// duplicates.
std::vector<std::int64_t> ann_deleted_keys(const Locked& r, std::string_view table, std::uint64_t after,
                                           std::uint64_t upto) {
  std::vector<std::int64_t> out;
  const auto d = r.get<AnnDeletedRows>(key_of("ann_deleted:", table));
  if (!d) return out;
  for (const auto& [committed, keys] : d->commits)
    if (committed > after && committed <= upto) out.insert(out.end(), keys.begin(), keys.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Takes the registry lock itself, unlike the functions above, which expect the caller to hold it.
// An empty result means no such change is on record.
std::optional<std::uint64_t> read_ann_dml_generation(ExtensionRegistry& registry, std::string_view table) {
  std::optional<std::uint64_t> out;
  registry.with_lock([&](Locked& r) {
    if (auto g = r.get<AnnDmlGeneration>(key_of("ann_dml_gen:", table))) out = g->committed;
  });
  return out;
}

}  // namespace orvanta::sql::catalog
