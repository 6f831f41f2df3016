// Overflow values: chain layout, the cached chain reader's bounds, freeing,
// insert-if-absent and the read budget.
#include <gtest/gtest.h>

#include "page/overflow_page.h"
#include "txn/overflow_chain.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

// One value length and the chain layout expected for it. The lengths in page_data follow chain
// order, and an empty list means the value must stay in the leaf cell.
struct ChainCase {
  std::size_t length;
  std::vector<std::uint32_t> page_data;  // data bytes per page; empty: inline
};

TEST(OverflowValue, ValuesLongerThan1920BytesBecomeChains) {
  // The lengths sit on the edges: 1920 bytes still fit inline and 1921 do not. A page holds 8092
  // data bytes, so 8093 spills a single byte into a second page, while 24276 = 3 * 8092 must not
  // leave an empty fourth page.
  const ChainCase cases[] = {
      {1920, {}}, {1921, {1921}}, {8093, {8092, 1}}, {24276, {8092, 8092, 8092}}};
  for (const ChainCase& c : cases) {
    TestDb db;
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    std::string value(c.length, 'x');
    // The pattern repeats every 26 bytes and 8092 % 26 = 6, so the second page starts with 'g',
    // not 'a'. Pages joined in the wrong order would therefore change the text compared below.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(w->table_insert("t", bytes("k"), bytes(value)).has_value());
    const TableState& s = *w->table_state("t");
    auto cell = btree::lookup(w->context(), s.root, bytes("k"), nullptr).value();
    if (c.page_data.empty()) {
      EXPECT_EQ(cell.value_type, ValueType::Inline);
      continue;
    }
    ASSERT_EQ(cell.value_type, ValueType::Overflow);
    const OverflowRef ref = OverflowRef::decode(cell.value);
    EXPECT_EQ(ref.total_length, c.length);
    std::vector<std::uint32_t> data;
    // Page id 0 ends a chain, so it can't be the id of a chain page.
    for (PageId id = ref.first_page; id != 0;) {
      const Page& p = w->context().resident(id);
      data.push_back(static_cast<std::uint32_t>(overflow::page_data(p).size()));
      id = p.next_page();
    }
    EXPECT_EQ(data, c.page_data) << c.length;
    // The first page of a chain carries a digest, which must not be left at zero.
    EXPECT_NE(w->context().resident(ref.first_page).subtree_digest(), MerkleHash{});
    EXPECT_TRUE(text(*w->table_get("t", bytes("k")).value()) == value);
  }
}

TEST(OverflowValue, CachedReaderBoundsTheChainByItsLength) {
  TestDb db;
  auto w = db.writer();
  auto staged = w->write_overflow_chain(bytes(std::string(24276, 'z')));
  ASSERT_TRUE(staged.has_value());
  const OverflowRef ref = OverflowRef::decode(staged->cell_value());
  // Link a fourth page behind the last one.
  PageId last = ref.first_page;
  while (w->context().resident(last).next_page() != 0) last = w->context().resident(last).next_page();
  // Id 900 is picked by hand and the page goes straight into the transaction's page map, without
  // the allocator. It is given no data.
  auto extra = std::make_shared<Page>(Page::create(900, PageType::Overflow, w->txn_id()));
  w->context().pages.insert(900, extra);
  w->context().resident_mut(last).set_next_page(900);
  // The declared length sets the page bound: 24276 / 8092 = 3, so the reader refuses to follow the
  // link to the fourth page.
  auto r = w->read_overflow(ref.first_page, ref.total_length);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<StorageError::CorruptOverflowChain>()->detail,
            "chain has more than 3 pages for 24276 bytes");
  // Fewer bytes than declared.
  auto short_read = w->read_overflow(ref.first_page, 30000);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_NE(short_read.error().get_if<StorageError::CorruptOverflowChain>()->detail.find(
                "chain length mismatch"),
            std::string::npos);
  // A zero length with no first page is a valid empty value, not a corrupt chain.
  EXPECT_EQ(w->read_overflow(0, 0).value().size(), 0u);
}

