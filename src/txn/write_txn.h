// WriteTxn: the one write transaction of an open database (transaction layer).
//
// What it changes stays in memory until the commit: committed pages it reads
// are held in its page map, pages it changes are copied first, every tree it
// touches has an in-memory TableState, and the ids it allocates or releases
// go into two lists. Past the manager's page limit it drops the committed
// pages it holds and writes changed leaf and overflow pages to their own new
// ids (write_spill.cpp), which nothing committed reaches. Dropping it without
// a commit is the rollback: nothing a committed state reaches was written, so
// releasing memory and the writer flag is all there is to do.
//
// Status byte: 255 usable, 0 interrupted, 1 transaction ids exhausted,
// 2 failed. Every key/value and table operation checks it first (and then the
// cancellation token). A mutation that fails after it may have changed pages
// moves the status from 255 to the matching value ("poisons" the transaction),
// so that only a rollback (or a rollback to an earlier savepoint) remains.
//
// One thread uses a transaction at a time; the manager outlives it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer/btree.h"
#include "buffer/btree_state.h"
#include "buffer/write_context.h"
#include "common/cancel_token.h"
#include "common/read_budget.h"
#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/storage_error.h"
#include "txn/committed_names.h"

namespace orvanta {

class TxnManager;
struct CommitSlot;
struct Savepoint;

// A deferred foreign-key check queued by the SQL layer; opaque here.
struct PendingFkCheck {
  virtual ~PendingFkCheck() = default;
};

// Root and depth of a named table when the transaction first opened it.
struct OpenedRoot {
  PageId root = 0;
  std::uint16_t depth = 0;
};

// A leaf located for a later insert: the leaf, its path and, after a
// positioned lookup that found the key, its slot.
struct LocatedPath {
  PageId leaf = 0;
  TreePath path;
  std::optional<std::size_t> slot;
};

// A cell found by a positioned lookup: its value type and a copy of its value.
struct FoundValue {
  ValueType value_type = ValueType::Inline;
  SecretBuffer value;
};

// A value as it goes into a leaf: inline bytes borrowed from the caller, or
// the 8-byte OverflowRef of a chain just written.
struct StagedValue {
  ValueType value_type = ValueType::Inline;
  std::span<const std::uint8_t> inline_value;   // when Inline
  std::array<std::uint8_t, 8> overflow_ref{};  // when Overflow

  std::span<const std::uint8_t> cell_value() const noexcept {
    return value_type == ValueType::Overflow ? std::span<const std::uint8_t>(overflow_ref)
                                             : inline_value;
  }
};

class WriteTxn {
 public:
  using Bytes = std::span<const std::uint8_t>;
  template <class T>
  using StorageResult = Result<T, StorageError>;

  static constexpr std::size_t kMaxKey = 2048;
  static constexpr std::size_t kMaxValue = 0x40000000;
  static constexpr std::size_t kMaxInline = 1920;
  static constexpr std::string_view kNodeIdKey = "__orvanta_node_id";

  enum Status : std::uint8_t { kInterrupted = 0, kIdsExhausted = 1, kFailed = 2, kUsable = 255 };

  // The size limits of a stored entry, both inclusive; the key is checked
  // first. Only the lengths are looked at.
  static StorageResult<void> check_limits(Bytes key, Bytes value);

  ~WriteTxn();
  WriteTxn(const WriteTxn&) = delete;

  // Makes the transaction's changes the new durable state and returns the new
  // generation (unchanged when there was nothing to write). The transaction is
  // consumed in every case: a refused or failed commit rolls it back.
  static StorageResult<std::uint64_t> commit(std::unique_ptr<WriteTxn> txn);

  WriteTxn& operator=(const WriteTxn&) = delete;

  // ---- attached by the core and the session ----
  CancelTokenRef cancel_token;
  ReadBudgetRef read_budget;
  std::vector<std::unique_ptr<PendingFkCheck>> pending_fk_checks;
  std::unordered_map<std::string, std::vector<std::uint8_t>> table_side_cache;

