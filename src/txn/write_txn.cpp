// WriteTxn: construction, rollback, the status rules, and the key/value
// operations on named tables.
#include "txn/write_txn.h"

#include <fmt/core.h>

#include "common/internal_error.h"
#include "io/commit_slot.h"
#include "page/key_order.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

using Bytes = std::span<const std::uint8_t>;

Bytes write_as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

WriteTxn::WriteTxn(TxnManager& manager, std::shared_ptr<const CommitSlot> snapshot,
                   PageAllocator allocator, PageMap pages, std::uint64_t txn_id)
    : default_tree_(TableState::fresh(snapshot->root, snapshot->tree_depth,
                                      snapshot->entry_count)),
      manager_(manager),
      snapshot_(std::move(snapshot)),
      begin_txn_id_(txn_id) {
  ctx_.pages = std::move(pages);
  ctx_.pages.keep_recent();
  ctx_.allocator = std::move(allocator);
  ctx_.txn_id = txn_id;
  ctx_.source = &manager_;
}

WriteTxn::~WriteTxn() {
  // Loads a walk started ahead read this transaction's snapshot.
  manager_.ahead_loads_.drop();
  if (!finished_) manager_.release_writer_flag();
}

TableState* WriteTxn::find_table_state(std::string_view name) {
  auto it = table_states_.find(std::string(name));
  if (it == table_states_.end()) return nullptr;
  RecentState& slot = recent_states_[recent_next_];
  recent_next_ = (recent_next_ + 1) % std::size(recent_states_);
  slot.name.assign(name);
  slot.state = &it->second;
  return slot.state;
}

TableState& WriteTxn::opened_state(std::string_view name) {
  TableState* state = table_state(name);
  if (state == nullptr) unreachable("table state missing right after the table was opened");
  return *state;
}

Result<void, StorageError> WriteTxn::refusal() const {
  switch (status_) {
    case kUsable: break;
    case kInterrupted: return std::unexpected(StorageError::Interrupted{});
    case kIdsExhausted: return std::unexpected(StorageError::TxnIdExhausted{});
    default: return std::unexpected(StorageError::TransactionFailed{});
  }
  if (cancel_requested(cancel_token)) return std::unexpected(StorageError::Interrupted{});
  return {};
}

StorageError WriteTxn::poison(StorageError error) {
  if (status_ == kUsable) {
    if (error.is<StorageError::TxnIdExhausted>()) {
      status_ = kIdsExhausted;
    } else if (error.is<StorageError::Interrupted>()) {
      status_ = kInterrupted;
    } else {
      status_ = kFailed;
    }
  }
  return error;
}

Result<void, StorageError> WriteTxn::epilogue() {
  ++change_count_;
  if (cancel_requested(cancel_token)) {
    return std::unexpected(poison(StorageError::Interrupted{}));
  }
  auto spilled = spill_if_over();
  if (!spilled) return std::unexpected(poison(std::move(spilled.error())));
  return {};
}

Result<void, StorageError> WriteTxn::check_limits(Bytes key, Bytes value) {
  if (key.size() > kMaxKey) return std::unexpected(StorageError::KeyTooLarge{key.size(), kMaxKey});
  if (value.size() > kMaxValue) {
    return std::unexpected(StorageError::ValueTooLarge{value.size(), kMaxValue});
  }
  return {};
}

Result<std::optional<SecretBuffer>, StorageError> WriteTxn::table_get(std::string_view table,
                                                                       Bytes key) {
  ORV_CHECK(prologue());
  ORV_CHECK(open_table(table));
  TableState& state = opened_state(table);
  const PageId leaf = ORV_TRY(btree::descend(ctx_, state.root, key));
  const btree::Lookup found = ORV_TRY(btree::lookup(ctx_, leaf, key, nullptr));
  std::optional<FoundValue> cell;
  if (found.found) cell = FoundValue{found.value_type, SecretBuffer(found.value)};
  std::optional<SecretBuffer> value = ORV_TRY(materialize_value(std::move(cell)));
  ORV_CHECK(prologue());
  return value;
}

