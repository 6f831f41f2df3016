// TxnManager::commit: the commit protocol over the two commit slots.
//
// Order of effects on the file for one commit: selector bit 1 set (not with
// Off), page slots written (after the file has grown), the new slot written
// into the inactive position, sync (not with Off), the selector byte naming
// the new slot, sync (Full only). Until the selector names the new slot, open
// chooses the previous state, and every page written goes to an id that the
// previous state does not use (copy-on-write, and reuse only of pages that
// deferred freeing released), so a crash at any point leaves one complete
// committed state. Off writes slot and selector in one call and never syncs.
// With secure delete, the slots of freed pages that neither slot on disk nor
// any live snapshot can reach are zeroed after the page writes.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "buffer/page_id_hash.h"
#include "common/internal_error.h"
#include "io/file_header.h"
#include "io/named_table_directory.h"
#include "io/page_io.h"
#include "page/page.h"
#include "txn/merkle_digest.h"
#include "txn/page_finish.h"
#include "txn/pending_free.h"
#include "txn/pending_free_scrub.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

// A committed page whose slot is sealed when the page I/O first needs its
// bytes. The cipher outlives it: TxnManager declares cipher_ before page_io_.
class SealOnRead final : public PageIo::DeferredSlot {
 public:
  SealOnRead(const PageCipher& cipher, PageId id, SharedPage body)
      : cipher_(cipher), id_(id), body_(std::move(body)) {}
  void seal(std::span<std::uint8_t, PageIo::kPageSlotSize> slot) const override {
    const PageBodyView view[] = {std::as_const(*body_).bytes()};
    cipher_.encrypt_batch(std::span<const PageId>(&id_, 1), view, slot);
  }

 private:
  const PageCipher& cipher_;
  PageId id_;
  SharedPage body_;  // held, so a writer copies it before any change
};

struct Base {
  std::size_t active_slot = 0;
  std::uint64_t oldest_snapshot = 0;
  std::uint64_t file_len = 0;
  std::unique_ptr<PendingFreeState> pending_free;
};

bool nothing_to_write(const WriteTxn& txn, const TableState& tree, const CommitSlot& base,
                      PageId named_table_root) {
  if (txn.force_commit() || !txn.context().freed_pages.empty()) return false;
  if (!txn.context().spilled.empty()) return false;
  if (tree.root != base.root || tree.depth != base.tree_depth ||
      tree.entry_count != base.entry_count || named_table_root != base.named_table_root) {
    return false;
  }
  for (const auto& [id, page] : txn.context().pages.entries()) {
    if (page->txn_id() >= txn.begin_txn_id()) return false;
  }
  return true;
}