  std::uint8_t status() const noexcept { return status_; }
  std::uint64_t txn_id() const noexcept { return ctx_.txn_id; }
  std::uint64_t begin_txn_id() const noexcept { return begin_txn_id_; }
  std::uint64_t change_count() const noexcept { return change_count_; }
  void add_changes(std::uint64_t n) noexcept { change_count_ += n; }
  // Records that an SQL statement failed after changing the transaction:
  // a usable status becomes 0 (interrupted) or 2 (failed); any other stays.
  void mark_failed(bool interrupted) noexcept {
    if (status_ == kUsable) status_ = interrupted ? kInterrupted : kFailed;
  }
  bool named_tables_changed() const noexcept { return named_tables_changed_; }
  bool force_commit() const noexcept { return force_commit_; }
  TxnManager& manager() const noexcept { return manager_; }
  const CommitSlot& snapshot() const noexcept { return *snapshot_; }

  // The tree machinery, for the commit and the SQL write cursors.
  WriteContext& context() noexcept { return ctx_; }
  const WriteContext& context() const noexcept { return ctx_; }
  TableState& default_tree() noexcept { return default_tree_; }
  const std::optional<TableState>& named_table_tree() const noexcept { return named_table_tree_; }
  std::optional<TableState>& named_table_tree() noexcept { return named_table_tree_; }
  // The state of an opened table, or null.
  TableState* table_state(std::string_view name) {
    for (const RecentState& recent : recent_states_) {
      if (recent.state != nullptr && name == recent.name) return recent.state;
    }
    return find_table_state(name);
  }
  const std::unordered_map<std::string, OpenedRoot>& opened_roots() const noexcept {
    return opened_roots_;
  }
  const std::unordered_map<std::string, TableState>& table_states() const noexcept {
    return table_states_;
  }

  // ---- page access ----
  StorageResult<void> page_map_get(PageId id) { return ctx_.page_map_get(id); }
  // Runs `walk()`, which only reads this transaction's trees, with the pages
  // it brings back from the file left moved out (WriteContext::
  // borrow_spilled): they leave memory at the next spill, the commit or
  // release_borrowed, where they would otherwise stay as changed pages for a
  // spill to write again. They must not change before.
  template <class Walk>
  auto read_leaving_spilled(Walk&& walk) {
    struct Reset {
      WriteContext& ctx;
      ~Reset() { ctx.borrow_spilled = false; }
    } reset{ctx_};
    ctx_.borrow_spilled = true;
    return walk();
  }
  void release_borrowed() { ctx_.release_borrowed(); }

  // ---- key/value operations on named tables ----
  StorageResult<std::optional<SecretBuffer>> table_get(std::string_view table, Bytes key);
  // The cell of `key` in `table` as its leaf holds it, without a copy: the
  // value type and bytes (an overflow value's reference), valid until the
  // transaction next changes a page; none when the key has no cell.
  struct FoundCell {
    ValueType value_type = ValueType::Inline;
    Bytes value;
  };
  StorageResult<std::optional<FoundCell>> table_find(std::string_view table, Bytes key);
  // The same for one of a run of lookups by ascending keys (KeyRunMemo).
  StorageResult<std::optional<FoundCell>> table_find(std::string_view table, Bytes key, KeyRunMemo& memo);
  StorageResult<bool> table_insert(std::string_view table, Bytes key, Bytes value,
                                   bool invalidate_side_cache = true);
  StorageResult<std::optional<SecretBuffer>> insert_if_absent(std::string_view table, Bytes key,
                                                              Bytes value);
  // Appends cells [from, to) of leaf `source` (keys ascending, the first
  // above every key of `table`) to `table` in place, as table_insert would
  // one at a time, while they fit its right-most leaf (btree::append_cells).
  // The number appended; the caller inserts the next one with table_insert.
  StorageResult<std::size_t> table_append_cells(std::string_view table, const Page& source, std::size_t from,
                                                std::size_t to);
  StorageResult<bool> table_delete(std::string_view table, Bytes key);
  // Deletes the keys of `table` given in ascending order, leaf by leaf (see
  // btree::erase_sorted_batch); absent keys are skipped. The number deleted.
  StorageResult<std::uint64_t> table_delete_sorted(std::string_view table, std::span<const Bytes> keys);
  // Deletes the entries `picker` chooses, leaf by leaf in one walk (see
  // btree::erase_picked). A failure after the first deletion poisons the
  // transaction; a stop by the picker does not, but what was deleted before
  // it is counted as changed.
  StorageResult<btree::PickedErase> table_delete_picked(std::string_view table, btree::LeafPicker& picker);
  StorageResult<bool> put_node_id(Bytes candidate);

