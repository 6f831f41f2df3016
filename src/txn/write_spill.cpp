// Moving a write transaction's pages out of memory.
//
// A transaction that outgrows the manager's page limit first drops unchanged
// committed pages it holds (they never change while it runs and load again on
// demand), then writes changed leaf and overflow pages to the file at
// their own ids, finished as the commit would finish them (subtree digest or
// zero, checksum), and drops them too. Branch pages stay: there are few and
// their digests depend on their children until the commit. The overflow
// pages of stored values are written once and never changed again (a new
// value gets a new chain), so they leave in small batches as they come,
// before the limit is reached: a transaction that stores large values keeps
// a couple of MiB of them, and the limit's room stays for the pages it
// revisits.
//
// Every id written here was allocated by this transaction: copy-on-write means
// no committed state and no live snapshot can reach it (the same reason the
// commit may write its pages before the new slot exists), so a rollback or a
// crash leaves the committed state as it was, and ids taken from the free list
// stay in it. A page written here changes again only while its transaction id
// is the current one, that is, only when no savepoint taken since can need it.
// The commit's syncs cover these writes like its own, before the new slot.
#include <algorithm>
#include <span>
#include <vector>

#include "common/internal_error.h"
#include "io/page_io.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "txn/merkle_digest.h"
#include "txn/page_finish.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {

namespace {

// Stored values' overflow pages leave memory once this many have been written
// (2 MiB of bodies, one write of adjacent slots), or a quarter of a smaller
// page limit.
std::size_t value_chain_batch(std::size_t limit) {
  constexpr std::size_t kBatch = 256;
  return std::max<std::size_t>(1, std::min(kBatch, limit / 4));
}

}  // namespace

Result<void, StorageError> WriteTxn::spill_if_over() {
  const std::size_t limit = manager_.write_page_limit();
  if (limit == 0) return {};
  if (ctx_.pages.size() > limit) return manager_.spill(*this, limit / 2);
  if (ctx_.fresh_value_chains.size() >= value_chain_batch(limit)) return manager_.spill_value_chains(*this);
  return {};
}

bool TxnManager::digests_maintained(const CommitSlot& base) const noexcept {
  return sync_mode_ != SyncMode::Off && base.merkle_scheme == MerkleScheme::Maintained;
}

Result<MerkleHash, StorageError> TxnManager::unheld_digest(WriteContext& ctx, PageId id) {
  if (const MerkleHash* moved = ctx.spilled.find(id)) return *moved;
  return clean_page_digest(*this, id);
}

Result<SharedPage, StorageError> TxnManager::load_spilled_page(PageId id, std::uint64_t max_txn) {
  SharedPage page = ORV_TRY(BufferPool::load_page(*page_io_, id, cipher_));
  if (page->page_id() != id || page->txn_id() > max_txn) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  return page;
}

Result<void, StorageError> TxnManager::spill(WriteTxn& txn, std::size_t target) {
  WriteContext& ctx = txn.ctx_;
  // Pages read back and left moved out count as unchanged: the file holds
  // them as they are.
  std::sort(ctx.borrowed.begin(), ctx.borrowed.end());
  // The parents of the pages being loaded ahead stay: their loads are placed
  // only under parents still here.
  std::vector<PageId> parents;
  if (ctx.loading_ahead) parents = ctx.ahead_parents;
  std::sort(parents.begin(), parents.end());
  std::vector<PageId> unchanged;
  std::vector<PageId> changed;
  for (const auto& [id, page] : ctx.pages.entries()) {
    if (std::binary_search(parents.begin(), parents.end(), id)) continue;
    if (page->txn_id() < txn.begin_txn_id() || std::binary_search(ctx.borrowed.begin(), ctx.borrowed.end(), id)) {
      unchanged.push_back(id);
    } else if ((page->page_type() == PageType::Leaf || page->page_type() == PageType::Overflow) &&
               page.use_count() == 1) {
      changed.push_back(id);
    }
  }
  // Unchanged pages go first, lowest ids first, as many as bring the map down
  // to `target`: a walk over a tree written in key order meets its leaves in
  // ascending ids, so those it has passed go and those loaded ahead of it
  // stay.
  std::sort(unchanged.begin(), unchanged.end());
  const std::size_t excess = ctx.pages.size() > target ? ctx.pages.size() - target : 0;
  for (std::size_t i = 0; i < std::min(excess, unchanged.size()); ++i) ctx.pages.remove(unchanged[i]);
  std::erase_if(ctx.borrowed, [&ctx](PageId id) { return !ctx.pages.contains(id); });
  if (ctx.pages.size() <= target) return {};

  std::sort(changed.begin(), changed.end());
  changed.resize(std::min(changed.size(), ctx.pages.size() - target));
  return move_out(txn, changed);
}

