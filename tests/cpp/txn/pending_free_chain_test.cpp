// The deferred-free chain: how entries are laid out over chain pages, and
// damaged chains refused by the commit before anything is written.
#include <gtest/gtest.h>

#include "common/endian.h"
#include "fault_db.h"
#include "txn/pending_free.h"

namespace orvanta::test {
namespace {

// Three tests: two drive the deferred-free chain and a third the cancellation of a write. The
// first calls the layout and page-writing functions directly. The second damages the head page
// inside a copy of a real database image, reopens it and expects the next commit to fail. The
// third trips a token from within a page load and checks that the transaction can no longer
// commit.
TEST(PendingFreeChain, LayoutPutsTheFrontInTheHeadPage) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(pending_free_layout(674, 1, 0), V{674});
  // A page holds 674 entries, so the head must take at least 675 - 674 = 1 even when the requested
  // front is 0.
  EXPECT_EQ(pending_free_layout(675, 2, 0), (V{1, 674}));
  EXPECT_EQ(pending_free_layout(675, 2, 674), (V{674, 1}));
  // The head needs at least 1349 - 2 * 674 = 1 entry, so a front of 5 is kept as asked. The middle
  // page is filled and the last gets 1349 - 5 - 674 = 670.
  EXPECT_EQ(pending_free_layout(1349, 3, 5), (V{5, 674, 670}));
  EXPECT_EQ(pending_free_layout(1349, 3, 0), (V{1, 674, 674}));
  PageMap pages;
  std::vector<PendingFreeEntry> entries;
  for (PageId i = 0; i < 675; ++i) entries.push_back({100 + i, 7, false});
  const std::array<PageId, 2> chain{40, 41};
  write_pending_free_chain(pages, 9, entries, chain, kInvalidPageId, 674);
  const Page& head = *pages.get(40);
  EXPECT_EQ(head.page_type(), PageType::PendingFree);
  EXPECT_EQ(head.next_page(), 41u);
  EXPECT_EQ(load_u32_le(head.data() + kPendingFreeCountOffset), 674u);
  EXPECT_EQ(load_u32_le(head.data() + kPendingFreeEntriesOffset), 100u);
  // An entry starts with its 4-byte page id, so the id of the freeing transaction begins 4 bytes
  // in.
  EXPECT_EQ(load_u64_le(head.data() + kPendingFreeEntriesOffset + 4), 7u);
  EXPECT_EQ(pages.get(41)->next_page(), kInvalidPageId);
  EXPECT_EQ(load_u32_le(pages.get(41)->data() + kPendingFreeCountOffset), 1u);
}

// Rewrites chain page `id` of `image` through `edit` (re-encrypted, so only
// the content is wrong).
void edit_chain_page(std::vector<std::uint8_t>& image, PageId id,
                     const std::function<void(Page&)>& edit) {
  auto io = std::make_unique<MemoryIo>();
  ASSERT_TRUE(io->write_at(0, image).has_value());
  const PageCipher cipher(kDek, kMacKey, 1);
  auto page = BufferPool::load_page(*io, id, cipher);
  ASSERT_TRUE(page.has_value());
  Page body = **page;
  edit(body);
  // Must follow the edit: with a stale checksum the page could be refused for that, and the
  // damaged content would never be examined.
  body.set_checksum(body.compute_checksum());
  PageIo::PageSlot slot{};
  cipher.encrypt(id, body.bytes(), slot);
  // The patched slot goes back into the caller's image; `io` served only to decrypt the page.
  std::copy(slot.begin(), slot.end(), image.begin() + static_cast<long>(PageIo::page_offset(id)));
}

TEST(PendingFreeChain, DamagedChainsFailTheCommitBeforeAnyWrite) {
  FaultDb db(SyncMode::Full);
  // Later rounds overwrite the same key, so that replaced pages end up on the deferred-free list
  // and a chain exists to damage.
  for (int round = 0; round < 3; ++round) {
    auto w = db.writer();
    if (round == 0) {
      ASSERT_TRUE(w->create_table("t").has_value());
    }
    ASSERT_TRUE(w->table_insert("t", bytes("k"), bytes(std::to_string(round))).has_value());
    commit_ok(std::move(w));
  }
  const PageId head = db.manager->stats().pending_free_head;
  const PageId hwm = db.manager->stats().high_water_mark;
  ASSERT_NE(head, kInvalidPageId);
  // A count of 675 is one above what a page holds, and the third case gives the first entry a
  // freeing transaction of 0. Valid page ids lie below the high-water mark, so a link to the mark
  // itself is the smallest one out of bounds.
  const struct {
    std::function<void(Page&)> edit;
    bool out_of_bounds;  // PageOutOfBounds rather than DatabaseCorrupted
  } cases[] = {
      {[](Page& p) { store_u32_le(p.data() + kPendingFreeCountOffset, 675); }, false},
      {[head](Page& p) { p.set_next_page(head); }, false},  // a cycle
      {[](Page& p) { store_u64_le(p.data() + kPendingFreeEntriesOffset + 4, 0); }, false},
      {[hwm](Page& p) { p.set_next_page(hwm); }, true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that damage doesn't add up.
    std::vector<std::uint8_t> image = db.disk->image_all();
    edit_chain_page(image, head, c.edit);
    auto opened = open_image(image);
    // Opening and inserting both succeed on the damaged image; the commit is the step that must
    // refuse it.
    ASSERT_TRUE(opened.has_value());
    auto w = (*opened)->begin_write();
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((**w).table_insert("t", bytes("k"), bytes("new")).has_value());
    auto r = WriteTxn::commit(std::move(*w));
    ASSERT_FALSE(r.has_value());
    if (c.out_of_bounds) {
      EXPECT_TRUE(r.error().is<StorageError::PageOutOfBounds>()) << r.error().message();
    } else {
      EXPECT_TRUE(r.error().is<StorageError::DatabaseCorrupted>()) << r.error().message();
    }
    // The image was taken from `db`, so equal ids mean the failed commit published no new state.
    EXPECT_EQ((*opened)->stats().txn_id, db.manager->stats().txn_id);
  }
}

// A page source that trips a cancellation token while it loads a page, so
// that the token is found tripped in the middle of a mutation.
class TrippingSource final : public CommittedPageSource {
 public:
  TrippingSource(CommittedPageSource& inner, CancelTokenRef token)
      : inner_(inner), token_(std::move(token)) {}
  Result<SharedPage, StorageError> load_committed_page(PageId id) override {
    // Tripped before the load, which still goes through: the mutation gets its page and carries on
    // with the token already set.
    token_->trip();
    return inner_.load_committed_page(id);
  }

 private:
  // Not owned: the inner source must outlive this object.
  CommittedPageSource& inner_;
  CancelTokenRef token_;
};

TEST(PendingFreeChain, ATokenTrippedDuringAMutationPoisonsTheTransaction) {
  FaultDb db(SyncMode::Full);
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->table_insert("t", bytes("k"), bytes("v")).has_value());
    commit_ok(std::move(w));
  }
  // Armed after the setup commit, so the empty log expected below speaks for the second
  // transaction alone.
  db.disk->armed = true;
  auto w = db.writer();
  ASSERT_TRUE(w->table_info("t").has_value());  // the table is open: its leaf is not loaded
  w->cancel_token = std::make_shared<CancelToken>();
  TrippingSource source(*db.manager, w->cancel_token);
  // Set after the table was opened, so the first load to pass through `source` comes from the
  // insert.
  w->context().source = &source;
  auto r = w->table_insert("t", bytes("a"), bytes("1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::Interrupted>());
  EXPECT_EQ(w->status(), WriteTxn::kInterrupted);
  EXPECT_EQ(w->change_count(), 1u);  // the change was made, then refused
  auto c = WriteTxn::commit(std::move(w));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is<StorageError::Interrupted>());
  EXPECT_TRUE(db.disk->log.empty());
  // A new writer can still begin after the refused commit.
  EXPECT_NE(db.writer(), nullptr);
}

}  // namespace
}  // namespace orvanta::test