  // ---- staging for callers that manage a TableState themselves ----
  StorageResult<btree::AppendResult> tree_insert_checked(TableState& state, Bytes key, Bytes value) {
    if (value.size() > kMaxInline) return btree::AppendResult::NotApplicable;
    auto appended = btree::try_append(ctx_, state, key, ValueType::Inline, value);
    if (!appended) [[unlikely]] return std::unexpected(poison(std::move(appended).error()));
    return *appended;
  }
  StorageResult<LocatedPath> locate_path(PageId root, Bytes key);
  StorageResult<std::optional<LocatedPath>> locate_leaf(TableState& state, Bytes key,
                                                        std::size_t value_length);
  // Type 255 for absent, else the value type and a copy of the value.
  StorageResult<std::optional<FoundValue>> lookup_with_path(TableState& state,
                                                            std::optional<LocatedPath>& located,
                                                            Bytes key);
  StorageResult<std::optional<SecretBuffer>> materialize_value(std::optional<FoundValue> found);

  // ---- overflow values ----
  // A chain for a value kept in a tree leaves memory early (see
  // WriteContext::fresh_value_chains); scratch the transaction reads back
  // soon, as a sort's runs, stays under the page limit alone.
  enum class ChainUse : std::uint8_t { stored_value, scratch };
  StorageResult<StagedValue> write_overflow_chain(Bytes value, ChainUse use = ChainUse::stored_value);
  StorageResult<bool> stage_overflow(std::string_view table, Bytes key, Bytes value,
                                     std::optional<LocatedPath>& located);
  struct Staged {
    bool new_key = false;
    std::optional<PageId> replaced_overflow;
  };
  StorageResult<Staged> insert_staged(TableState& state, Bytes key, const StagedValue& value,
                                      std::optional<LocatedPath>& located);
  StorageResult<SecretBuffer> read_overflow(PageId first_page, std::uint32_t length);
  StorageResult<void> free_overflow(PageId first_page);
  StorageResult<void> free_overflow_chain(PageId first_page, const CancelTokenRef& token);

  // ---- named tables ----
  StorageResult<void> open_table(std::string_view name);
  StorageResult<void> create_table(std::string_view name);
  StorageResult<void> drop_table(std::string_view name);
  // Drops the table when it exists; whether it did. A name found without a
  // table is remembered until this transaction could have made it again
  // (created or renamed to it, a savepoint rolled back to or its states
  // exchanged), so statements that each make sure a side table is gone look
  // it up once per transaction.
  StorageResult<bool> drop_table_if_present(std::string_view name);
  StorageResult<std::uint64_t> clear_table(std::string_view name);
  StorageResult<void> rename_table(std::string_view old_name, std::string_view new_name);
  StorageResult<std::optional<std::pair<PageId, std::uint64_t>>> ensure_table(
      std::string_view name);
  StorageResult<std::uint64_t> table_info(std::string_view name);
  StorageResult<void> tree_pages(PageId root);
  StorageResult<void> force_descriptor_rewrite(std::span<const std::string> names);
  StorageResult<void> check_name_hash(std::string_view name,
                                      std::optional<std::string_view> except);
  // Records a name this transaction gave a table (made_names_).
  void note_made_name(std::string_view name);
  // Whether `name` has a live descriptor in this transaction's named-table tree.
  StorageResult<bool> named_in_tree(std::string_view name);
  // Lists into name_changes_ what the commit does to the tree's names.
  StorageResult<void> list_name_changes();
  StorageResult<std::optional<FoundValue>> find_descriptor(PageId root, std::string_view name);
  StorageResult<void> load_named_table_tree();