Result<void, StorageError> TxnManager::spill_value_chains(WriteTxn& txn) {
  WriteContext& ctx = txn.ctx_;
  std::vector<PageId> listed = std::move(ctx.fresh_value_chains);
  ctx.fresh_value_chains.clear();
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  std::sort(ctx.borrowed.begin(), ctx.borrowed.end());
  // Only chain pages still held as this transaction wrote them: one a
  // savepoint still shares, or one read back and borrowed, stays for the
  // general move-out to judge.
  std::vector<PageId> changed;
  changed.reserve(listed.size());
  for (PageId id : listed) {
    const auto found = ctx.pages.entries().find(id);
    if (found == ctx.pages.entries().end()) continue;
    const SharedPage& page = found->second;
    if (page->page_type() != PageType::Overflow || page->txn_id() < txn.begin_txn_id() ||
        page.use_count() != 1 || std::binary_search(ctx.borrowed.begin(), ctx.borrowed.end(), id)) {
      continue;
    }
    changed.push_back(id);
  }
  return move_out(txn, changed);
}

Result<void, StorageError> TxnManager::move_out(WriteTxn& txn, std::span<const PageId> changed) {
  if (changed.empty()) return {};
  WriteContext& ctx = txn.ctx_;
  announce_writes(changed);
  const bool maintained = digests_maintained(txn.snapshot());
  const bool parallel = finish_in_parallel(changed.size());
  std::vector<Page*> bodies;
  bodies.reserve(changed.size());
  for (PageId id : changed) bodies.push_back(&ctx.resident_mut(id));
  // Leaves that need the memo, the page cache or the file get their digests
  // here, in id order, before anything is written; the other leaves cannot
  // fail and are hashed on the way to the file.
  const std::vector<std::uint8_t> hashed =
      maintained ? leaves_for_caller(bodies, parallel) : std::vector<std::uint8_t>(changed.size(), 0);
  if (maintained) {
    const DigestSource source = [this, &ctx](PageId id) { return unheld_digest(ctx, id); };
    for (std::size_t i = 0; i < changed.size(); ++i) {
      if (hashed[i] == 0) continue;
      Page& page = *bodies[i];
      page.set_subtree_digest(ORV_TRY(leaf_digest(page, 0, page.cell_count(), {ctx.pages, source})));
    }
  }
  const PagePrepare finish_leaf = [&](std::size_t i) {
    Page& page = *bodies[i];
    if (page.page_type() != PageType::Leaf || hashed[i] != 0) return;
    page.set_subtree_digest(maintained ? inline_leaf_digest(page) : MerkleHash{});
  };
  ORV_CHECK(grow_file_for_write(*page_io_, PageIo::page_offset(changed.back())));
  ORV_CHECK(write_pages(changed, bodies, finish_leaf));
  // The commit's sync must wait for these pages; the device can take them now,
  // while the transaction goes on, instead of all at once at the commit.
  if (sync_mode_ != SyncMode::Off) {
    const std::uint64_t first = PageIo::page_offset(changed.front());
    spill_writeback_.start(*page_io_, first,
                           PageIo::page_offset(changed.back()) + PageIo::kPageSlotSize - first);
  }
  for (std::size_t i = 0; i < changed.size(); ++i) {
    ctx.spilled.insert_or_assign(changed[i], bodies[i]->subtree_digest());
    const Page& page = *bodies[i];
    bool overflow_refs = false;
    if (page.page_type() == PageType::Leaf) {
      for (std::size_t c = 0; c < page.cell_count() && !overflow_refs; ++c) {
        overflow_refs = leaf_node::cell_at(page, c).value_type == ValueType::Overflow;
      }
    }
    if (overflow_refs) {
      ctx.spilled_overflow_leaves.insert(changed[i]);
    } else if (!ctx.spilled_overflow_leaves.empty()) {
      ctx.spilled_overflow_leaves.erase(changed[i]);
    }
  }
  for (PageId id : changed) ctx.pages.remove(id);
  return {};
}

}  // namespace orvanta
