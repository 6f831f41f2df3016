/*
 * Answers which committed table names share a given directory hash, from an index tied to one
 * commit slot. names_with rebuilds the index by walking the tree when it describes another slot,
 * and advance moves it along with a commit by applying that commit's name changes. Both work under
 * lock_, which keeps names_ and state_ in step.
 */
#include "txn/committed_names.h"

#include <algorithm>

#include "io/commit_slot.h"
#include "io/named_table_directory.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "txn/committed_tree_walk.h"
#include "txn/txn_manager.h"

namespace orvanta {

void CommittedNameHashes::add(Names& names, std::string_view name) {
  std::vector<std::string>& same = names[named_table_hash(name)];
  // The name may be listed already, as when a commit rewrites the descriptor of an existing table,
  // and must not appear twice.
  if (std::find(same.begin(), same.end(), name) == same.end()) same.emplace_back(name);
}

Result<CommittedNameHashes::Names, StorageError> CommittedNameHashes::build(TxnManager& manager,
                                                                           const CommitSlot& snapshot,
                                                                           const CancelTokenRef& token) {
  Names names;
  if (snapshot.named_table_root == CommitSlot::kNoPage) return names;
  ORV_CHECK(walk_committed_leaves(manager, snapshot, snapshot.named_table_root, token,
                                  [&](const Page& leaf) -> Result<void, StorageError> {
                                    for (std::size_t i = 0; i < leaf.cell_count(); ++i) {
                                      if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
                                      const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, i);
                                      // A tombstone marks a deleted name, which no longer occupies
                                      // its hash.
                                      if (cell.value_type == ValueType::Tombstone) continue;
                                      add(names, std::string_view(reinterpret_cast<const char*>(cell.key.data()),
                                                                  cell.key.size()));
                                    }
                                    return {};
                                  }));
  return names;
}

Result<std::vector<std::string>, StorageError> CommittedNameHashes::names_with(
    TxnManager& manager, const std::shared_ptr<const CommitSlot>& snapshot, std::uint32_t hash,
    const CancelTokenRef& token) {
  const bool current = snapshot == manager.committed();  // before lock_: commits take it inside theirs
  std::lock_guard hold(lock_);
  // Slots are compared by address. state_ shares ownership of its slot, so that address cannot be
  // reused by a newer slot while the index refers to it.
  if (state_ != snapshot) {
    Names built = ORV_TRY(build(manager, *snapshot, token));
    // An index built for an older snapshot serves this one answer and is discarded, leaving the
    // kept index as it was. Its list can therefore be moved out, while the kept one below is
    // copied.
    if (!current) {
      auto it = built.find(hash);
      return it == built.end() ? std::vector<std::string>{} : std::move(it->second);
    }
    names_ = std::move(built);
    state_ = snapshot;
  }
  auto it = names_.find(hash);
  return it == names_.end() ? std::vector<std::string>{} : it->second;
}

void CommittedNameHashes::advance(const CommitSlot& from, const std::shared_ptr<const CommitSlot>& to,
                                  const Changes& changes) {
  std::lock_guard hold(lock_);
  if (state_.get() != &from) {
    state_.reset();
    names_.clear();
    return;
  }
  // A tree whose root stayed is the same tree: a changed page is copied to
  // a new id first, the root included.
  if (from.named_table_root != to->named_table_root) {
    // The root moved but the changes are not listed, so keeping the index could miss a new name.
    // Dropping it makes the next look-up rebuild.
    if (!changes.known) {
      state_.reset();
      names_.clear();
      return;
    }
    // Removals go before additions: a name in both lists ends up present. The other order would
    // lose it, and the index may list a name too many but not miss one.
    for (const std::string& name : changes.removed) {
      auto it = names_.find(named_table_hash(name));
      if (it == names_.end()) continue;
      std::erase(it->second, name);
      if (it->second.empty()) names_.erase(it);
    }
    for (const std::string& name : changes.written) add(names_, name);
  }
  // Reached also when the root stayed the same; then the names still hold and only the slot they
  // describe changes.
  state_ = to;
}

}  // namespace orvanta
