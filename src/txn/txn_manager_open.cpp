// Opening an existing database (slot choice and repair) and creating a new one.
#include <algorithm>
#include <array>

#include "crypto/blake3_hash.h"
#include "crypto/page_cipher.h"
#include "io/file_header.h"
#include "io/page_io.h"
#include "page/page.h"
#include "txn/slot_choice.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

// Runs on the chosen slot before open repairs or builds anything from it. A transaction id with
// its top bit set is taken as corruption, since it turns negative in the signed cast.
Result<void, StorageError> check_chosen(const CommitSlot& slot) {
  if (static_cast<std::int64_t>(slot.txn_id) < 0) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  // A slot with no pages yet, as empty_slot makes it, must leave here: its root 0 would fail the
  // next test, because 0 >= 0.
  if (slot.high_water_mark == 0) return {};
  if (slot.root >= slot.high_water_mark) {
    return std::unexpected(StorageError::PageOutOfBounds{slot.root});
  }
  // kNoPage stands for an absent list, so it is exempt from the bound. Any other head must lie
  // below high_water_mark, as the root does: with a mark of 10, page 9 passes and page 10 fails.
  if (slot.pending_free_head != CommitSlot::kNoPage &&
      slot.pending_free_head >= slot.high_water_mark) {
    return std::unexpected(StorageError::PageOutOfBounds{slot.pending_free_head});
  }
  return {};
}

// After an interrupted commit: put the active slot back over a stale newer one,
// clear the in-progress bit and sync.
Result<void, StorageError> repair(PageIo& io, const CommitSlot& active, std::size_t active_index,
                                  bool stale_newer) {
  // The slot copy comes before the selector. If this write fails, the in-progress bit is still set
  // in the file and the next open repairs again.
  if (stale_newer) {
    const CommitSlot::Bytes bytes = active.encode();
    ORV_CHECK(io.write_at(FileHeader::slot_offset(1 - active_index), bytes));
  }
  // The bare index carries no in-progress bit, so writing it both names the active slot and clears
  // the mark.
  const std::uint8_t selector = static_cast<std::uint8_t>(active_index);
  ORV_CHECK(io.write_at(FileHeader::kSelectorOffset, std::span<const std::uint8_t>(&selector, 1)));
  return io.sync();
}

// Describes a database without pages. The slot is returned unsealed: callers fill in their fields
// first and seal last, as create does after replacing the id, depth, page counts and mac_context.
CommitSlot empty_slot(const std::array<std::uint8_t, 32>& key_check) {
  CommitSlot slot;
  slot.txn_id = 0;
  slot.root = 0;
  slot.tree_depth = 0;
  slot.merkle_scheme = MerkleScheme::Maintained;
  slot.entry_count = 0;
  slot.named_table_root = CommitSlot::kNoPage;
  slot.total_pages = 0;
  slot.high_water_mark = 0;
  slot.pending_free_head = CommitSlot::kNoPage;
  slot.mac_context = 1;
  slot.key_check = key_check;
  return slot;
}

}  // namespace

Result<std::unique_ptr<TxnManager>, StorageError> TxnManager::open(
    std::unique_ptr<PageIo> io, Key page_dek, Key page_mac_key, std::uint32_t mac_context,
    std::size_t cache_size, SyncMode sync_mode, bool key_file_requires_authenticated) {
  FileHeader::Bytes raw{};
  ORV_CHECK(io->read_at(0, raw));
  const FileHeader header = ORV_TRY(FileHeader::parse(raw));
  // Either source is enough to demand authenticated slots: the flag in the header or the key file.
  const bool demanded =
      (header.flags & FileHeader::kAuthenticatedSlotsFlag) != 0 || key_file_requires_authenticated;
  const SlotChoice choice = ORV_TRY(choose_commit_slot(header, demanded, page_mac_key));
  const std::size_t chosen_index = choice.chosen;
  const bool stale_newer = choice.other_discarded;
  const CommitSlot& chosen = header.slots[chosen_index];
  // Checked ahead of the repair, so a slot with an out-of-range root is never copied over the
  // other one.
  ORV_CHECK(check_chosen(chosen));
  // With the bit clear nothing is rewritten here, even when the choice discarded the other slot.
  if ((header.selector & FileHeader::kCommitInProgressBit) != 0) {
    ORV_CHECK(repair(*io, chosen, chosen_index, stale_newer));
  }
  // Works on the file after any repair. The parsed header above is not refreshed, and chosen still
  // refers into it until the manager is built.
  const bool header_requires = ORV_TRY(FileHeader::require_authenticated(*io, page_mac_key));
  const std::uint64_t file_len = ORV_TRY(io->file_size());
  // The length is taken beforehand because io is moved away in this call.
  std::unique_ptr<TxnManager> manager(new TxnManager(std::move(io), page_dek, page_mac_key,
                                                     mac_context, cache_size, sync_mode, chosen,
                                                     chosen_index, file_len));
  // Once set, commit returns an error instead of writing a slot that sealing did not make
  // Authenticated.
  manager->authenticated_slots_required_.store(
      key_file_requires_authenticated || header_requires ? 1 : 0);
  return manager;
}

