/*
 * Serves and checks the steps of a page-by-page tree comparison over one snapshot. page_digest
 * describes a branch by its children or a leaf by its type, and records in the SyncTree which ids
 * may be asked for next: children for further digests, a leaf for its entries. leaf_entries lists
 * a leaf only when the tree permits it, with overflow values read in full. validate_digest needs
 * no tree and tests a digest's shape against the id that was expected.
 */
#include "sync/page_digest.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_set>

#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page_decode.h"
#include "txn/overflow_verified.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sync {
namespace {

StorageError corrupt() { return StorageError::DatabaseCorrupted{}; }

StorageError wrong_type(PageId id, std::uint16_t type) {
  return StorageError::InvalidPageType{id, type};
}

// The value length a cell carries: an overflow reference's total length.
std::uint64_t carried_length(const leaf_node::LeafCell& cell) {
  if (cell.value_type == ValueType::Overflow) return OverflowRef::decode(cell.value).total_length;
  return cell.value.size();
}

// The size pass: every limit over all cells, before anything is copied.
Result<void, StorageError> check_leaf_sizes(const Page& page) {
  // Starts at the fixed response cost and adds overhead, key and value for each cell, so an empty
  // leaf passes at once.
  std::uint64_t size = kLeafResponseBase;
  for (std::size_t i = 0; i < page.cell_count(); ++i) {
    const leaf_node::LeafCell cell = leaf_node::cell_at(page, i);
    // For an overflow value this is the length its reference declares, so no overflow page is read
    // to enforce the limits.
    const std::uint64_t length = carried_length(cell);
    if (length > kMaxSyncValue) {
      return std::unexpected(StorageError::Sync{fmt::format(
          "value is {} bytes, sync limit is {}; streaming sync is required", length,
          kMaxSyncValue)});
    }
    const std::uint64_t record = kLeafRecordOverhead + cell.key.size() + length;
    // Compares against the remaining room instead of adding first, as an unsigned sum would wrap
    // to a small number and pass the limit below.
    if (size > UINT64_MAX - record) {
      return std::unexpected(StorageError::Sync{"sync response size overflow"});
    }
    size += record;
    if (size > kMaxSyncPayload) {
      return std::unexpected(StorageError::Sync{fmt::format(
          "leaf response is {} bytes, sync payload limit is {}", size, kMaxSyncPayload)});
    }
  }
  return {};
}

Bytes copy_bytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

Result<PageDigest, StorageError> page_digest(SyncTree& tree, PageId id) {
  // A page id the tree has not permitted is answered like a corrupt database, before any page is
  // read.
  if (!tree.may_digest(id)) return std::unexpected(corrupt());
  const SharedPage page = ORV_TRY(tree.snapshot().read_verified_page(id));
  const PageType type = page->page_type();
  if (type != PageType::Branch && type != PageType::Leaf) {
    return std::unexpected(wrong_type(id, static_cast<std::uint16_t>(type)));
  }
  PageDigest digest;
  digest.page_id = id;
  digest.page_type = static_cast<std::uint16_t>(type);
  // Without digests in the tree the hash keeps its default value.
  if (tree.has_digests()) digest.hash = page->subtree_digest();
  if (type == PageType::Leaf) {
    // read_verified_page has applied every leaf rule (page::decode_checked):
    // a malformed leaf is DatabaseCorrupted there, before it is allowed here.
    tree.allow_entries(id);
    return digest;
  }
  auto children = branch_node::decode_children(*page);
  if (!children) return std::unexpected(corrupt());
  // One more than the decoded cells, for the right child: three decoded children give four ids,
  // the right child last.
  digest.children.reserve(children->size() + 1);
  for (const branch_node::DecodedChild& child : *children) digest.children.push_back(child.child);
  digest.children.push_back(page->right_child());
  // Reached only after every child has been decoded, so a branch that fails to decode permits
  // nothing.
  tree.allow_digests(digest.children);
  return digest;
}

Result<void, StorageError> validate_digest(PageId expected, const PageDigest& digest) {
  if (expected == kInvalidPageId || digest.page_id != expected) return std::unexpected(corrupt());
  // page_type is a raw number, so a value outside the enum lands in default and is reported as it
  // came.
  switch (static_cast<PageType>(digest.page_type)) {
    case PageType::Branch: {
      const std::vector<PageId>& children = digest.children;
      // The count is limited before the set is filled, which bounds the work below.
      if (children.empty() || children.size() > kMaxDigestChildren) {
        return std::unexpected(corrupt());
      }
      std::unordered_set<PageId> seen;
      for (const PageId child : children) {
        // With expected 7, the children {3, 9, 3} fail at the second 3, because insert reports it
        // as already present, and {3, 7} fails because a page cannot be its own child.
        if (child == kInvalidPageId || child == expected || !seen.insert(child).second) {
          return std::unexpected(corrupt());
        }
      }
      return {};
    }
    case PageType::Leaf:
      if (!digest.children.empty()) return std::unexpected(corrupt());
      return {};
    default:
      return std::unexpected(wrong_type(expected, digest.page_type));
  }
}

Result<std::vector<DiffEntry>, StorageError> leaf_entries(SyncTree& tree, PageId id) {
  // Permission to list is separate from permission to digest: page_digest grants it once it has
  // seen that the page is a leaf.
  if (!tree.may_list(id)) return std::unexpected(corrupt());
  ReadTxn& snapshot = tree.snapshot();
  const SharedPage page = ORV_TRY(snapshot.read_verified_page(id));
  if (page->page_type() != PageType::Leaf) {
    return std::unexpected(wrong_type(id, static_cast<std::uint16_t>(page->page_type())));
  }
  // The leaf rules held when the page was read (see page_digest).
  ORV_CHECK(check_leaf_sizes(*page));
  // Ties the overflow reads to the snapshot the leaf came from, along with its cancel token and
  // read budget.
  const VerifiedChainSnapshot chains{snapshot.manager().page_io(), snapshot.manager().cipher(),
                                     snapshot.high_water_mark(),   snapshot.snapshot_txn_id(),
                                     snapshot.snapshot().merkle_scheme, snapshot.cancel_token,
                                     snapshot.read_budget};
  std::vector<DiffEntry> entries;
  entries.reserve(page->cell_count());
  for (std::size_t i = 0; i < page->cell_count(); ++i) {
    const leaf_node::LeafCell cell = leaf_node::cell_at(*page, i);
    DiffEntry entry;
    entry.key = copy_bytes(cell.key);
    // The stored type is passed on unchanged, so an entry marked Overflow carries the whole value,
    // not the reference.
    entry.value_type = static_cast<std::uint8_t>(cell.value_type);
    if (cell.value_type == ValueType::Overflow) {
      const OverflowRef ref = OverflowRef::decode(cell.value);
      // A chain that fails to read ends the call with its error, and the entries gathered so far
      // are dropped.
      const SecretBuffer value =
          ORV_TRY(read_overflow_verified(chains, ref.first_page, ref.total_length));
      entry.value = copy_bytes(value.span());
    } else {
      entry.value = copy_bytes(cell.value);
    }
    entries.push_back(std::move(entry));
  }
  // Entries stand in the leaf's cell order; a leaf without cells gives an empty list.
  return entries;
}

}  // namespace orvanta::sync
