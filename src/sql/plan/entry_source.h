// EntrySource: the page source every scan of this layer reads through, so that
// each scan routine is written once and serves both the read snapshot
// (ReadSource over a ReadTxn) and the write transaction (WriteSource over a
// WriteTxn, seeing its uncommitted changes).
//
// Layer: sql/plan. A walk hands every live entry of a named tree at or after a
// start key to a step, in ascending key order: tombstones are skipped (but
// counted), overflow values are read in full, inline values are charged to the
// transaction's read budget. The step sees key and value bytes that are valid
// only during the call. The number of entries visited is added to the
// transaction's scan counters when the walk ends, also after an error. The
// transaction's cancel token is polled before each leaf page.
//
// A source borrows its transaction; one thread uses it at a time. A write
// source's walk must not run while the same transaction changes the tree it
// walks (collect first, write afterwards).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "buffer/btree_state.h"
#include "common/result.h"
#include "common/secret_buffer.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ReadTxn;
class WriteTxn;
}  // namespace orvanta

namespace orvanta::sql::plan {

using EntryBytes = std::span<const std::uint8_t>;

// A walk's per-entry step: true goes on, false ends the walk successfully.
class EntryStep {
 public:
  virtual ~EntryStep() = default;
  virtual Result<bool, SqlError> entry(EntryBytes key, EntryBytes value) = 0;
};

// Where a key lies against a run of keys: every key Before the run sorts
// below every key Inside it, and every key After it above them, so that the
// run is one stretch of the tree's key order.
enum class KeyPlace : std::uint8_t { Before, Inside, After };

// An inline entry a run of lookups found: key `i` of the run and its value.
struct PreparedEntry {
  std::size_t i = 0;
  EntryBytes key;
  EntryBytes value;
};

// Work a run of lookups does on the pool beside the inline entries it finds,
// a few neighbouring keys at a time, so that the caller finds it done when
// it takes the entries. It runs on any thread, several calls at once (each
// with other keys), and keeps nothing of the bytes it is shown.
class EntryPreparer {
 public:
  virtual ~EntryPreparer() = default;
  virtual void prepare(std::span<const PreparedEntry> entries) = 0;
};

// The entries of a run of keys looked up ahead of their delivery.
class LookedUpEntries {
 public:
  virtual ~LookedUpEntries() = default;
  // What get_with of the run's key `i` does: its live value handed to
  // `step` (an inline value charged to the read budget now, an overflow
  // value read now), its lookup's error, or false when it has no entry.
  virtual Result<bool, SqlError> get_with(std::size_t i, EntryStep& step) = 0;
};

class KeyRun {
 public:
  virtual ~KeyRun() = default;
  virtual Result<KeyPlace, SqlError> place(EntryBytes key) const = 0;
  // Polled before each leaf page (and every 256 entries of a plain walk):
  // true ends the count with StorageError::Interrupted.
  virtual bool stopped() const { return false; }
};

class EntrySource {
 public:
  virtual ~EntrySource() = default;

  // Walks `tree` from the first entry whose key is not below `start` (empty:
  // the first entry). A missing tree is TableNotFound (wrapped).
  virtual Result<void, SqlError> walk(std::string_view tree, EntryBytes start, EntryStep& step) = 0;
  // Whether walk_back is served (both cursors below step backward).
  virtual bool walks_back() const { return false; }
  // Walks `tree` backward, in descending key order, from the last entry whose
  // key is below `below` (empty: the tree's last entry); otherwise as walk.
  // Only sources whose walks_back() is true serve it.
  virtual Result<void, SqlError> walk_back(std::string_view tree, EntryBytes below, EntryStep& step);
  // The live value stored under `key`, or none.
  virtual Result<std::optional<SecretBuffer>, SqlError> get(std::string_view tree,
                                                            EntryBytes key) = 0;
  // Hands the live value stored under `key` to `step`, its bytes valid only
  // during the call (no copy); false when there is no such entry. The step's
  // answer is ignored.
  virtual Result<bool, SqlError> get_with(std::string_view tree, EntryBytes key, EntryStep& step);
  // While on, the caller looks keys up with get_with in ascending order and
  // changes nothing in between: a source may look for each key in the leaf
  // where it found the one before. Off again before anything changes.
  virtual void keep_leaf(bool) {}
  // The entries of `keys` (ascending) looked up ahead, on the thread pool,
  // when that pays; none: the caller looks each up with get_with. A
  // `preparer` (null: none) is shown each inline entry found, on the pool.
  // The keys and the preparer must outlive the result.
  virtual std::unique_ptr<LookedUpEntries> look_up(std::string_view tree,
                                                   std::span<const std::vector<std::uint8_t>> keys,
                                                   EntryPreparer* preparer = nullptr);
  // The number of live entries of `tree` at or after `start` that lie inside
  // `run`; the count ends at the first key After it. This walks every
  // entry; a read snapshot counts whole leaves and searches only the two
  // leaves the run's ends fall in.
  virtual Result<std::uint64_t, SqlError> count_run(std::string_view tree, EntryBytes start, const KeyRun& run);
  // The tree's stored entry count, from its descriptor (no page is read).
  virtual Result<std::uint64_t, SqlError> entry_count(std::string_view tree) = 0;
  // True when the transaction's work has been cancelled.
  virtual bool interrupted() const = 0;