Result<std::optional<WriteTxn::FoundCell>, StorageError> WriteTxn::table_find(std::string_view table, Bytes key) {
  ORV_CHECK(prologue());
  ORV_CHECK(open_table(table));
  TableState& state = opened_state(table);
  const PageId leaf = ORV_TRY(btree::descend(ctx_, state.root, key));
  const btree::Lookup found = ORV_TRY(btree::lookup(ctx_, leaf, key, nullptr));
  ORV_CHECK(prologue());
  if (!found.found) return std::nullopt;
  return FoundCell{found.value_type, found.value};
}

Result<std::optional<WriteTxn::FoundCell>, StorageError> WriteTxn::table_find(std::string_view table, Bytes key,
                                                                           KeyRunMemo& memo) {
  ORV_CHECK(prologue());
  ORV_CHECK(open_table(table));
  TableState& state = opened_state(table);
  PageId leaf = 0;
  PositionHint hint;
  if (memo.leaf != 0 && memo.root == state.root && memo.table == table && page::key_less(memo.last_key, key)) {
    const Page* page = ctx_.pages.get(memo.leaf);
    const std::size_t count = page == nullptr ? 0 : page->cell_count();
    if (count > 0 && page->page_type() == PageType::Leaf &&
        !page::key_less(leaf_node::cell_at(*page, count - 1).key, key)) {
      leaf = memo.leaf;
      hint.leaf = leaf;
      hint.slot = memo.slot;
    }
  }
  if (leaf == 0) leaf = ORV_TRY(btree::descend(ctx_, state.root, key));
  const btree::Lookup found = ORV_TRY(btree::lookup(ctx_, leaf, key, hint.leaf == leaf ? &hint : nullptr));
  ORV_CHECK(prologue());
  if (memo.table != table) memo.table.assign(table);
  memo.root = state.root;
  memo.leaf = leaf;
  memo.slot = static_cast<std::uint16_t>(found.index);
  memo.last_key.assign(key.begin(), key.end());
  if (!found.found) return std::nullopt;
  return FoundCell{found.value_type, found.value};
}

Result<std::optional<SecretBuffer>, StorageError> WriteTxn::materialize_value(
    std::optional<FoundValue> found) {
  if (!found) return std::nullopt;
  switch (found->value_type) {
    case ValueType::Inline:
      ORV_CHECK(charge_read_budget(read_budget, found->value.size()));
      return std::move(found->value);
    case ValueType::Overflow: {
      if (found->value.size() < kOverflowRefSize) {
        return std::unexpected(StorageError::CorruptOverflowChain{fmt::format(
            "overflow reference has {} bytes instead of 8", found->value.size())});
      }
      const OverflowRef ref = OverflowRef::decode(found->value.span());
      return ORV_TRY(read_overflow(ref.first_page, ref.total_length));
    }
    default:
      return std::nullopt;
  }
}

Result<bool, StorageError> WriteTxn::table_insert(std::string_view table, Bytes key, Bytes value,
                                                  bool invalidate_side_cache) {
  ORV_CHECK(prologue());
  ORV_CHECK(check_limits(key, value));
  if (invalidate_side_cache && !table_side_cache.empty()) {
    table_side_cache.erase(std::string(table));
  }
  TableState* opened = table_state(table);
  if (opened == nullptr) {
    ORV_CHECK(open_table(table));
    opened = &opened_state(table);
  }
  TableState& state = *opened;
  if (ORV_TRY(tree_insert_checked(state, key, value)) == btree::AppendResult::Appended) {
    ORV_CHECK(epilogue());
    return true;
  }
  std::optional<LocatedPath> located = ORV_TRY(locate_path(state.root, key));
  const bool new_key = ORV_TRY(stage_overflow(table, key, value, located));
  ORV_CHECK(epilogue());
  return new_key;
}

Result<std::size_t, StorageError> WriteTxn::table_append_cells(std::string_view table, const Page& source,
                                                               std::size_t from, std::size_t to) {
  ORV_CHECK(prologue());
  if (!table_side_cache.empty()) table_side_cache.erase(std::string(table));
  TableState* opened = table_state(table);
  if (opened == nullptr) {
    ORV_CHECK(open_table(table));
    opened = &opened_state(table);
  }
  auto placed = btree::append_cells(ctx_, *opened, source, from, to, kMaxInline);
  if (!placed) return std::unexpected(poison(std::move(placed).error()));
  if (*placed == 0) return std::size_t{0};
  // One change per cell, as table_insert counts them; the epilogue adds the last.
  change_count_ += *placed - 1;
  ORV_CHECK(epilogue());
  return *placed;
}

