// Merkle digests: the byte format of leaf and branch digests, the overflow
// cases, and the digests a commit stores, checked against a recomputation
// from the pages in the file.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/blake3_hash.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "txn/merkle_digest.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

// Merkle hashes are the leading bytes of a BLAKE3 digest. The tests build the hashed bytes by hand
// and call the hash directly, so they do not depend on the digest code under test.
MerkleHash truncated_blake3(std::span<const std::uint8_t> input) {
  const Blake3Digest full = blake3_hash(input);
  MerkleHash out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

MerkleHash filled(std::uint8_t b) {
  MerkleHash h{};
  h.fill(b);
  return h;
}

// Fails for any page, so a digest that succeeds with it was computed without asking the source.
const DigestSource kNoSource = [](PageId id) -> Result<MerkleHash, StorageError> {
  return std::unexpected(StorageError::PageOutOfBounds{id});
};

TEST(MerkleDigest, LeafCellsAreHashedLengthPrefixed) {
  PageMap pages;
  Page leaf = Page::create(3, PageType::Leaf, 1);
  // A leaf without cells has the hash of no input as its digest, which is not the zero digest that
  // stands for "none".
  EXPECT_EQ(leaf_digest(leaf, 0, 0, {pages, kNoSource}).value(), truncated_blake3({}));
  ASSERT_TRUE(leaf_node::insert(leaf, bytes("a"), ValueType::Inline, bytes("b")));
  // The cell is fed as key length 1 in two little-endian bytes, the key 0x61, value type 0x00,
  // value length 1 in four bytes and the value 0x62. The lengths keep neighbouring keys and values
  // from running together into the same input.
  const std::vector<std::uint8_t> fed{0x01, 0x00, 0x61, 0x00, 0x01, 0x00, 0x00, 0x00, 0x62};
  EXPECT_EQ(leaf_digest(leaf, 0, 1, {pages, kNoSource}).value(), truncated_blake3(fed));
}

TEST(MerkleDigest, OverflowCellsFeedLengthAndPayloadDigest) {
  PageMap pages;
  auto head = std::make_shared<Page>(Page::create(7, PageType::Overflow, 1));
  // The payload digest is read from the head page of the chain. The map holds that page, so the
  // failing source is not needed.
  head->set_subtree_digest(filled(0xAB));
  pages.insert(7, head);
  Page leaf = Page::create(3, PageType::Leaf, 1);
  const auto ref = OverflowRef{7, 10000}.encode();
  ASSERT_TRUE(leaf_node::insert(leaf, bytes("k"), ValueType::Overflow, ref));
  // Type 0x01 marks an overflow value. The length 10000 is 0x2710, fed as 10 27 00 00, and the 28
  // digest bytes follow in place of the payload.
  std::vector<std::uint8_t> fed{0x01, 0x00, 'k', 0x01, 0x10, 0x27, 0x00, 0x00};
  fed.insert(fed.end(), 28, 0xAB);
  EXPECT_EQ(leaf_digest(leaf, 0, 1, {pages, kNoSource}).value(), truncated_blake3(fed));

  // A head outside the map is asked of the source; a zero digest is corrupt.
  PageMap empty;
  const DigestSource zero = [](PageId) -> Result<MerkleHash, StorageError> { return MerkleHash{}; };
  auto missing = leaf_digest(leaf, 0, 1, {empty, zero});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            StorageError(StorageError::CorruptOverflowChain{"overflow head page:7 has no payload digest"})
                .message());

  // The reference has 9 bytes, so it must be refused by its length before any page id is taken
  // from it.
  Page bad = Page::create(4, PageType::Leaf, 1);
  const std::vector<std::uint8_t> nine(9, 1);
  ASSERT_TRUE(leaf_node::insert(bad, bytes("k"), ValueType::Overflow, nine));
  auto r = leaf_digest(bad, 0, 1, {pages, kNoSource});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            StorageError(StorageError::CorruptOverflowChain{"overflow reference has 9 bytes instead of 8"})
                .message());
}

// A branch digest is the hash of its children's digests in order. If one child has none, the
// branch has none either, rather than a hash over zeros.
TEST(MerkleDigest, BranchHashesItsChildrenAndZeroPropagates) {
  for (bool zero_middle : {false, true}) {
    PageMap pages;
    const MerkleHash d1 = filled(1), d2 = zero_middle ? MerkleHash{} : filled(2), d3 = filled(3);
    const std::array<std::pair<PageId, MerkleHash>, 3> children{{{10, d1}, {11, d2}, {12, d3}}};
    for (const auto& [id, d] : children) {
      // The children carry txn 1 while the digest is taken for txn 5, so their stored digests are
      // used as they are. The pages are empty leaves whose real digest differs from these fillers,
      // so recomputing them would change the result.
      auto child = std::make_shared<Page>(Page::create(id, PageType::Leaf, 1));  // unchanged
      child->set_subtree_digest(d);
      pages.insert(id, child);
    }
    auto branch = std::make_shared<Page>(Page::create(20, PageType::Branch, 5));
    ASSERT_TRUE(branch_node::insert_separator(*branch, 0, 10, bytes("m"), 11));
    // The left child of the second separator is the right child of the first, which gives the
    // order 10, 11, 12.
    ASSERT_TRUE(branch_node::insert_separator(*branch, 1, 11, bytes("t"), 12));
    pages.insert(20, branch);
    const MerkleHash got = tree_digest(pages, 20, 5, kNoSource).value();
    std::vector<std::uint8_t> fed;
    // Only child digests are fed; the separators "m" and "t" are not part of the input.
    for (const MerkleHash* d : {&d1, &d2, &d3}) fed.insert(fed.end(), d->begin(), d->end());
    EXPECT_EQ(got, zero_middle ? MerkleHash{} : truncated_blake3(fed));
    EXPECT_EQ(pages.get(20)->subtree_digest(), got);  // stored into the changed page
  }
}