// The ids of the pages this transaction wrote, in ascending order so that the
// batches go to the file front to back.
std::vector<PageId> changed_pages(const WriteTxn& txn) {
  std::vector<PageId> ids;
  for (const auto& [id, page] : txn.context().pages.entries()) {
    if (page->txn_id() >= txn.begin_txn_id()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Entries of the new slot's named-table directory.
std::vector<NamedTableEntry> build_directory(const WriteTxn& txn, const CommitSlot& base,
                                             const std::unordered_set<std::uint32_t>& written) {
  const bool base_legacy = base.format != SlotFormat::Authenticated;
  auto base_entry = [&](std::uint32_t hash) -> const NamedTableEntry* {
    for (const NamedTableEntry& e : base.directory) {
      if (e.name_hash == hash) return &e;
    }
    return nullptr;
  };
  std::vector<NamedTableEntry> stale;
  std::vector<NamedTableEntry> current;
  std::unordered_set<std::uint32_t> names;
  for (const auto& [name, root] : txn.opened_roots()) names.insert(named_table_hash(name));
  for (const auto& [name, state] : txn.table_states()) {
    const std::uint32_t hash = named_table_hash(name);
    names.insert(hash);
    bool is_stale = false;
    if (written.count(hash) == 0) {
      auto opened = txn.opened_roots().find(name);
      if (opened == txn.opened_roots().end() || opened->second.root != state.root ||
          opened->second.depth != state.depth) {
        is_stale = true;
      } else if (const NamedTableEntry* e = base_entry(hash)) {
        is_stale = base_legacy || (e->entry_count & NamedTableEntry::kStaleMark) != 0;
      }
    }
    NamedTableEntry entry{state.entry_count & ~NamedTableEntry::kStaleMark, hash, state.root,
                          state.depth};
    if (is_stale) entry.entry_count |= NamedTableEntry::kStaleMark;
    (is_stale ? stale : current).push_back(entry);
  }
  for (const NamedTableEntry& e : base.directory) {
    if (names.count(e.name_hash) != 0) continue;
    NamedTableEntry carried = e;
    if (base_legacy || (e.entry_count & NamedTableEntry::kStaleMark) != 0) {
      carried.entry_count |= NamedTableEntry::kStaleMark;
      stale.push_back(carried);
    } else {
      current.push_back(carried);
    }
  }
  std::vector<NamedTableEntry> out = std::move(stale);
  for (const NamedTableEntry& e : current) {
    if (out.size() >= CommitSlot::kMaxAuthenticatedEntries) break;
    out.push_back(e);
  }
  return out;
}

}  // namespace

Result<std::uint64_t, StorageError> TxnManager::commit(
    WriteTxn& txn, PageId named_table_root, const std::unordered_set<std::uint32_t>& written) {
  const CommitSlot& base = *txn.snapshot_;
  WriteContext& ctx = txn.ctx_;
  // Nothing reads the snapshot on other threads while the commit writes.
  ahead_loads_.drop();
  // Pages only read back stay where they lie in the file.
  ctx.release_borrowed();
  if (nothing_to_write(txn, txn.default_tree_, base, named_table_root)) {
    release_writer_flag();
    return generation_.load();
  }

  // Step 2: what the commit needs of the shared state, in one hold.
  Base at;
  {
    std::lock_guard hold(state_lock_);
    at.active_slot = active_slot_;
    std::erase_if(readers_, [](const auto& entry) { return entry.second == 0; });
    at.oldest_snapshot =
        readers_.empty() ? std::numeric_limits<std::uint64_t>::max() : readers_.begin()->first;
    at.file_len = file_len_;
    at.pending_free = std::move(commit_carry_.pending_free);
  }

  // Step 3: deferred freeing.
  PendingFreeState list;
  if (at.pending_free && at.pending_free->belongs_to(base)) {
    list = std::move(*at.pending_free);
  } else {
    list = ORV_TRY(load_pending_free(base, [&](PageId id) -> Result<SharedPage, StorageError> {
      if (SharedPage held = ctx.pages.shared(id)) return held;
      return buffer_pool_.fetch(*page_io_, id, cipher_);
    }));
  }
  PendingFreePlan plan = ORV_TRY(
      plan_pending_free(std::move(list), ctx, base, ctx.txn_id, at.oldest_snapshot));

  // Step 4: mark the commit in progress.
  const bool off = sync_mode_ == SyncMode::Off;
  const std::uint8_t in_progress =
      static_cast<std::uint8_t>(at.active_slot | FileHeader::kCommitInProgressBit);
  if (!off) {
    ORV_CHECK(page_io_->write_at(FileHeader::kSelectorOffset,
                                 std::span<const std::uint8_t>(&in_progress, 1)));
  }

  // Steps 5-7: the pages, their digests and checksums.
  const std::vector<PageId> ids = changed_pages(txn);
  announce_writes(ids);
  const bool parallel = finish_in_parallel(ids.size());
  MerkleHash merkle_root{};
  MerkleScheme scheme = base.merkle_scheme;
  if (digests_maintained(base)) {
    const DigestSource clean = [this, &ctx](PageId id) { return unheld_digest(ctx, id); };
    const TxnId from = txn.begin_txn_id();
    // The leaves are hashed ahead on several threads; the walk below stores
    // their digests and hashes the branches (and any leaf left to it).
    const LeafDigests leaves = parallel ? LeafDigests::compute(ctx.pages, ids) : LeafDigests();
    auto walk = [&](PageId root) { return tree_digest(ctx.pages, root, from, clean, &leaves); };
    merkle_root = ORV_TRY(walk(txn.default_tree_.root));
    for (const auto& [name, state] : txn.table_states_) {
      if (state.root != kInvalidPageId) ORV_CHECK(walk(state.root));
    }
    if (named_table_root != kInvalidPageId && named_table_root != base.named_table_root) {
      ORV_CHECK(walk(named_table_root));
    }
  } else {
    for (PageId id : ids) {
      Page& page = ctx.resident_mut(id);
      if (page.page_type() == PageType::Branch || page.page_type() == PageType::Leaf) {
        page.set_subtree_digest(MerkleHash{});
      }
    }
  }
  std::vector<Page*> bodies;
  bodies.reserve(ids.size());
  for (PageId id : ids) bodies.push_back(&ctx.resident_mut(id));
  // The checksums are set on the way to the file (write_pages), or here when
  // the page I/O seals later.
  if (page_io_->defers_sealing()) stamp_checksums(bodies, parallel);

  // Step 8: grow the file ahead of the last page.
  // Pages moved out earlier are written already; the file covers them.
  ctx.spilled.erase_if([&](PageId id) { return ctx.pages.contains(id); });
  PageId last_id = ids.empty() ? 0 : ids.back();
  ctx.spilled.for_each([&](PageId id, const MerkleHash&) { last_id = std::max(last_id, id); });
  std::uint64_t file_len = at.file_len;
  if (!ids.empty() || !ctx.spilled.empty()) {
    const std::uint64_t last = PageIo::page_offset(last_id);
    if (last + PageIo::kPageSlotSize > file_len) {
      ORV_CHECK(grow_file_for_write(*page_io_, last));
      file_len = ORV_TRY(page_io_->file_size());
    }
  }

  // Step 9: encrypt and write, 64 pages per call.
  if (page_io_->defers_sealing()) {
    ORV_CHECK(write_pages_unsealed(ctx, ids));
  } else {
    ORV_CHECK(write_pages(ids, bodies));
  }

  // Step 10: zero the slots that no state can reach any more.
  std::optional<ScrubMarks> scrubbed;
  if (secure_delete()) {
    ScrubMarks marks;
    {
      std::lock_guard hold(state_lock_);
      marks = commit_carry_.scrub;
    }
    scrubbed = ORV_TRY(scrub_freed_pages(*page_io_, plan.state, base.txn_id, marks));
  }

  // Steps 11-12: the new slot.
  CommitSlot next;
  next.txn_id = ctx.txn_id;
  next.root = txn.default_tree_.root;
  next.tree_depth = txn.default_tree_.depth;
  next.entry_count = txn.default_tree_.entry_count;
  next.merkle_scheme = scheme;
  next.named_table_root = named_table_root;
  next.total_pages = ctx.allocator.high_water_mark;
  next.high_water_mark = ctx.allocator.high_water_mark;
  next.pending_free_head = plan.head;
  next.mac_context = cipher_.mac_context();
  next.key_check = base.key_check;
  next.merkle_root = merkle_root;
  next.directory = build_directory(txn, base, written);
  next.seal(cipher_.page_mac_key());
  if (next.format != SlotFormat::Authenticated && authenticated_slots_required()) {
    return std::unexpected(StorageError::LegacySlotWriteOnV1File{});
  }

  // Step 13: slot, selector and syncs.
  const std::size_t target = 1 - at.active_slot;
  ORV_CHECK(write_slot(next, target, in_progress));

  // Steps 14-15: the written pages move into the page cache, their digests
  // into the memo.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    digest_memo_.remember(ids[i], bodies[i]->subtree_digest());
  }
  ctx.spilled.for_each(
      [&](PageId id, const MerkleHash& digest) { digest_memo_.remember(id, digest); });
  {
    BufferPool::Locked pool = buffer_pool_.lock();
    if (!ctx.freed_pages.empty() && at.oldest_snapshot == std::numeric_limits<std::uint64_t>::max()) {
      for (PageId id : ctx.freed_pages) pool->remove(id);
    }
    for (PageId id : ids) {
      pool->remove(id);
      pool->insert(id, ctx.pages.shared(id));
      ctx.pages.remove(id);
    }
    ctx.spilled.for_each([&](PageId id, const MerkleHash&) { pool->remove(id); });
  }
  ctx.pages.clear();
  ctx.spilled.clear();
  ctx.spilled_overflow_leaves.clear();

  // Step 16: install.
  std::shared_ptr<const CommitSlot> previous;
  std::shared_ptr<const CommitSlot> installed;
  {
    std::lock_guard hold(state_lock_);
    active_slot_ = target;
    if (committed_->named_table_root != next.named_table_root) {
      table_cache_ = std::make_shared<TableCache>();
    }
    previous = std::move(committed_);
    committed_ = std::make_shared<const CommitSlot>(std::move(next));
    installed = committed_;
    file_len_ = file_len;
    free_carry_.ready = std::move(plan.next_ready);
    commit_carry_.pending_free = std::make_unique<PendingFreeState>(std::move(plan.state));
    if (scrubbed) commit_carry_.scrub = *scrubbed;
    spare_dirty_map_ = std::move(ctx.pages);
    ctx.pages = PageMap();
    generation_.fetch_add(1);
  }
  // Still the only writer: the next one cannot look names up before this.
  committed_names_.advance(*previous, installed, txn.name_changes_);
  const std::uint64_t generation = generation_.load();
  release_writer_flag();
  return generation;
}

bool TxnManager::finish_in_parallel(std::size_t pages) const {
  return orvanta::finish_in_parallel(pages, parallel_finish_pages());
}

Result<void, StorageError> TxnManager::write_pages(std::span<const PageId> ids,
                                                   std::span<Page* const> bodies,
                                                   const PagePrepare& prepare) {
  if (ids.empty()) return {};
  std::vector<PageIo::PageRef> refs;
  return seal_and_write(
      cipher_, ids, bodies, finish_in_parallel(ids.size()), prepare,
      [&](std::span<const PageId> batch, std::span<std::uint8_t> slots) -> Result<void, StorageError> {
        refs.clear();
        for (std::size_t i = 0; i < batch.size(); ++i) {
          const std::span<std::uint8_t, PageIo::kPageSlotSize> slot(
              slots.data() + i * PageIo::kPageSlotSize, PageIo::kPageSlotSize);
          refs.push_back(PageIo::PageRef{PageIo::page_offset(batch[i]), slot});
        }
        if (refs.size() == 1) return page_io_->write_page(refs[0].offset, refs[0].slot);
        return page_io_->write_page_refs(refs);
      });
}

Result<void, StorageError> TxnManager::write_pages_unsealed(const WriteContext& ctx,
                                                           std::span<const PageId> ids) {
  for (PageId id : ids) {
    ORV_CHECK(page_io_->write_deferred(PageIo::page_offset(id),
                                       std::make_shared<SealOnRead>(cipher_, id, ctx.pages.shared(id))));
  }
  return {};
}

Result<void, StorageError> TxnManager::write_slot(const CommitSlot& slot, std::size_t target,
                                                  std::uint8_t in_progress) {
  const CommitSlot::Bytes encoded = slot.encode();
  const std::uint8_t selector = static_cast<std::uint8_t>(target);
  const std::uint64_t offset = FileHeader::slot_offset(target);
  if (sync_mode_ == SyncMode::Off) {
    return page_io_->write_at_with_byte(FileHeader::kSelectorOffset, selector, offset, encoded);
  }
  ORV_CHECK(page_io_->write_at(offset, encoded));
  ORV_CHECK(page_io_->sync());
  ORV_CHECK(page_io_->write_at(FileHeader::kSelectorOffset,
                               std::span<const std::uint8_t>(&selector, 1)));
  if (sync_mode_ == SyncMode::Normal) return {};
  auto synced = page_io_->sync();
  if (!synced) {
    // The new slot may or may not be durable: refuse writers until reopen, and
    // put the selector back to the previous slot with the in-progress bit, so
    // that open settles the question.
    durability_unknown_.store(1);
    (void)page_io_->write_at(FileHeader::kSelectorOffset,
                             std::span<const std::uint8_t>(&in_progress, 1));
    (void)page_io_->sync();
    return synced;
  }
  return {};
}

}  // namespace orvanta