  // walk with any callable `Result<bool, SqlError>(EntryBytes, EntryBytes)`.
  template <class F>
  Result<void, SqlError> walk_with(std::string_view tree, EntryBytes start, F&& f) {
    struct Adapter final : EntryStep {
      std::remove_reference_t<F>& fn;
      explicit Adapter(std::remove_reference_t<F>& g) : fn(g) {}
      Result<bool, SqlError> entry(EntryBytes k, EntryBytes v) override { return fn(k, v); }
    } adapter(f);
    return walk(tree, start, adapter);
  }
  // walk_back with any callable `Result<bool, SqlError>(EntryBytes, EntryBytes)`.
  template <class F>
  Result<void, SqlError> walk_back_with(std::string_view tree, EntryBytes below, F&& f) {
    struct Adapter final : EntryStep {
      std::remove_reference_t<F>& fn;
      explicit Adapter(std::remove_reference_t<F>& g) : fn(g) {}
      Result<bool, SqlError> entry(EntryBytes k, EntryBytes v) override { return fn(k, v); }
    } adapter(f);
    return walk_back(tree, below, adapter);
  }
  // get_with with any callable `Result<bool, SqlError>(EntryBytes, EntryBytes)`.
  template <class F>
  Result<bool, SqlError> get_visit(std::string_view tree, EntryBytes key, F&& f) {
    struct Adapter final : EntryStep {
      std::remove_reference_t<F>& fn;
      explicit Adapter(std::remove_reference_t<F>& g) : fn(g) {}
      Result<bool, SqlError> entry(EntryBytes k, EntryBytes v) override { return fn(k, v); }
    } adapter(f);
    return get_with(tree, key, adapter);
  }
};

// Over a read transaction's snapshot (and its overlay of uncommitted tables,
// when it carries one).
class ReadSource final : public EntrySource {
 public:
  explicit ReadSource(ReadTxn& txn) noexcept : txn_(txn) {}
  Result<void, SqlError> walk(std::string_view tree, EntryBytes start, EntryStep& step) override;
  Result<std::optional<SecretBuffer>, SqlError> get(std::string_view tree, EntryBytes key) override;
  Result<bool, SqlError> get_with(std::string_view tree, EntryBytes key, EntryStep& step) override;
  std::unique_ptr<LookedUpEntries> look_up(std::string_view tree,
                                           std::span<const std::vector<std::uint8_t>> keys,
                                           EntryPreparer* preparer = nullptr) override;
  bool walks_back() const override { return true; }
  Result<void, SqlError> walk_back(std::string_view tree, EntryBytes below, EntryStep& step) override;
  Result<std::uint64_t, SqlError> count_run(std::string_view tree, EntryBytes start, const KeyRun& run) override;
  Result<std::uint64_t, SqlError> entry_count(std::string_view tree) override;
  bool interrupted() const override;
  ReadTxn& txn() const noexcept { return txn_; }

 private:
  ReadTxn& txn_;
};

// Over the write transaction, uncommitted changes included.
class WriteSource final : public EntrySource {
 public:
  explicit WriteSource(WriteTxn& txn) noexcept : txn_(txn) {}
  Result<void, SqlError> walk(std::string_view tree, EntryBytes start, EntryStep& step) override;
  bool walks_back() const override { return true; }
  Result<void, SqlError> walk_back(std::string_view tree, EntryBytes below, EntryStep& step) override;
  Result<std::optional<SecretBuffer>, SqlError> get(std::string_view tree, EntryBytes key) override;
  // An inline value is handed over from its leaf, as a walk hands it.
  Result<bool, SqlError> get_with(std::string_view tree, EntryBytes key, EntryStep& step) override;
  void keep_leaf(bool on) override;
  Result<std::uint64_t, SqlError> entry_count(std::string_view tree) override;
  bool interrupted() const override;
  WriteTxn& txn() const noexcept { return txn_; }

 private:
  WriteTxn& txn_;
  std::optional<KeyRunMemo> memo_;  // while keep_leaf is on
};

}  // namespace orvanta::sql::plan