TEST(OverflowValue, FreeingACyclicChainFreesNothing) {
  TestDb db;
  auto w = db.writer();
  // 9000 bytes take two pages (8092 + 908), the shortest chain whose last page can link back to a
  // different one.
  auto staged = w->write_overflow_chain(bytes(std::string(9000, 'z')));
  const OverflowRef ref = OverflowRef::decode(staged->cell_value());
  const PageId second = w->context().resident(ref.first_page).next_page();
  w->context().resident_mut(second).set_next_page(ref.first_page);
  const std::size_t freed = w->context().freed_pages.size();
  auto r = w->free_overflow_chain(ref.first_page, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<StorageError::CorruptOverflowChain>()->detail,
            "cycle or duplicate reference to page " + page_id_display(ref.first_page));
  // The count is unchanged although the first page was reached before the cycle showed: a chain is
  // freed whole or not at all.
  EXPECT_EQ(w->context().freed_pages.size(), freed);
}

TEST(OverflowValue, AllocatorExhaustionPoisonsOnlyAfterAnAllocation) {
  TestDb db;
  auto w = db.writer();
  // No id is left, so the first allocation fails before the transaction has changed, and it stays
  // usable for the second half of the test.
  w->context().allocator.high_water_mark = 0xFFFFFFFF;
  EXPECT_FALSE(w->write_overflow_chain(bytes(std::string(5000, 'z'))).has_value());
  EXPECT_EQ(w->status(), WriteTxn::kUsable);
  w->context().allocator.high_water_mark = 0xFFFFFFFE;  // one id left, two needed
  EXPECT_FALSE(w->write_overflow_chain(bytes(std::string(9000, 'z'))).has_value());
  // Here the first page got its id and the second did not. The half-built chain can't be kept, so
  // the transaction is marked failed.
  EXPECT_EQ(w->status(), WriteTxn::kFailed);
}

TEST(OverflowValue, InsertIfAbsentReturnsTheExistingValueAndChangesNothing) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  const std::string big(7000, 'q');
  ASSERT_TRUE(w->table_insert("t", bytes("k"), bytes(big)).has_value());
  ASSERT_TRUE(w->table_insert("t", bytes("z"), bytes("tail")).has_value());
  const std::uint64_t changes = w->change_count();
  const std::size_t freed = w->context().freed_pages.size();
  // Both the stored 7000 bytes and these 3000 exceed the inline limit, so the call has to read one
  // chain back and discard another.
  auto existing = w->insert_if_absent("t", bytes("k"), bytes(std::string(3000, 'n')));
  ASSERT_TRUE(existing.has_value());
  ASSERT_TRUE(existing->has_value());
  EXPECT_TRUE(text(**existing) == big);
  EXPECT_EQ(w->change_count(), changes);
  EXPECT_GT(w->context().freed_pages.size(), freed);  // the unused new chain
  // An empty optional inside a successful result means the key was absent and the new value went
  // in.
  EXPECT_FALSE(w->insert_if_absent("t", bytes("m"), bytes("new")).value().has_value());
  EXPECT_EQ(w->table_info("t").value(), 3u);
}

TEST(OverflowValue, ReadBudgetIsChargedPerValue) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  ASSERT_TRUE(w->table_insert("t", bytes("a"), bytes(std::string(101, 'a'))).has_value());
  ASSERT_TRUE(w->table_insert("t", bytes("b"), bytes(std::string(60, 'b'))).has_value());
  // The budget is attached after the inserts, so only the reads below are measured against it.
  w->read_budget = std::make_shared<ReadBudget>();
  w->read_budget->max_value = 100;
  w->read_budget->remaining = 1000;
  auto over = w->table_get("t", bytes("a"));
  ASSERT_FALSE(over.has_value());
  const auto* e = over.error().get_if<StorageError::ReadBudgetExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, 101u);
  EXPECT_EQ(e->max_value, 100u);
  // A value over max_value is refused without being charged: remaining is still the full 1000.
  EXPECT_EQ(e->remaining, 1000u);
  EXPECT_TRUE(w->table_get("t", bytes("b")).has_value());
  // Only the 60-byte value was charged: 1000 - 60 = 940.
  EXPECT_EQ(w->read_budget->remaining.load(), 940u);
  EXPECT_EQ(w->status(), WriteTxn::kUsable);
}

}  // namespace
}  // namespace orvanta::test
