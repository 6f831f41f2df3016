// backup_database: verify what the committed state reaches, then copy it.
#include "txn/backup.h"

#include <algorithm>

#include "common/endian.h"
#include "io/commit_slot.h"
#include "io/file_header.h"
#include "io/page_io.h"
#include "txn/pending_free.h"
#include "txn/txn_manager.h"
#include "txn/verified_tree_walk.h"
#include "txn/writer_flag_hold.h"

namespace orvanta {
namespace {

StorageError backup_corrupt() { return StorageError::DatabaseCorrupted{}; }

// Both callbacks work on the caller's copy_set, so pages recorded for one tree are already known
// when the next tree is walked. The set has to be carried through all the walks of a run.
Result<void, StorageError> collect_backup_pages(const VerifiedSource& source, PageId root,
                                                PageIdSet& copy_set, const CancelTokenRef& cancel) {
  return verified_tree_walk(
      source, root, [&](PageId p) { return copy_set.count(p) != 0; },
      [&](PageId p) -> Result<void, StorageError> {
        if (cancel_requested(cancel)) return std::unexpected(StorageError::Interrupted{});
        copy_set.insert(p);
        return {};
      });
}

// The pages of the pending-free chain join the copy; the pages it lists do not.
Result<void, StorageError> collect_pending_free_chain(const VerifiedSource& source, PageId head,
                                                      PageIdSet& copy_set) {
  PageIdSet chain;
  for (PageId id = head; id != kInvalidPageId;) {
    // Each chain page must be new to the chain and to the copy. For a chain 9, 12, 9 the second 9
    // fails to insert and ends a loop that would otherwise never reach kInvalidPageId; a page that
    // a tree walk already recorded is refused as well, since it cannot serve both uses.
    if (!chain.insert(id).second || !copy_set.insert(id).second) {
      return std::unexpected(backup_corrupt());
    }
    const SharedPage page = ORV_TRY(read_source_page(source, id));
    if (page->page_type() != PageType::PendingFree) {
      return std::unexpected(
          StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
    // The listed ids are not read here, but a count larger than a page can hold still marks the
    // chain as damaged and stops the backup before copying starts.
    if (load_u32_le(page->data() + kPendingFreeCountOffset) > kPendingFreePerPage) {
      return std::unexpected(backup_corrupt());
    }
    id = page->next_page();
  }
  return {};
}

Result<PageIdSet, StorageError> collect_all(TxnManager& manager, const CommitSlot& snapshot,
                                             const CancelTokenRef& cancel) {
  const VerifiedSource source{manager.page_io(), manager.cipher(), snapshot.high_water_mark};
  PageIdSet copy_set;
  // The trees go first and the pending-free chain last, so that the chain's insertions are tested
  // against every tree page collected.
  ORV_CHECK(collect_backup_pages(source, snapshot.root, copy_set, cancel));
  if (snapshot.named_table_root != CommitSlot::kNoPage) {
    const auto tables =
        ORV_TRY(collect_named_table_roots(source, snapshot.named_table_root, copy_set));
    for (const auto& [hash, root] : tables) ORV_CHECK(collect_backup_pages(source, root, copy_set, cancel));
  }
  for (const NamedTableEntry& entry : snapshot.directory) {
    // Skipped only when root and depth are both 0; a root of 0 with another depth still goes to
    // the walk.
    if (entry.root == 0 && entry.depth == 0) continue;
    ORV_CHECK(collect_backup_pages(source, entry.root, copy_set, cancel));
  }
  if (snapshot.pending_free_head != CommitSlot::kNoPage) {
    const VerifiedSource chain_source{manager.page_io(), manager.cipher(),
                                      manager.stats().high_water_mark};
    ORV_CHECK(collect_pending_free_chain(chain_source, snapshot.pending_free_head, copy_set));
  }
  return copy_set;
}

Result<void, StorageError> copy_pages(PageIo& source, const PageIdSet& copy_set,
                                      PageIo& destination, const CancelTokenRef& cancel) {
  PageIo::PageSlot slot{};  // ciphertext: nothing to wipe
  for (PageId id : copy_set) {
    if (cancel_requested(cancel)) return std::unexpected(StorageError::Interrupted{});
    // Reads and writes use the same offset, so a page keeps its id and the order in which the set
    // yields ids does not matter.
    ORV_CHECK(source.read_page(PageIo::page_offset(id), slot));
    ORV_CHECK(destination.write_page(PageIo::page_offset(id), slot));
  }
  return {};
}

}  // namespace

Result<void, StorageError> backup_database(TxnManager& manager, PageIo& destination,
                                           const CancelTokenRef& cancel) {
  // Taken before the committed slot is read and held until return: a commit in between could reuse
  // pages that the snapshot still reaches.
  const WriterFlagHold hold = ORV_TRY(WriterFlagHold::take(manager));
  const CommitSlot snapshot = manager.stats();
  const PageIdSet copy_set = ORV_TRY(collect_all(manager, snapshot, cancel));

  FileHeader::Bytes raw{};
  ORV_CHECK(manager.page_io().read_at(0, raw));
  // Starting from the source's own header carries over the fields not replaced below; only the
  // slots and the selector are set anew.
  FileHeader header = ORV_TRY(FileHeader::parse(raw));
  CommitSlot slot = snapshot;
  // Sealing comes before the slot is duplicated, so both copies carry the new seal. The key is the
  // source's, as the pages are copied still encrypted under its keys.
  slot.seal(manager.cipher().page_mac_key());
  header.slots = {slot, slot};
  header.selector = 0;

  PageId highest = 0;
  for (PageId id : copy_set) highest = std::max(highest, id);
  // The length is the offset of the page after the highest one: with 41 as the highest id, the
  // file ends where page 42 would start, leaving room for all of page 41.
  ORV_CHECK(destination.set_len(PageIo::page_offset(highest + 1)));
  ORV_CHECK(copy_pages(manager.page_io(), copy_set, destination, cancel));
  // The header last, as compaction writes it: until the copy is whole the
  // destination keeps the header its maker wrote first.
  const FileHeader::Bytes out = header.serialize();
  ORV_CHECK(destination.write_at(0, out));
  // The sync result is the result of the backup, so success is not reported before the destination
  // has accepted the sync.
  return destination.sync();
}

}  // namespace orvanta
