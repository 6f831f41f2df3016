// Page digests and leaf entries: pages described only once reached from the
// root, the checks of a digest, and the size limits of a leaf response, which
// hold before any overflow chain is read.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>

#include "sync_db_support.h"

namespace orvanta::sync::db_test {
namespace {

// Long keys make a deep tree of few rows: about four keys per page.
constexpr std::size_t kLongKey = 1500;

// Reports a failed listing without stopping the test and returns an empty list, so a caller's
// tables.at(0) then throws instead of reading a missing table.
LocalTableList listed(TxnManager& manager) {
  auto list = list_sync_tables(manager);
  EXPECT_TRUE(list.has_value()) << list.error().message();
  return list ? std::move(*list) : LocalTableList{};
}

TEST(PageDigest, PagesAreDescribedOnlyOnceReachedFromTheRoot) {
  TestDb db;
  fill_table(*db.manager, "t", 0, 120, kLongKey);
  LocalTableList list = listed(*db.manager);
  SyncTree& tree = *list.tables.at(0).tree;

  auto root = page_digest(tree, tree.root_page());
  ASSERT_TRUE(root.has_value());
  // In a digest, page_type 1 is a branch and 2 is a leaf. The steps below need a branch root with
  // branch children, which the long keys provide.
  ASSERT_EQ(root->page_type, 1) << "a branch root";
  EXPECT_TRUE(validate_digest(tree.root_page(), *root).has_value());
  EXPECT_EQ(root->hash, tree.root_hash());
  // The root's entries: not a leaf.
  auto root_entries = leaf_entries(tree, tree.root_page());
  // A branch is refused for its type. An undescribed leaf, further down, is refused as
  // DatabaseCorrupted, so the two errors must stay distinct.
  ASSERT_FALSE(root_entries.has_value());
  EXPECT_TRUE(root_entries.error().is<StorageError::InvalidPageType>());

  const PageId child = root->children.front();
  auto child_digest = page_digest(tree, child);
  // Describing this child is what makes its own children, grandchild among them, available to
  // page_digest.
  ASSERT_TRUE(child_digest.has_value());
  ASSERT_EQ(child_digest->page_type, 1) << "three levels";
  const PageId grandchild = child_digest->children.back();
  // The last child of the root's last child: not reachable yet.
  const PageId last_child = root->children.back();
  {
    // Reads the page through a separate read transaction to learn a page id that the tree has not
    // handed out yet. Asking the tree for last_child's digest would make that id reachable and
    // spoil the check.
    auto reader = db.manager->begin_read();
    auto last = reader->read_verified_page(last_child);
    ASSERT_TRUE(last.has_value());
    const PageId unreached = (*last)->right_child();
    auto early = page_digest(tree, unreached);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message(), "database file is corrupted");
    // Describing the parent is the one step between the refusal above and the success below for
    // the same page id.
    ASSERT_TRUE(page_digest(tree, last_child).has_value());
    EXPECT_TRUE(page_digest(tree, unreached).has_value());
  }
  // A leaf lists only after its digest.
  auto before = leaf_entries(tree, grandchild);
  // The id is already known from the parent's digest, yet listing still fails until the leaf
  // itself has been described.
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().is<StorageError::DatabaseCorrupted>());
  auto leaf = page_digest(tree, grandchild);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(leaf->page_type, 2);
  EXPECT_TRUE(leaf->children.empty());
  EXPECT_NE(leaf->hash, MerkleHash{});
  auto entries = leaf_entries(tree, grandchild);
  ASSERT_TRUE(entries.has_value());
  ASSERT_FALSE(entries->empty());
  for (std::size_t i = 1; i < entries->size(); ++i) {
    EXPECT_LT(text_of((*entries)[i - 1].key), text_of((*entries)[i].key));
  }
  // The whole walk yields every row in key order.
  LocalTableList fresh = listed(*db.manager);
  // A new listing gives the walk a tree of its own, so it does not lean on the digests requested
  // above.
  const std::vector<DiffEntry> all = walk_entries(*fresh.tables.at(0).tree);
  ASSERT_EQ(all.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(text_of(all[i].key), row_key(i, kLongKey));
}

TEST(PageDigest, RootLeafListsAtOnceAndAnEmptyLeafHasNoRecords) {
  TestDb db;
  fill_table(*db.manager, "small", 0, 3);
  fill_table(*db.manager, "empty", 0, 0);
  LocalTableList list = listed(*db.manager);
  for (const LocalTable& table : list.tables) {
    // The root leaf needs no page_digest call first, unlike the grandchild leaf in the test above.
    auto entries = leaf_entries(*table.tree, table.tree->root_page());
    ASSERT_TRUE(entries.has_value()) << table.name;
    EXPECT_EQ(entries->size(), table.name == "small" ? 3u : 0u);
    auto digest = page_digest(*table.tree, table.tree->root_page());
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->page_type, 2);
    EXPECT_TRUE(digest->children.empty());
  }
  const LocalTable* small = find_table(list, "small");
  ASSERT_NE(small, nullptr);
  auto entries = leaf_entries(*small->tree, small->tree->root_page());
  EXPECT_EQ(text_of(entries->at(1).key), row_key(1));
  // fill_table repeats the letter 'a' + i % 26, so row 1 holds sixteen 'b's. Being short, the
  // value sits in the leaf itself and has value_type 0.
  EXPECT_EQ(text_of(entries->at(1).value), std::string(16, 'b'));
  EXPECT_EQ(entries->at(1).value_type, 0);
}