// Recomputes the digest of the committed subtree at `id` from the file and
// checks every stored digest on the way.
MerkleHash recompute(ReadTxn& r, PageId id) {
  // Reading through the transaction also verifies the page, so the stored digest compared below
  // comes from a page that passed its own check.
  auto page = r.read_verified_page(id);
  EXPECT_TRUE(page.has_value()) << page.error().message();
  if (!page) return {};
  const Page& p = **page;
  MerkleHash d{};
  if (p.page_type() == PageType::Leaf) {
    // With an empty map the digest code has to ask the source, which fetches the overflow heads
    // from the file.
    PageMap none;
    const DigestSource heads = [&](PageId head) -> Result<MerkleHash, StorageError> {
      return ORV_TRY(r.read_verified_page(head))->subtree_digest();
    };
    d = leaf_digest(p, 0, p.cell_count(), {none, heads}).value();
  } else {
    std::vector<std::uint8_t> fed;
    // The bound is inclusive because a branch with n cells has n + 1 children, the last being the
    // right child.
    for (std::size_t i = 0; i <= p.cell_count(); ++i) {
      const MerkleHash c = recompute(r, branch_node::child_at(p, i));
      fed.insert(fed.end(), c.begin(), c.end());
    }
    d = truncated_blake3(fed);
  }
  // Does not stop the recursion, so one wrong digest lets the remaining pages be checked too. The
  // computed value is returned, not the stored one, and an error below therefore reaches the
  // parents.
  EXPECT_EQ(p.subtree_digest(), d) << "page " << id;
  return d;
}

// Inserts into the default tree through the transaction's lower-level steps: find the place of the
// key, stage the value, then insert it there. A key that exists already gets the new value.
void insert_default(WriteTxn& w, const std::string& key, const std::string& value) {
  auto located = w.locate_path(w.default_tree().root, bytes(key));
  ASSERT_TRUE(located.has_value());
  std::optional<LocatedPath> at = std::move(*located);
  auto staged = w.write_overflow_chain(bytes(value));
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(w.insert_staged(w.default_tree(), bytes(key), *staged, at).has_value());
}

// Builds trees with more than one level and a chain: 20000 bytes need three overflow pages at 8092
// bytes each. The table is created only if opening it fails.
void fill(TestDb& db, char c) {
  auto w = db.writer();
  for (int i = 0; i < 200; ++i) insert_default(*w, "d" + std::to_string(1000 + i), std::string(90, c));
  insert_default(*w, "huge", std::string(20000, c));
  if (!w->open_table("t")) {
    ASSERT_TRUE(w->create_table("t").has_value());
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(w->table_insert("t", bytes("k" + std::to_string(i)), bytes(std::string(150, c)))
                    .has_value());
  }
  commit_ok(std::move(w));
}

TEST(MerkleDigest, CommittedRootEqualsTheDigestRecomputedFromThePages) {
  TestDb db;
  fill(db, 'x');
  const MerkleHash first = db.manager->stats().merkle_root;
  {
    auto r = db.manager->begin_read();
    EXPECT_EQ(recompute(*r, r->snapshot().root), first);
    // Guards the test itself: with a single leaf, the branch digests would not be exercised.
    EXPECT_GT(r->snapshot().tree_depth, 1);
    recompute(*r, r->open_table("t").value().root);
    recompute(*r, r->snapshot().named_table_root);
  }
  // One changed value changes the root; unchanged subtrees keep their digests.
  auto w = db.writer();
  // The key exists from the loop in fill (i = 100), so the entry is replaced.
  insert_default(*w, "d1100", "changed");
  commit_ok(std::move(w));
  const MerkleHash second = db.manager->stats().merkle_root;
  EXPECT_NE(second, first);
  auto r = db.manager->begin_read();
  // Walks the whole tree again, including subtrees the second commit left alone, whose stored
  // digests must still match their contents.
  EXPECT_EQ(recompute(*r, r->snapshot().root), second);
}

TEST(MerkleDigest, CommitsWithSyncOffWriteNoDigests) {
  TestDb db(SyncMode::Off);
  fill(db, 'y');
  EXPECT_EQ(db.manager->stats().merkle_root, MerkleHash{});
  auto r = db.manager->begin_read();
  // Visits the pages of the default tree with an explicit stack, as the order does not matter:
  // leaves and branches alike must hold no digest.
  std::vector<PageId> stack{r->snapshot().root};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    const SharedPage p = r->read_verified_page(id).value();
    EXPECT_EQ(p->subtree_digest(), MerkleHash{}) << id;
    if (p->page_type() == PageType::Branch) {
      for (std::size_t i = 0; i <= p->cell_count(); ++i) stack.push_back(branch_node::child_at(*p, i));
    }
  }
  // Overflow heads keep their payload digest, so verified reads still work.
  auto huge = r->get(r->snapshot().root, bytes("huge"));
  ASSERT_TRUE(huge.has_value() && huge->has_value()) << huge.error().message();
  EXPECT_EQ(text(**huge), std::string(20000, 'y'));
}

}  // namespace
}  // namespace orvanta::test
