/*
 * Finds committed table names that share a directory hash and refuses a name whose hash is among
 * them. The first get_or_init walks the named-table tree through a Builder and installs the
 * resulting map; later calls read that map without the lock. This works because the map is
 * complete before built_ is set and does not change afterwards.
 */
#include "txn/collision_index.h"

#include <mutex>

#include "io/commit_slot.h"
#include "io/named_table_directory.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "txn/committed_tree_walk.h"
#include "txn/table_descriptor.h"
#include "txn/txn_manager.h"

namespace orvanta {

void NamedTableCollisionIndex::Builder::add(std::string_view name) {
  const std::uint32_t hash = named_table_hash(name);
  auto [it, inserted] = first_.try_emplace(hash, name);
  // With a and b on one hash, a goes to first_ and b completes the pair. Meeting a again is no
  // collision, and a third name leaves the recorded pair as it is.
  if (inserted || it->second == name || collisions_.count(hash) != 0) return;
  collisions_.emplace(hash, std::make_pair(it->second, std::string(name)));
}

void NamedTableCollisionIndex::install(Collisions collisions) {
  collisions_ = std::move(collisions);
  // The release store comes after the map is in place and pairs with the acquire load in built():
  // a thread that sees true also sees the whole map.
  built_.store(true, std::memory_order_release);
}

Result<NamedTableCollisionIndex::Collisions, StorageError> NamedTableCollisionIndex::build(
    TxnManager& manager, const CancelTokenRef& token) {
  const std::shared_ptr<const CommitSlot> snapshot = manager.committed();
  Builder builder;
  if (snapshot->named_table_root == CommitSlot::kNoPage) return builder.finish();
  ORV_CHECK(walk_committed_leaves(
      manager, *snapshot, snapshot->named_table_root, token,
      [&](const Page& leaf) -> Result<void, StorageError> {
        for (std::size_t i = 0; i < leaf.cell_count(); ++i) {
          if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
          const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, i);
          if (cell.value_type == ValueType::Tombstone) continue;
          builder.add(std::string_view(reinterpret_cast<const char*>(cell.key.data()),
                                       cell.key.size()));
        }
        return {};
      }));
  return builder.finish();
}

Result<void, StorageError> NamedTableCollisionIndex::get_or_init(TxnManager& manager,
                                                                 std::string_view name,
                                                                 const CancelTokenRef& token) {
  if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
  if (!built()) {
    std::lock_guard hold(lock_);
    if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
    // Tested again because another thread may have built the index during the wait for the lock. A
    // failed build returns before install, so built_ stays false.
    if (!built()) install(ORV_TRY(build(manager, token)));
  }
  if (collisions_.empty()) return {};
  const std::uint32_t hash = named_table_hash(name);
  auto it = collisions_.find(hash);
  if (it == collisions_.end()) return {};
  const auto& [first, second] = it->second;
  // The error names the other holder: for the pair a and b, asking for a reports b, while b or a
  // third name reports a.
  return std::unexpected(StorageError::NamedTableHashCollision{
      table_name_text(name), table_name_text(name == first ? second : first), hash});
}

}  // namespace orvanta