  // ---- memory ----
  // Moves pages out of memory when the page map has outgrown the manager's
  // limit, and the overflow pages of stored values in batches before it
  // (write_spill.cpp). The key/value and table operations call it when they finish;
  // callers that stage rows through the calls above may call it between rows,
  // while they hold no page reference or path into the trees.
  StorageResult<void> spill_if_over();

  // ---- savepoints ----
  StorageResult<Savepoint> savepoint();
  StorageResult<void> rollback_to_savepoint(Savepoint sp);
  // Exchanges the tree states (and name maps) with those `sp` holds, so that
  // reads see the transaction as it stood when `sp` was taken; the same call
  // again brings the present back. Nothing may be written in between: the
  // pages of the older states stay in place only because every later change
  // copies them first.
  void exchange_tree_states(Savepoint& sp) noexcept;

 private:
  friend class TxnManager;
  WriteTxn(TxnManager& manager, std::shared_ptr<const CommitSlot> snapshot,
           PageAllocator allocator, PageMap pages, std::uint64_t txn_id);

  // The status and the token, first thing in every operation: an error for
  // a transaction that no longer accepts work.
  StorageResult<void> prologue() const {
    if (status_ == kUsable && !cancel_requested(cancel_token)) [[likely]] return {};
    return refusal();
  }
  StorageResult<void> refusal() const;
  // Records a mutation failure in the status (only while usable) and passes
  // the error on.
  StorageError poison(StorageError error);
  // After a successful mutation: count it, then poison with Interrupted when
  // the token was tripped meanwhile.
  StorageResult<void> epilogue();
  TableState& opened_state(std::string_view name);
  TableState* find_table_state(std::string_view name);
  StorageResult<void> free_tree(PageId root);
  // The commit's write-back of changed table descriptors: the new named-table
  // root and the name hashes written, or none when nothing must be written.
  struct DescriptorWrites {
    PageId named_table_root = 0;
    std::unordered_set<std::uint32_t> hashes;
  };
  StorageResult<DescriptorWrites> write_descriptors();
  bool descriptors_can_wait() const;

  WriteContext ctx_;  // page map, allocator, allocated/freed ids, txn_id
  TableState default_tree_;
  std::optional<TableState> named_table_tree_;
  TxnManager& manager_;
  std::shared_ptr<const CommitSlot> snapshot_;
  // The names the commit wrote and removed, listed once its descriptors
  // are written (write_txn_commit.cpp).
  CommittedNameHashes::Changes name_changes_;
  // Every name this transaction created or renamed a table to, by directory
  // hash; kept through savepoints rolled back (a name here need not be a
  // table now: check_name_hash asks table_states_).
  std::unordered_map<std::uint32_t, std::vector<std::string>> made_names_;
  std::unordered_map<std::string, TableState> table_states_;
  // The entries of table_states_ that table_state found last, so that a run
  // of operations on one table, or alternating between a table and its
  // index, or a statement's rounds over a table, its index and a second
  // table, looks each name up once. A node stays put until it is erased or
  // extracted, or the map is replaced: every such change calls
  // forget_last_state.
  struct RecentState {
    std::string name;
    TableState* state = nullptr;
  };
  RecentState recent_states_[4];
  std::size_t recent_next_ = 0;  // the slot find_table_state fills next
  void forget_last_state() noexcept {
    for (RecentState& recent : recent_states_) recent.state = nullptr;
  }
  std::unordered_map<std::string, OpenedRoot> opened_roots_;
  // Names known to have no table now (drop_table_if_present), searched in
  // order: at most kAbsentTablesKept, one per table a transaction writes
  // that has such a side table.
  static constexpr std::size_t kAbsentTablesKept = 8;
  std::vector<std::string> absent_tables_;
  void forget_absent(std::string_view name) noexcept {
    std::erase_if(absent_tables_, [&](const std::string& absent) { return absent == name; });
  }
  std::uint64_t begin_txn_id_;
  std::uint64_t change_count_ = 0;
  bool finished_ = false;
  bool named_tables_changed_ = false;
  bool force_commit_ = false;
  std::uint8_t status_ = kUsable;
};

}  // namespace orvanta
