// Read transactions: table resolution, point reads with read budgets and
// overflow values, leaf walks, the scan page fetcher, and the direct verified
// page read.
#include <gtest/gtest.h>

#include "io/named_table_directory.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "txn/read_view.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

// Table "t" with `rows` entries of 100 bytes and one 9000-byte value "big".
void seed(TestDb& db, int rows) {
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes("k" + std::to_string(1000 + i)),
                                bytes(std::string(100, 'v')))
                    .has_value());
  }
  ASSERT_TRUE(w->table_insert("t", bytes("big"), bytes(std::string(9000, 'B'))).has_value());
  commit_ok(std::move(w));
}

TEST(ReadTxn, ResolvesTablesAndReadsValues) {
  TestDb db;
  {
    auto r = db.manager->begin_read();  // no named-table tree yet
    auto missing = r->open_table("t");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<StorageError::TableNotFound>());
    EXPECT_EQ(r->find_table("t").value(), std::nullopt);
  }
  seed(db, 200);
  auto r = db.manager->begin_read();
  const TableHandle t = r->open_table("t").value();
  EXPECT_EQ(t.entry_count, 201u);
  EXPECT_GT(t.depth, 1);
  EXPECT_EQ(r->find_table("t").value()->first, t.root);
  EXPECT_EQ(text(*r->table_get("t", bytes("k1100")).value()), std::string(100, 'v'));
  EXPECT_EQ(r->table_get("t", bytes("nope")).value(), std::nullopt);
  EXPECT_EQ(text(*r->table_get("t", bytes("big")).value()), std::string(9000, 'B'));
  // A tripped token stops the next operation.
  r->cancel_token = std::make_shared<CancelToken>();
  r->cancel_token->trip();
  EXPECT_TRUE(r->table_get("t", bytes("k1100")).error().is<StorageError::Interrupted>());
}

// key_leaf gives the leaf that holds each key's place and the key's position
// in it (the plain search's), keeps the branches it passes and not the leaves.
TEST(ReadTxn, KeyLeafFindsEachKeysLeafAndKeepsOnlyBranches) {
  TestDb db;
  seed(db, 300);
  auto r = db.manager->begin_read();
  const TableHandle t = r->open_table("t").value();
  ASSERT_GT(t.depth, 1);
  for (int i = 0; i < 300; i += 7) {
    const std::string key = "k" + std::to_string(1000 + i);
    const ReadTxn::KeyPosition at = r->key_leaf(t.root, bytes(key)).value();
    ASSERT_EQ(at.leaf->page_type(), PageType::Leaf);
    const leaf_node::SearchResult plain = leaf_node::search(*at.leaf, bytes(key));
    EXPECT_TRUE(plain.found) << key;
    EXPECT_TRUE(at.found) << key;
    EXPECT_EQ(at.index, plain.index) << key;
  }
  const std::size_t kept = r->pages().size();
  EXPECT_GE(kept, 1u);
  for (const auto& [id, page] : r->pages().entries()) EXPECT_EQ(page->page_type(), PageType::Branch);
  // Absent keys below, between and above the stored ones land on a leaf where
  // the search places them; nothing more is kept.
  for (const std::string key : {"a", "k1000x", "k1099z", "k1105a", "k2", "zz"}) {
    const ReadTxn::KeyPosition at = r->key_leaf(t.root, bytes(key)).value();
    ASSERT_EQ(at.leaf->page_type(), PageType::Leaf);
    const leaf_node::SearchResult plain = leaf_node::search(*at.leaf, bytes(key));
    EXPECT_FALSE(plain.found) << key;
    EXPECT_FALSE(at.found) << key;
    EXPECT_EQ(at.index, plain.index) << key;
  }
  EXPECT_EQ(r->pages().size(), kept);
}

TEST(ReadTxn, ReadBudgetLimitsMaterialisedValues) {
  TestDb db;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->table_insert("t", bytes("a"), bytes(std::string(101, 'x'))).has_value());
    ASSERT_TRUE(w->table_insert("t", bytes("b"), bytes(std::string(60, 'y'))).has_value());
    commit_ok(std::move(w));
  }
  auto r = db.manager->begin_read();
  r->read_budget = std::make_shared<ReadBudget>();
  r->read_budget->max_value = 100;
  r->read_budget->remaining = 1000;
  auto big = r->table_get("t", bytes("a"));
  ASSERT_FALSE(big.has_value());
  const auto* e = big.error().get_if<StorageError::ReadBudgetExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, 101u);
  EXPECT_EQ(e->remaining, 1000u);
  ASSERT_TRUE(r->table_get("t", bytes("b")).has_value());
  EXPECT_EQ(r->read_budget->remaining.load(), 940u);
}

