/*
 * Lists the named tables of one read snapshot and wraps each in a SyncTree that records which of
 * its pages the peer may ask about. The listing walks the named-table tree, drops trees of TEMP
 * tables and reads each remaining root for its hash when digests are maintained. The trees share
 * ownership of the snapshot, so it stays open as long as one of them exists. Separate checks cover
 * reserved names, catalog definitions and lists advertised by a peer.
 */
#include "sync/sync_tree.h"

#include <fmt/core.h>

#include <unordered_map>
#include <unordered_set>

#include "common/identifier.h"
#include "common/lossy_utf8.h"
#include "common/reserved_names.h"
#include "io/commit_slot.h"
#include "io/named_table_directory.h"
#include "page/leaf_node.h"
#include "page/page_decode.h"
#include "txn/read_txn.h"
#include "txn/table_descriptor.h"
#include "txn/txn_manager.h"

namespace orvanta::sync {
namespace {

StorageError corrupt_listing() { return StorageError::DatabaseCorrupted{}; }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct FoundTable {
  std::string name;
  PageId root = 0;
};

// The named-table tree, depth-first from its root; tables in the order their
// cells are met. A branch pushes its cells' children in slot order, then its
// right-most child, which is therefore taken next.
Result<std::vector<FoundTable>, StorageError> walk_named_tables(ReadTxn& snapshot) {
  std::vector<FoundTable> found;
  const PageId root = snapshot.snapshot().named_table_root;
  // A database without a named-table tree gives an empty list, not an error.
  if (root == CommitSlot::kNoPage) return found;
  const std::vector<NamedTableEntry>& directory = snapshot.snapshot().directory;
  std::unordered_set<std::string> names;
  // Maps each hash to the name that produced it, so a collision error can give both names.
  std::unordered_map<std::uint32_t, std::string> hashes;  // this listing's collision index
  PageIdSet visited;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    if (cancel_requested(snapshot.cancel_token)) return std::unexpected(StorageError::Interrupted{});
    const PageId id = stack.back();
    stack.pop_back();
    // A page met twice means a cycle or a shared child. Failing here also guarantees that the walk
    // ends on a damaged tree.
    if (!visited.insert(id).second) return std::unexpected(corrupt_listing());
    const SharedPage page = ORV_TRY(snapshot.read_verified_page(id));
    switch (page->page_type()) {
      case PageType::Branch: {
        auto children = branch_node::decode_children(*page);
        if (!children) return std::unexpected(corrupt_listing());
        for (const branch_node::DecodedChild& child : *children) stack.push_back(child.child);
        stack.push_back(page->right_child());
        break;
      }
      case PageType::Leaf: {
        for (std::size_t i = 0; i < page->cell_count(); ++i) {
          const leaf_node::LeafCell cell = leaf_node::cell_at(*page, i);
          // A tombstone marks a removed table, so it is skipped before the checks on value type
          // and duplicates.
          if (cell.value_type == ValueType::Tombstone) continue;
          if (cell.value_type != ValueType::Inline) return std::unexpected(corrupt_listing());
          std::string name(as_text(cell.key));
          // Tested ahead of the hash, because a repeated name has the same hash and would
          // otherwise be reported as a collision of two names.
          if (names.contains(name)) return std::unexpected(corrupt_listing());
          const std::uint32_t hash = named_table_hash(name);
          if (auto [at, fresh] = hashes.emplace(hash, name); !fresh) {
            return std::unexpected(StorageError::NamedTableHashCollision{name, at->second, hash});
          }
          const std::optional<TableDescriptor> descriptor = TableDescriptor::decode(cell.value);
          if (!descriptor) return std::unexpected(corrupt_listing());
          // The directory's root wins over the one stored in the cell. With 12 in the descriptor
          // and 40 in the directory the table is listed at 40; the descriptor must still decode.
          const std::optional<NamedTableRoot> entry = lookup_named_table(directory, name);
          // The set takes its copy before the next statement moves the name away.
          names.insert(name);
          found.push_back({std::move(name), entry ? entry->root : descriptor->root});
        }
        break;
      }
      default:
        return std::unexpected(
            StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
  }
  return found;
}

}  // namespace

// Starts with the root as the only page open to digests. With root 5, may_digest(5) holds at once,
// while may_digest(9) fails until allow_digests adds 9.
SyncTree::SyncTree(std::shared_ptr<ReadTxn> snapshot, PageId root_page,
                   const MerkleHash& root_hash, bool has_digests)
    : snapshot_(std::move(snapshot)),
      root_page_(root_page),
      root_hash_(root_hash),
      has_digests_(has_digests),
      digest_pages_{root_page} {}

bool SyncTree::may_digest(PageId page) const {
  std::lock_guard guard(lock_);
  return digest_pages_.contains(page);
}

bool SyncTree::may_list(PageId page) const {
  // root_page_ doesn't change after construction, so it is read without the lock. A table that
  // fits in one leaf can thus be listed without a prior digest.
  if (page == root_page_) return true;
  std::lock_guard guard(lock_);
  return entry_leaves_.contains(page);
}

// Permissions only grow, and adding a page again changes nothing.
void SyncTree::allow_digests(std::span<const PageId> pages) {
  std::lock_guard guard(lock_);
  digest_pages_.insert(pages.begin(), pages.end());
}

void SyncTree::allow_entries(PageId leaf) {
  std::lock_guard guard(lock_);
  entry_leaves_.insert(leaf);
}

// One underscore is not enough: "_schema" is an ordinary name here, "__idx_users" is reserved.
bool is_reserved_table_name(std::string_view name) noexcept { return name.starts_with("__"); }

bool is_session_table_tree(std::string_view name) noexcept {
  // The empty owner matches the rows' own tree; the others match trees built on it.
  // "__idx___temp_3_t" loses "__idx_", and the rest starts with the TEMP prefix, so it counts;
  // "__idx_users" does not.
  for (const std::string_view owner : {"", "__idx_", "__annseg_"}) {
    if (name.starts_with(owner) && name.substr(owner.size()).starts_with(kSessionTablePrefix)) return true;
  }
  return false;
}

std::string reserved_table_text(std::string_view name) {
  return fmt::format(
      "all-table sync does not support reserved table '{}'",
      lossy_utf8({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
}

bool is_catalog_tree_name(std::string_view name) noexcept {
  return name == "_schema" || name == "_views" || name == "_triggers" || name == "_matviews";
}

std::optional<std::string> reserved_definition_text(std::span<const std::uint8_t> name) {
  const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  std::string detail;
  if (text.empty()) {
    detail = "a name must not be empty";
  } else if (const auto reserved = reserved_name_of(ascii_lowercase(text).view())) {
    detail = reserved_name_detail(*reserved);
  } else {
    return std::nullopt;
  }
  return fmt::format("a definition named '{}' cannot be synced: {}", lossy_utf8(name), detail);
}

Result<LocalTableList, StorageError> list_sync_tables(TxnManager& manager) {
  return list_sync_tables(manager.begin_read());
}

// Takes over the reader. If the listing fails, or no table is left to hold it, the snapshot is
// released on return.
Result<LocalTableList, StorageError> list_sync_tables(std::unique_ptr<ReadTxn> reader) {
  if (cancel_requested(reader->cancel_token)) return std::unexpected(StorageError::Interrupted{});
  std::shared_ptr<ReadTxn> snapshot(std::move(reader));
  std::vector<FoundTable> found = ORV_TRY(walk_named_tables(*snapshot));
  // Under other schemes the root pages aren't read here and the hashes stay zero, so equal hashes
  // then say nothing about equal content. has_digests() tells the two cases apart.
  const bool has_digests = snapshot->snapshot().merkle_scheme == MerkleScheme::Maintained;
  LocalTableList list;
  list.generation = snapshot->generation();
  list.tables.reserve(found.size());
  for (FoundTable& table : found) {
    // Must come before the caller's reserved-name check, since TEMP names also begin with "__" and
    // would otherwise block the whole sync.
    if (is_session_table_tree(table.name)) continue;
    MerkleHash hash{};
    if (has_digests) {
      const SharedPage root = ORV_TRY(snapshot->read_verified_page(table.root));
      hash = root->subtree_digest();
    }
    list.tables.push_back(
        {std::move(table.name), std::make_unique<SyncTree>(snapshot, table.root, hash, has_digests)});
  }
  return list;
}

Result<void, std::string> validate_table_list(std::span<const TableInfo> tables) {
  // Holds views into the caller's names, which is enough because the set doesn't outlive the call.
  std::unordered_set<std::string_view> names;
  std::unordered_set<PageId> roots;
  for (const TableInfo& table : tables) {
    if (table.name.empty() || table.name.size() > kMaxSyncKey) {
      return std::unexpected(
          fmt::format("invalid advertised table name length {}", table.name.size()));
    }
    if (is_reserved_table_name(table.name)) return std::unexpected(reserved_table_text(table.name));
    const std::string shown = lossy_utf8(
        {reinterpret_cast<const std::uint8_t*>(table.name.data()), table.name.size()});
    if (!names.insert(table.name).second) {
      return std::unexpected(fmt::format("table '{}' was advertised more than once", shown));
    }
    // Tested before the root goes into the set, so two tables without a root are reported as
    // invalid and not as sharing a page.
    if (table.root_page == CommitSlot::kNoPage) {
      return std::unexpected(fmt::format("table '{}' advertised an invalid root page", shown));
    }
    // Each table needs a tree of its own: if "a" and "b" both give root 7, the list is refused at
    // "b".
    if (!roots.insert(table.root_page).second) {
      return std::unexpected(
          fmt::format("root page {} was advertised for more than one table", table.root_page));
    }
  }
  return {};
}

// The pointer refers into the list and is valid only while its table vector is left alone; null
// means that no name is reserved.
const LocalTable* find_reserved_table(const LocalTableList& list) noexcept {
  for (const LocalTable& table : list.tables) {
    if (is_reserved_table_name(table.name)) return &table;
  }
  return nullptr;
}

}  // namespace orvanta::sync