TEST(PageDigest, DigestChecksRefuseMalformedShapes) {
  auto branch = [](std::vector<PageId> children, PageId id = 10) {
    return PageDigest{id, 1, {}, std::move(children)};
  };
  std::vector<PageId> at_limit(1013);
  std::vector<PageId> over_limit(1014);
  // The ids run from 100 to 1113, all distinct and none equal to page 10 or 0xFFFFFFFF, so the
  // child count is the one rule over_limit breaks. at_limit takes the first 1013 of them.
  for (std::size_t i = 0; i < over_limit.size(); ++i) over_limit[i] = 100 + i;
  std::copy_n(over_limit.begin(), 1013, at_limit.begin());
  struct Case {
    const char* what;
    PageId expected;
    PageDigest digest;
    std::optional<StorageError::Kind> fault;  // none: passes
  };
  using K = StorageError::Kind;
  // Each refused digest is otherwise well formed, so its row tests one rule. In "asked for no
  // page" the digest's id equals the expected 0xFFFFFFFF, which keeps the id comparison from being
  // the cause.
  const std::vector<Case> cases = {
      {"branch", 10, branch({1, 2, 3}), std::nullopt},
      {"1013 children", 10, branch(at_limit), std::nullopt},
      {"leaf", 10, PageDigest{10, 2, {}, {}}, std::nullopt},
      {"another page", 11, branch({1, 2}), K::DatabaseCorrupted},
      {"asked for no page", 0xFFFFFFFF, branch({1}, 0xFFFFFFFF), K::DatabaseCorrupted},
      {"branch without children", 10, branch({}), K::DatabaseCorrupted},
      {"1014 children", 10, branch(over_limit), K::DatabaseCorrupted},
      {"repeated child", 10, branch({1, 2, 1}), K::DatabaseCorrupted},
      {"child 0xFFFFFFFF", 10, branch({1, 0xFFFFFFFF}), K::DatabaseCorrupted},
      {"child is the page", 10, branch({1, 10}), K::DatabaseCorrupted},
      {"leaf with a child", 10, PageDigest{10, 2, {}, {4}}, K::DatabaseCorrupted},
      {"overflow page", 10, PageDigest{10, 3, {}, {}}, K::InvalidPageType},
      {"pending-free page", 10, PageDigest{10, 4, {}, {}}, K::InvalidPageType},
  };
  for (const Case& c : cases) {
    const auto checked = validate_digest(c.expected, c.digest);
    if (!c.fault) {
      EXPECT_TRUE(checked.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_EQ(checked.error().kind(), *c.fault) << c.what;
    // get_if yields null for DatabaseCorrupted, so the page and type details are compared just for
    // the overflow and pending-free rows.
    if (const auto* type = checked.error().get_if<StorageError::InvalidPageType>()) {
      EXPECT_EQ(type->page, c.expected);
      EXPECT_EQ(type->page_type, c.digest.page_type);
    }
  }
}

// Counts page-slot reads, so a test can show that no chain page was read.
class CountingIo final : public orvanta::test::SharedMemoryIo {
 public:
  // The counter is shared because the TxnManager takes ownership of this object, while the test
  // still needs to reset and read the count.
  CountingIo(std::shared_ptr<MemoryIo> io, std::shared_ptr<std::atomic<int>> reads)
      : SharedMemoryIo(std::move(io)), reads_(std::move(reads)) {}
  Result<void, StorageError> read_at(std::uint64_t o, std::span<std::uint8_t> d) override {
    // Reads that start before the first page slot are passed on without being counted.
    if (o >= PageIo::page_offset(0)) reads_->fetch_add(1);
    return SharedMemoryIo::read_at(o, d);
  }

 private:
  std::shared_ptr<std::atomic<int>> reads_;
};

// The manager is declared last, so it is destroyed before the test's handles on the bytes and the
// counter.
struct CountedDb {
  std::shared_ptr<MemoryIo> bytes = std::make_shared<MemoryIo>();
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<TxnManager> manager;

  CountedDb() {
    auto m = TxnManager::create(std::make_unique<CountingIo>(bytes, reads), orvanta::test::kDek,
                                orvanta::test::kMacKey, 1, 7, orvanta::test::kKeyCheck, 64,
                                SyncMode::Full);
    EXPECT_TRUE(m.has_value());
    manager = std::move(*m);
  }
};

// Reads of one leaf_entries call on the root leaf of a fresh listing.
struct LeafCall {
  Result<std::vector<DiffEntry>, StorageError> result;
  int reads;
};

LeafCall list_root_leaf(CountedDb& db) {
  LocalTableList list = listed(*db.manager);
  SyncTree& tree = *list.tables.at(0).tree;
  // Listing the tables reads pages too. Resetting after it leaves the count covering leaf_entries
  // alone.
  db.reads->store(0);
  auto result = leaf_entries(tree, tree.root_page());
  return {std::move(result), db.reads->load()};
}

TEST(PageDigest, ValueAndResponseLimitsHoldBeforeAnyChainIsRead) {
  {
    // The largest value a sync carries: the size pass lets it through.
    CountedDb db;
    fill_table(*db.manager, "t", 0, 1, 1, kMaxSyncValue);
    const LeafCall call = list_root_leaf(db);
    ASSERT_TRUE(call.result.has_value()) << call.result.error().message();
    ASSERT_EQ(call.result->size(), 1u);
    EXPECT_EQ(call.result->at(0).value.size(), kMaxSyncValue);
    EXPECT_EQ(call.result->at(0).value_type, 1);
    // The count has to be large here, or the single read expected in the refused cases below would
    // prove nothing.
    EXPECT_GT(call.reads, 8000) << "the whole chain was read";
  }
  {
    CountedDb db;
    // One byte past the limit, 67106767 against 67106766. The refusal must rest on the length
    // recorded in the leaf, since no chain page may be read.
    fill_table(*db.manager, "t", 0, 1, 1, kMaxSyncValue + 1);
    const LeafCall call = list_root_leaf(db);
    ASSERT_FALSE(call.result.has_value());
    EXPECT_EQ(call.result.error().message(),
              "sync error: value is 67106767 bytes, sync limit is 67106766; streaming sync is "
              "required");
    EXPECT_EQ(call.reads, 1) << "only the leaf";
  }
  {
    // Two values that each pass, whose response does not: 4 + 2 * (7 + 1 + v).
    CountedDb db;
    // Each record takes 7 + 1 + 33554422 = 33554430 bytes, so the response is 4 + 67108860 =
    // 67108864, five bytes over 67108859. Each value alone is far below the single-value limit.
    const std::size_t v = 33'554'422;
    fill_table(*db.manager, "t", 0, 2, 1, v);
    const LeafCall call = list_root_leaf(db);
    ASSERT_FALSE(call.result.has_value());
    EXPECT_EQ(call.result.error().message(),
              fmt::format("sync error: leaf response is {} bytes, sync payload limit is 67108859",
                          4 + 2 * (8 + v)));
    EXPECT_EQ(call.reads, 1) << "only the leaf";
  }
}

}  // namespace
}  // namespace orvanta::sync::db_test