// Builds the header of a file that has no commit yet: the selector names slot 0, and both slots
// are sealed with transaction id 0 and no pages.
std::array<std::uint8_t, 512> TxnManager::uncommitted_header(
    std::uint64_t file_id, const std::array<std::uint8_t, 32>& key_check, Key page_mac_key) {
  FileHeader header;
  header.selector = 0;
  header.flags = FileHeader::kAuthenticatedSlotsFlag;
  header.file_id = file_id;
  for (CommitSlot& slot : header.slots) {
    slot = empty_slot(key_check);
    slot.seal(page_mac_key);
  }
  return header.serialize();
}

// Writes in the order header, page 0, sync, slot 0, sync. Any failing step returns at once and
// leaves what was written so far in the file.
Result<std::unique_ptr<TxnManager>, StorageError> TxnManager::create(
    std::unique_ptr<PageIo> io, Key page_dek, Key page_mac_key, std::uint32_t mac_context,
    std::uint64_t file_id, const std::array<std::uint8_t, 32>& key_check, std::size_t cache_size,
    SyncMode sync_mode) {
  const FileHeader::Bytes raw = uncommitted_header(file_id, key_check, page_mac_key);
  ORV_CHECK(io->write_at(0, raw));

  // Page 0: an empty leaf whose digest is that of the empty input.
  Page page0 = Page::create(0, PageType::Leaf, 1);
  // The stored digest is the leading digest.size() bytes of the BLAKE3 output. The same value
  // becomes merkle_root below, so page and slot agree.
  const Blake3Digest empty = blake3_hash({});
  MerkleHash digest{};
  std::copy_n(empty.begin(), digest.size(), digest.begin());
  page0.set_subtree_digest(digest);
  page0.set_checksum(page0.compute_checksum());

  // The offset of page 1 is also the end of page 0's slot. A shorter file grows by 1 MiB beyond
  // its present size, and page 0 is then written inside it.
  const std::uint64_t page0_end = PageIo::page_offset(1);
  const std::uint64_t size = ORV_TRY(io->file_size());
  if (size < page0_end) ORV_CHECK(io->set_len(size + 1048576));
  PageIo::PageSlot slot{};
  encrypt_page_with_keys(page_dek, page_mac_key, 0, mac_context, page0.bytes(), slot);
  ORV_CHECK(io->write_page(PageIo::page_offset(0), slot));
  // Page 0 is durable before the slot that makes it count is written: the
  // slot shares the header's block with page 0's first bytes, and a crash
  // must never keep the slot over a page 0 whose later blocks were lost.
  // Until the slot lands the file is the remains of an unfinished create.
  ORV_CHECK(io->sync());

  // The root stays 0, which now means the leaf just written and passes check_chosen because 0 < 1.
  // The selector written with the header already names slot 0, so it needs no further write. Slot
  // 1 keeps its empty state until a later commit targets it.
  CommitSlot first = empty_slot(key_check);
  first.txn_id = 1;
  first.tree_depth = 1;
  first.total_pages = 1;
  first.high_water_mark = 1;
  first.mac_context = mac_context;
  first.merkle_root = digest;
  first.seal(page_mac_key);
  const CommitSlot::Bytes first_raw = first.encode();
  ORV_CHECK(io->write_at(FileHeader::slot_offset(0), first_raw));
  ORV_CHECK(io->sync());
  const std::uint64_t file_len = ORV_TRY(io->file_size());
  std::unique_ptr<TxnManager> manager(new TxnManager(std::move(io), page_dek, page_mac_key,
                                                     mac_context, cache_size, sync_mode,
                                                     std::move(first), 0, file_len));
  manager->authenticated_slots_required_.store(1);
  return manager;
}

}  // namespace orvanta