Result<std::optional<SecretBuffer>, StorageError> WriteTxn::insert_if_absent(
    std::string_view table, Bytes key, Bytes value) {
  ORV_CHECK(prologue());
  ORV_CHECK(check_limits(key, value));
  if (!table_side_cache.empty()) table_side_cache.erase(std::string(table));
  TableState* opened = table_state(table);
  if (opened == nullptr) {
    ORV_CHECK(open_table(table));
    opened = &opened_state(table);
  }
  TableState& state = *opened;
  if (ORV_TRY(tree_insert_checked(state, key, value)) == btree::AppendResult::Appended) {
    ORV_CHECK(epilogue());
    return std::nullopt;
  }
  LocatedPath located = ORV_TRY(locate_path(state.root, key));
  const StagedValue staged = ORV_TRY(write_overflow_chain(value));
  auto outcome = btree::insert_if_absent(ctx_, state, key, staged.value_type,
                                         staged.cell_value(), located.path, located.leaf);
  if (!outcome) return std::unexpected(poison(std::move(outcome).error()));
  if (outcome->inserted) {
    ORV_CHECK(epilogue());
    return std::nullopt;
  }
  if (staged.value_type == ValueType::Overflow) {
    auto freed = free_overflow_chain(OverflowRef::decode(staged.cell_value()).first_page,
                                     cancel_token);
    if (!freed) return std::unexpected(poison(std::move(freed).error()));
  }
  auto existing = materialize_value(
      FoundValue{outcome->existing_type, std::move(outcome->existing_value)});
  if (!existing) return std::unexpected(poison(std::move(existing).error()));
  if (cancel_requested(cancel_token)) return std::unexpected(poison(StorageError::Interrupted{}));
  return std::move(*existing);
}

Result<bool, StorageError> WriteTxn::put_node_id(Bytes candidate) {
  ORV_CHECK(prologue());
  const Bytes key = write_as_bytes(kNodeIdKey);
  if (ORV_TRY(tree_insert_checked(default_tree_, key, candidate)) ==
      btree::AppendResult::Appended) {
    ORV_CHECK(epilogue());
    return true;
  }
  std::optional<LocatedPath> located = ORV_TRY(locate_path(default_tree_.root, key));
  auto staged = write_overflow_chain(candidate);
  if (!staged) return std::unexpected(poison(std::move(staged).error()));
  auto inserted = insert_staged(default_tree_, key, *staged, located);
  if (!inserted) return std::unexpected(poison(std::move(inserted).error()));
  if (inserted->replaced_overflow) {
    auto freed = free_overflow(*inserted->replaced_overflow);
    if (!freed) return std::unexpected(std::move(freed).error());
  }
  ORV_CHECK(epilogue());
  return inserted->new_key;
}

Result<LocatedPath, StorageError> WriteTxn::locate_path(PageId root, Bytes key) {
  LocatedPath located;
  located.leaf = ORV_TRY(btree::descend_path(ctx_, root, key, located.path));
  return located;
}

Result<std::optional<LocatedPath>, StorageError> WriteTxn::locate_leaf(TableState& state,
                                                                       Bytes key,
                                                                       std::size_t value_length) {
  if (value_length <= kMaxInline && btree::append_applies(ctx_, state, key)) return std::nullopt;
  return ORV_TRY(locate_path(state.root, key));
}

Result<std::optional<FoundValue>, StorageError> WriteTxn::lookup_with_path(
    TableState& state, std::optional<LocatedPath>& located, Bytes key) {
  if (!located) return std::nullopt;
  const btree::Lookup found = ORV_TRY(btree::lookup(ctx_, located->leaf, key, &state.hint));
  state.hint = PositionHint{found.found ? 1u : 0u, found.leaf,
                            static_cast<std::uint16_t>(found.index)};
  if (!found.found) return std::nullopt;
  located->slot = found.index;
  return FoundValue{found.value_type, SecretBuffer(found.value)};
}

}  // namespace orvanta