TEST(ReadTxn, LeafPagesComeLeftToRightAndScanPagesPrefetchCachedLeaves) {
  TestDb db;
  seed(db, 400);
  auto r = db.manager->begin_read();
  const std::vector<SharedPage> leaves = r->leaf_pages("t").value();
  ASSERT_GE(leaves.size(), 4u);
  std::uint64_t entries = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    entries += leaves[i]->cell_count();
    if (i == 0) continue;
    const auto last = leaf_node::cell_at(*leaves[i - 1], leaves[i - 1]->cell_count() - 1u).key;
    const auto first = leaf_node::cell_at(*leaves[i], 0).key;
    EXPECT_TRUE(std::lexicographical_compare(last.begin(), last.end(), first.begin(), first.end()));
  }
  EXPECT_EQ(entries, 401u);
  // Leaves are cached now; a scan fetching leaf 0 with the next three upcoming
  // (in pop order: next one last) prefetches them, nearest on top.
  PageMap none;
  ScanPages scan(none, db.manager.operator*(), r->snapshot_txn_id(), r->high_water_mark());
  const std::vector<PageId> upcoming{leaves[3]->page_id(), leaves[2]->page_id(),
                                     leaves[1]->page_id()};
  ASSERT_TRUE(scan.fetch(leaves[0]->page_id(), upcoming).has_value());
  EXPECT_EQ(scan.prefetched(), 3u);
  EXPECT_EQ(scan.fetch(leaves[1]->page_id(), {}).value()->page_id(), leaves[1]->page_id());
  EXPECT_EQ(scan.prefetched(), 2u);
  // Out of order: the stack is dropped.
  EXPECT_EQ(scan.fetch(leaves[3]->page_id(), {}).value()->page_id(), leaves[3]->page_id());
  EXPECT_EQ(scan.prefetched(), 0u);
  auto beyond = scan.fetch(r->high_water_mark(), {});
  EXPECT_TRUE(beyond.error().is<StorageError::PageOutOfBounds>());
}

// Flips one ciphertext byte of page `id`'s slot in the database bytes.
void flip_slot_byte(TestDb& db, PageId id, std::size_t at) {
  std::array<std::uint8_t, 1> b{};
  ASSERT_TRUE(db.bytes->read_at(PageIo::page_offset(id) + at, b).has_value());
  b[0] ^= 0x40;
  ASSERT_TRUE(db.bytes->write_at(PageIo::page_offset(id) + at, b).has_value());
}

TEST(ReadTxn, VerifiedReadsCatchTamperingAndBadDigests) {
  TestDb db;
  seed(db, 10);
  auto r = db.manager->begin_read();
  const TableHandle t = r->open_table("t").value();
  ASSERT_TRUE(r->read_verified_page(t.root).has_value());
  EXPECT_TRUE(r->read_verified_page(r->high_water_mark())
                  .error()
                  .is<StorageError::PageOutOfBounds>());
  flip_slot_byte(db, t.root, 100);
  EXPECT_TRUE(r->read_verified_page(t.root).error().is<StorageError::PageTampered>());

  // An overflow head whose payload digest was changed before encryption.
  TestDb other;
  seed(other, 1);
  auto r2 = other.manager->begin_read();
  const SharedPage leaf = r2->page_cached(r2->open_table("t").value().root).value();
  const auto at = leaf_node::search(*leaf, bytes("big"));
  const OverflowRef ref = OverflowRef::decode(leaf_node::cell_at(*leaf, at.index).value);
  Page head = *r2->read_verified_page(ref.first_page).value();
  MerkleHash wrong = head.subtree_digest();
  wrong[0] ^= 1;
  head.set_subtree_digest(wrong);
  head.set_checksum(head.compute_checksum());
  PageIo::PageSlot slot{};
  encrypt_page_with_keys(kDek, kMacKey, ref.first_page, 1, head.bytes(), slot);
  ASSERT_TRUE(other.bytes->write_page(PageIo::page_offset(ref.first_page), slot).has_value());
  auto value = r2->read_overflow(ref.first_page, ref.total_length);
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(value.error().is<StorageError::CorruptOverflowChain>());
  // A changed checksum before encryption is ChecksumMismatch.
  head.set_checksum(head.checksum() + 1);
  encrypt_page_with_keys(kDek, kMacKey, ref.first_page, 1, head.bytes(), slot);
  ASSERT_TRUE(other.bytes->write_page(PageIo::page_offset(ref.first_page), slot).has_value());
  EXPECT_TRUE(r2->read_verified_page(ref.first_page).error().is<StorageError::ChecksumMismatch>());
}

}  // namespace
}  // namespace orvanta::test
