/*
 * Keeps recent live counts in one process-wide deque behind a mutex. A caller builds a key, asks
 * for the remembered count and, on a miss, folds the expiry times of its own count into a memo and
 * stores it under the same key. Lookup and store each hold the lock for their whole walk.
 */
#include "mem/lifecycle/live_count_memo.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "common/never_destroyed.h"
#include "core/database_core.h"
#include "txn/txn_manager.h"

namespace orvanta::mem {

namespace {

// Memos kept for the whole process; a lookup walks them all.
constexpr std::size_t kLiveCountMemos = 64;

struct MemoEntry {
  LiveCountKey key;
  LiveCountMemo memo;
};

struct MemoTable {
  std::mutex lock;
  std::deque<MemoEntry> entries;  // oldest first
};

MemoTable& memo_table() {
  static NeverDestroyed<MemoTable> table;
  return *table;
}

}  // namespace

LiveCountKey live_count_key(DatabaseCore& core, std::string_view atom_table,
                            std::int64_t region_id) {
  return LiveCountKey{core.txn_manager().manager_id(), std::string(atom_table), region_id};
}

std::optional<std::uint64_t> remembered_live_count(const LiveCountKey& key,
                                                   const LiveCountState& state,
                                                   std::int64_t now) {
  MemoTable& table = memo_table();
  std::lock_guard guard(table.lock);
  for (const MemoEntry& entry : table.entries) {
    if (!(entry.key == key)) continue;
    const LiveCountMemo& memo = entry.memo;
    // With expiries 100 and 200 counted at 150, the memo answers for now from 101 to 199; at 200
    // the second atom counts as expired.
    if (memo.state == state && memo.expired_at_or_before < now && now < memo.expires_after)
      return memo.count;
    // A key has at most one entry, so a stale match ends the walk.
    return std::nullopt;
  }
  return std::nullopt;
}

void remember_live_count(const LiveCountKey& key, const LiveCountMemo& memo) {
  MemoTable& table = memo_table();
  std::lock_guard guard(table.lock);
  std::erase_if(table.entries, [&](const MemoEntry& entry) { return entry.key == key; });
  // The key's old entry is already gone here, so replacing a memo in a full table evicts no other
  // key.
  if (table.entries.size() >= kLiveCountMemos) table.entries.pop_front();
  table.entries.push_back(MemoEntry{key, memo});
}

LiveCountMemo live_count_memo(const LiveCountState& state, std::uint64_t count, std::int64_t now,
                              std::span<const std::int64_t> expiries) {
  LiveCountMemo memo;
  memo.state = state;
  memo.count = count;
  for (std::int64_t expiry : expiries) {
    if (expiry <= now)
      memo.expired_at_or_before = std::max(memo.expired_at_or_before, expiry);
    else
      memo.expires_after = std::min(memo.expires_after, expiry);
  }
  return memo;
}

}  // namespace orvanta::mem
