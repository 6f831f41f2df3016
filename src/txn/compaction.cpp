// compact_database: the numbering, digest and write passes, then the header.
#include "txn/compaction.h"

#include <array>

#include "crypto/page_cipher.h"
#include "io/commit_slot.h"
#include "io/file_header.h"
#include "io/page_io.h"
#include "txn/compaction_digests.h"
#include "txn/compaction_state.h"
#include "txn/txn_manager.h"
#include "txn/verified_tree_walk.h"
#include "txn/writer_flag_hold.h"

namespace orvanta {
namespace {

StorageError compaction_corrupt() { return StorageError::DatabaseCorrupted{}; }

// Collects the live entries, where live means a non-zero root or depth. Two live entries with one
// hash would leave it open which root replaces the table's descriptor, so that counts as
// corruption.
Result<void, StorageError> index_directory(const CommitSlot& snapshot, CompactionState& state) {
  for (const NamedTableEntry& entry : snapshot.directory) {
    if (entry.root == 0 && entry.depth == 0) continue;
    if (state.directory_index.count(entry.name_hash) != 0) return std::unexpected(compaction_corrupt());
    // The stored position is the one push_back fills next: with two tables collected, the third is
    // indexed as 2. The emplace therefore has to come first.
    state.directory_index.emplace(entry.name_hash, state.directory.size());
    state.directory.push_back({entry.name_hash, entry.entry_count & ~NamedTableEntry::kStaleMark,
                               entry.root, entry.depth});
  }
  return {};
}

// The verified walk that gives every page it takes the next new id.
Result<void, StorageError> number_tree(const VerifiedSource& source, CompactionState& state,
                                       PageId root) {
  return verified_tree_walk(
      source, root, [&](PageId p) { return state.page_map.count(p) != 0; },
      [&](PageId p) -> Result<void, StorageError> {
        if (cancel_requested(state.cancel)) return std::unexpected(StorageError::Interrupted{});
        // Tested before the increment, so the value that marks an absent page is not handed out as
        // an id.
        if (state.next_id == kInvalidPageId) return std::unexpected(compaction_corrupt());
        state.page_map.emplace(p, state.next_id++);
        return {};
      });
}

// Numbers every reachable page; returns the roots of the digest pass in order.
Result<std::vector<PageId>, StorageError> number_pages(const VerifiedSource& source,
                                                       const CommitSlot& snapshot,
                                                       CompactionState& state) {
  std::vector<PageId> roots{snapshot.root};
  ORV_CHECK(number_tree(source, state, snapshot.root));
  if (snapshot.named_table_root != CommitSlot::kNoPage) {
    PageIdSet fresh;
    const auto tables =
        ORV_TRY(collect_named_table_roots(source, snapshot.named_table_root, fresh));
    std::vector<PageId> kept;
    for (const auto& [hash, root] : tables) {
      state.tree_names.insert(hash);
      // A table that also has a live directory entry is left out of kept. Its descriptor's root is
      // about to be replaced by the directory's, which the last loop numbers; numbering the old
      // root here as well would copy pages that nothing in the new file refers to.
      if (state.directory_index.count(hash) == 0) kept.push_back(root);
    }
    ORV_CHECK(number_tree(source, state, snapshot.named_table_root));
    // Both later passes use tree_leaves to recognise leaves whose values are table descriptors, so
    // the set has to be complete before either starts.
    ORV_CHECK(collect_named_table_leaves(source, snapshot.named_table_root, state.tree_leaves));
    for (PageId root : kept) ORV_CHECK(number_tree(source, state, root));
    roots.push_back(snapshot.named_table_root);
    roots.insert(roots.end(), kept.begin(), kept.end());
  }
  // Live tables are numbered whether or not the named-table tree knows them;
  // remap_directory_entries later decides which of them stay in the slot.
  for (const DirectoryTable& table : state.directory) {
    ORV_CHECK(number_tree(source, state, table.root));
    roots.push_back(table.root);
  }
  return roots;
}

// Walks page_map in its unspecified hash order, so pages reach the destination out of sequence;
// each goes to the offset of its new id. The source page is read again, because the digest pass
// keeps digests and not pages.
Result<void, StorageError> write_pages(const VerifiedSource& source, const CompactionState& state,
                                       const PageCipher& cipher, PageIo& destination) {
  PageIo::PageSlot slot{};  // ciphertext: nothing to wipe
  for (const auto& [old, fresh] : state.page_map) {
    if (cancel_requested(state.cancel)) return std::unexpected(StorageError::Interrupted{});
    const SharedPage page = ORV_TRY(read_source_page(source, old));
    ORV_CHECK(rewrite_page(state, old, *page));
    // Both digest maps are keyed by source id, hence the lookup by old although the page already
    // carries its new id. Overflow pages behind a chain head are in neither map and keep the
    // digest field they were read with.
    if (auto d = state.subtree_digests.find(old); d != state.subtree_digests.end()) {
      page->set_subtree_digest(d->second);
    } else if (auto p = state.payload_digests.find(old); p != state.payload_digests.end()) {
      page->set_subtree_digest(p->second);
    }
    // Computed after the last change to the page; any earlier and it would describe bytes that are
    // no longer there.
    page->set_checksum(page->compute_checksum());
    encrypt_page_with_keys(cipher.page_dek(), cipher.page_mac_key(), fresh, cipher.mac_context(),
                           page->bytes(), slot);
    ORV_CHECK(destination.write_page(PageIo::page_offset(fresh), slot));
  }
  return {};
}

// Keeps the slot's entries in order but empties those whose table is in the tree, since
// rewrite_descriptor moves their root, count and depth there. An entry absent from the tree stays
// live: with root 40, depth 2, count 7 and page 40 renumbered to 12, it becomes root 12, depth 2,
// count 7 with the stale mark set.
Result<std::vector<NamedTableEntry>, StorageError> remap_directory_entries(
    const CommitSlot& snapshot, const CompactionState& state) {
  std::vector<NamedTableEntry> out;
  for (const NamedTableEntry& entry : snapshot.directory) {
    NamedTableEntry next{entry.entry_count & ~NamedTableEntry::kStaleMark, entry.name_hash, 0, 0};
    const bool in_tree = state.tree_names.count(entry.name_hash) != 0;
    if (!in_tree && (entry.root != 0 || entry.depth != 0)) {
      next.entry_count |= NamedTableEntry::kStaleMark;
      next.root = ORV_TRY(state.new_id(entry.root));
      next.depth = entry.depth;
    }
    out.push_back(next);
  }
  return out;
}

Result<CommitSlot, StorageError> new_slot(const CommitSlot& snapshot, const CompactionState& state,
                                          const MerkleHash& merkle_root, const PageCipher& cipher) {
  CommitSlot slot;
  slot.txn_id = snapshot.txn_id;
  slot.root = ORV_TRY(state.new_id(snapshot.root));
  slot.tree_depth = snapshot.tree_depth;
  slot.merkle_scheme = MerkleScheme::Maintained;
  slot.entry_count = snapshot.entry_count;
  slot.named_table_root = snapshot.named_table_root == CommitSlot::kNoPage
                              ? CommitSlot::kNoPage
                              : ORV_TRY(state.new_id(snapshot.named_table_root));
  // Ids are dense from 0, so next_id is both the page count and the first unused id: pages 0, 1
  // and 2 give 3 in both fields.
  slot.total_pages = state.next_id;
  slot.high_water_mark = state.next_id;
  slot.pending_free_head = CommitSlot::kNoPage;
  slot.mac_context = snapshot.mac_context;
  slot.key_check = snapshot.key_check;
  slot.merkle_root = merkle_root;
  slot.directory = ORV_TRY(remap_directory_entries(snapshot, state));
  // Sealing follows the last assignment; a field changed afterwards would no longer match the
  // seal.
  slot.seal(cipher.page_mac_key());
  return slot;
}

}  // namespace

// The passes depend on each other in this order. Digests need the finished page_map, because
// named-table leaves are hashed with their new ids in place, and the write pass needs every
// digest.
Result<void, StorageError> compact_database(TxnManager& manager, PageIo& destination,
                                            const CancelTokenRef& cancel) {
  // Taken before the snapshot is read; otherwise a commit could land in between and reuse pages
  // the snapshot still names.
  const WriterFlagHold hold = ORV_TRY(WriterFlagHold::take(manager));
  const CommitSlot snapshot = manager.stats();
  const PageCipher& cipher = manager.cipher();
  const VerifiedSource source{manager.page_io(), cipher, snapshot.high_water_mark};
  CompactionState state;
  state.cancel = cancel;
  ORV_CHECK(index_directory(snapshot, state));
  const std::vector<PageId> roots = ORV_TRY(number_pages(source, snapshot, state));
  for (PageId root : roots) ORV_CHECK(compute_subtree_digest(source, state, root));
  // The digest is filed under the old root id. The iterator stays valid until new_slot uses it, as
  // nothing adds to the map after this point.
  const auto merkle_root = state.subtree_digests.find(snapshot.root);
  if (merkle_root == state.subtree_digests.end()) return std::unexpected(compaction_corrupt());

  // The offset of the first unused id is the end of the last page: three pages give 512 + 3 * 8208
  // = 25136 bytes.
  ORV_CHECK(destination.set_len(PageIo::page_offset(state.next_id)));
  ORV_CHECK(write_pages(source, state, cipher, destination));
  FileHeader::Bytes raw{};
  // Starting from the source's header carries over every field except the slots and the selector,
  // which are replaced below.
  ORV_CHECK(manager.page_io().read_at(0, raw));
  FileHeader header = ORV_TRY(FileHeader::parse(raw));
  const CommitSlot slot = ORV_TRY(new_slot(snapshot, state, merkle_root->second, cipher));
  header.slots = {slot, slot};
  header.selector = 0;
  const FileHeader::Bytes out = header.serialize();
  ORV_CHECK(destination.write_at(0, out));
  return destination.sync();
}

}  // namespace orvanta
