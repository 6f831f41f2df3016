// ReadSource::look_up: a run of point lookups whose pages are read on the
// thread pool. A read snapshot's pages never change, so the lookups of a
// run can descend side by side; each copies its entry out (the page cache
// is far smaller than the run's leaves) and the caller takes the entries in
// key order on its own thread, where the read budget is charged and
// overflow values are read, exactly as get_with would one key at a time.
//
// The run is cut into tasks of consecutive keys. The pool starts them all;
// the caller, asking for an entry, runs its task itself when no thread has
// started it yet and otherwise waits for it: the caller consumes the first
// tasks while the pool reads ahead. Tasks the caller never reaches (a
// LIMIT met early) stop before their next key once the run is released.
// The copies are plaintext rows: they are wiped when the run is released.
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "common/cancel_token.h"
#include "common/pool_handoff.h"
#include "common/read_budget.h"
#include "common/secret_buffer.h"
#include "page/key_order.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "sql/plan/entry_source.h"
#include "txn/read_txn.h"

namespace orvanta::sql::plan {

namespace {

// Keys looked up by one task of the pool, one after another (neighbouring
// keys mostly share a leaf).
constexpr std::size_t kLookupKeysPerTask = 16;
// Fewer keys are looked up on the caller's thread: the pool's start-up
// costs more than their pages.
constexpr std::size_t kFewestPooledLookups = 128;

// One key's lookup.
struct LookedUpEntry {
  enum class Kind : std::uint8_t { Missing, Inline, Overflow, Failed };
  Kind kind = Kind::Missing;
  std::size_t offset = 0;  // into its task's bytes
  std::size_t length = 0;
};

class PooledEntries final : public LookedUpEntries {
 public:
  PooledEntries(ReadTxn& txn, std::span<const std::vector<std::uint8_t>> keys, PageId root,
                EntryPreparer* preparer)
      : txn_(txn),
        keys_(keys),
        root_(root),
        preparer_(preparer),
        entries_(keys.size()),
        bytes_((keys.size() + kLookupKeysPerTask - 1) / kLookupKeysPerTask),
        states_(bytes_.size()),
        errors_(keys.size()) {}
  PooledEntries(const PooledEntries&) = delete;
  PooledEntries& operator=(const PooledEntries&) = delete;
  ~PooledEntries() noexcept override {
    released_.store(true, std::memory_order_relaxed);
    group_.wait();
  }

  // Hands every task to the pool.
  void start() {
    for (std::size_t t = 0; t < states_.size(); ++t) {
      group_.run(handoff_.hand([this, t] {
        claim_and_run(t);
      }));
    }
  }

  Result<bool, SqlError> get_with(std::size_t i, EntryStep& step) override {
    finish(i / kLookupKeysPerTask);
    const LookedUpEntry& entry = entries_[i];
    const std::uint8_t* data = bytes_[i / kLookupKeysPerTask].data() + entry.offset;
    switch (entry.kind) {
      case LookedUpEntry::Kind::Missing:
        return false;
      case LookedUpEntry::Kind::Failed:
        return std::unexpected(std::move(*errors_[i]));
      case LookedUpEntry::Kind::Inline: {
        auto charged = charge_read_budget(txn_.read_budget, entry.length);
        if (!charged) return std::unexpected(SqlError(std::move(charged.error())));
        ORV_CHECK(step.entry(keys_[i], EntryBytes(data, entry.length)));
        return true;
      }
      case LookedUpEntry::Kind::Overflow: {
        const OverflowRef ref = OverflowRef::decode(std::span<const std::uint8_t>(data, entry.length));
        auto value = txn_.read_overflow(ref.first_page, ref.total_length);
        if (!value) return std::unexpected(SqlError(std::move(value.error())));
        ORV_CHECK(step.entry(keys_[i], EntryBytes(value->data(), value->size())));
        return true;
      }
    }
    return false;
  }

 private:
  enum TaskState : std::uint8_t { kWaiting, kRunning, kDone };

  // Runs task `t` unless another thread has claimed it.
  void claim_and_run(std::size_t t) {
    std::uint8_t waiting = kWaiting;
    if (!states_[t].compare_exchange_strong(waiting, kRunning, std::memory_order_acquire)) return;
    look_up_task(t);
    states_[t].store(kDone, std::memory_order_release);
  }

  // Task `t` done: run here when nobody has started it, else waited for.
  // While it runs elsewhere, this thread runs the next task nobody has
  // started: on a busy machine the pool's threads may not run for a while,
  // and a thread that yields gives its time away.
  void finish(std::size_t t) {
    claim_and_run(t);
    while (states_[t].load(std::memory_order_acquire) != kDone) {
      helped_ = std::max(helped_, t + 1);
      while (helped_ < states_.size() && states_[helped_].load(std::memory_order_relaxed) != kWaiting) ++helped_;
      if (helped_ < states_.size()) {
        claim_and_run(helped_);
      } else {
        std::this_thread::yield();
      }
    }
  }

