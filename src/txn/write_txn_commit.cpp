// WriteTxn::commit: refuses a transaction that may not commit, writes the
// descriptors of changed named tables into the named-table tree, and hands
// the rest to TxnManager::commit.
#include <set>

#include "io/commit_slot.h"
#include "io/named_table_directory.h"
#include "txn/table_descriptor.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

std::span<const std::uint8_t> commit_as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// With Off, descriptor writes may wait while the slot's directory can carry
// every changed table: no table changed its depth and at most six entries
// (these tables and the stale ones carried over) are needed.
bool WriteTxn::descriptors_can_wait() const {
  if (named_tables_changed_ || manager_.sync_mode() != SyncMode::Off) return false;
  std::set<std::string> names;
  for (const auto& [name, state] : table_states_) {
    auto opened = opened_roots_.find(name);
    if (opened == opened_roots_.end() || opened->second.depth != state.depth) return false;
    names.insert(name);
  }
  std::unordered_set<std::uint32_t> hashes;
  for (const auto& [name, root] : opened_roots_) names.insert(name);
  for (const std::string& name : names) hashes.insert(named_table_hash(name));
  const bool legacy = snapshot_->format != SlotFormat::Authenticated;
  std::size_t count = names.size();
  for (const NamedTableEntry& e : snapshot_->directory) {
    if (hashes.count(e.name_hash) != 0) continue;
    if (legacy || (e.entry_count & NamedTableEntry::kStaleMark) != 0) ++count;
  }
  return count < 7;
}

Result<WriteTxn::DescriptorWrites, StorageError> WriteTxn::write_descriptors() {
  DescriptorWrites out;
  out.named_table_root = snapshot_->named_table_root;
  if (table_states_.empty() && !named_tables_changed_) return out;
  if (descriptors_can_wait()) return out;
  ORV_CHECK(load_named_table_tree());
  for (const auto& [name, state] : table_states_) {
    auto opened = opened_roots_.find(name);
    if (opened != opened_roots_.end() && opened->second.root == state.root &&
        opened->second.depth == state.depth) {
      continue;
    }
    ORV_CHECK(prologue());
    const auto value = TableDescriptor{state.root, state.entry_count, state.depth, 0}.encode();
    TreePath path;
    const PageId leaf = ORV_TRY(btree::descend_path(ctx_, named_table_tree_->root,
                                                    commit_as_bytes(name), path));
    ORV_CHECK(btree::insert(ctx_, *named_table_tree_, commit_as_bytes(name), ValueType::Inline, value,
                            path, leaf, nullptr));
    out.hashes.insert(named_table_hash(name));
  }
  out.named_table_root = named_table_tree_->root;
  return out;
}

// Every name the tree may have gained is a table state's (descriptors are
// written only from those); every name it may have lost was opened from the
// committed tree and has no table state now (dropped or renamed), and is
// listed only when the tree holds it no more.
Result<void, StorageError> WriteTxn::list_name_changes() {
  name_changes_ = CommittedNameHashes::Changes{};
  for (const auto& [name, state] : table_states_) name_changes_.written.push_back(name);
  if (named_table_tree_) {
    for (const auto& [name, root] : opened_roots_) {
      if (table_states_.count(name) != 0) continue;
      if (!ORV_TRY(named_in_tree(name))) name_changes_.removed.push_back(name);
    }
  }
  name_changes_.known = true;
  return {};
}

Result<std::uint64_t, StorageError> WriteTxn::commit(std::unique_ptr<WriteTxn> txn) {
  ORV_CHECK(txn->prologue());
  const DescriptorWrites writes = ORV_TRY(txn->write_descriptors());
  ORV_CHECK(txn->list_name_changes());
  const std::uint64_t generation =
      ORV_TRY(txn->manager_.commit(*txn, writes.named_table_root, writes.hashes));
  txn->finished_ = true;
  return generation;
}

}  // namespace orvanta