  // The leaf of the last key looked up serves the next key when that key
  // lies between the leaf's first and last keys (neighbouring keys mostly
  // share a leaf): a search of the leaf stands for a descent.
  ReadTxn::StorageResult<ReadTxn::KeyPosition> leaf_of(const std::vector<std::uint8_t>& key,
                                                       SharedPage& last) {
    if (last && last->cell_count() > 0 &&
        !orvanta::page::key_less(key, leaf_node::cell_at(*last, 0).key) &&
        !orvanta::page::key_less(leaf_node::cell_at(*last, last->cell_count() - 1).key, key)) {
      const leaf_node::SearchResult at = leaf_node::search(*last, key);
      return ReadTxn::KeyPosition{last, at.index, at.found};
    }
    auto found = txn_.key_leaf_unkept(root_, key);
    if (found) last = found->leaf;
    return found;
  }

  void look_up_task(std::size_t task) {
    SecretBuffer& bytes = bytes_[task];
    SharedPage last;
    const std::size_t end = std::min(keys_.size(), (task + 1) * kLookupKeysPerTask);
    for (std::size_t i = task * kLookupKeysPerTask; i < end; ++i) {
      LookedUpEntry& entry = entries_[i];
      const auto fail = [&](StorageError error) {
        entry.kind = LookedUpEntry::Kind::Failed;
        errors_[i].emplace(std::move(error));
      };
      if (released_.load(std::memory_order_relaxed) || cancel_requested(txn_.cancel_token)) {
        fail(StorageError::Interrupted{});
        continue;
      }
      auto leaf = leaf_of(keys_[i], last);
      if (!leaf) {
        fail(std::move(leaf.error()));
        continue;
      }
      if (!leaf->found) continue;
      const leaf_node::LeafCell cell = leaf_node::cell_at(*leaf->leaf, leaf->index);
      if (cell.value_type == ValueType::Tombstone) continue;
      if (cell.value_type == ValueType::Overflow) {
        if (cell.value.size() < kOverflowRefSize) {
          fail(StorageError::DatabaseCorrupted{});
          continue;
        }
        entry.kind = LookedUpEntry::Kind::Overflow;
      } else {
        entry.kind = LookedUpEntry::Kind::Inline;
      }
      entry.offset = bytes.size();
      entry.length = cell.value.size();
      bytes.append(cell.value);
    }
    if (preparer_ != nullptr) prepare_task(task, end);
  }

  // Shows the preparer the task's inline entries, as copied.
  void prepare_task(std::size_t task, std::size_t end) {
    std::vector<PreparedEntry> found;
    found.reserve(end - task * kLookupKeysPerTask);
    for (std::size_t i = task * kLookupKeysPerTask; i < end; ++i) {
      const LookedUpEntry& entry = entries_[i];
      if (entry.kind != LookedUpEntry::Kind::Inline) continue;
      found.push_back(PreparedEntry{i, keys_[i], EntryBytes(bytes_[task].data() + entry.offset, entry.length)});
    }
    if (!found.empty()) preparer_->prepare(found);
  }

  ReadTxn& txn_;
  std::span<const std::vector<std::uint8_t>> keys_;
  const PageId root_;
  EntryPreparer* const preparer_;
  std::vector<LookedUpEntry> entries_;
  std::vector<SecretBuffer> bytes_;  // per task
  std::vector<std::atomic<std::uint8_t>> states_;  // per task, a TaskState
  std::vector<std::optional<SqlError>> errors_;
  std::atomic<bool> released_{false};
  PoolHandoff handoff_;  // the tasks' view of what the constructor set
  std::size_t helped_ = 0;  // the caller's thread: tasks below it were started
  tbb::task_group group_;  // last: waited for before the rest goes
};

}  // namespace

std::unique_ptr<LookedUpEntries> ReadSource::look_up(std::string_view tree,
                                                     std::span<const std::vector<std::uint8_t>> keys,
                                                     EntryPreparer* preparer) {
  if (keys.size() < kFewestPooledLookups || txn_.overlay || tbb::this_task_arena::max_concurrency() < 2)
    return nullptr;
  auto handle = txn_.open_table(tree);
  if (!handle) return nullptr;  // get_with reports it
  auto entries = std::make_unique<PooledEntries>(txn_, keys, handle->root, preparer);
  entries->start();
  return entries;
}

}  // namespace orvanta::sql::plan
