// Applying a received patch: one conditional write transaction per patch,
// plain overwrites and deletes, the CRDT merge, and the failures that leave
// the table as it was.
#include <gtest/gtest.h>

#include "sync/apply_patch.h"
#include "sync_db_support.h"

namespace orvanta::sync::db_test {
namespace {

// Drives apply_patch against test databases and reads the table back to see what a patch left
// behind. Small builders make plain entries, which carry no stamp, and CRDT entries, whose stamp
// also sits inside the encoded value. applied() runs a patch under the current generation and
// unwraps both layers of the result: the outer one holds an error, the inner one is empty when the
// generation condition did not hold. stored() reads one key back in a fresh read transaction.
PatchEntry put(std::string_view key, std::string_view value) {
  return {std::nullopt, wire_bytes(key), wire_bytes(value), EntryKind::Put};
}
PatchEntry tombstone(std::string_view key) {
  return {std::nullopt, wire_bytes(key), {}, EntryKind::Tombstone};
}

Patch plain(std::vector<PatchEntry> entries) { return {std::move(entries), NodeId{7}, false}; }

// A missing key gives nullopt. So does a failed read, but only after the expectation has marked
// the test as failed, so the two cannot be confused in a passing test.
std::optional<std::string> stored(TxnManager& manager, std::string_view table,
                                  std::string_view key) {
  auto reader = manager.begin_read();
  auto value = reader->table_get(table, bytes(key));
  EXPECT_TRUE(value.has_value()) << value.error().message();
  if (!value || !*value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>((*value)->data()), (*value)->size());
}

// Takes the generation at the moment of the call, so the condition holds as long as nothing else
// commits in between. On failure it returns zeroed stats and lets the test go on; tests that
// expect a refusal call apply_patch directly.
ApplyStats applied(TxnManager& manager, std::string_view table, const Patch& patch) {
  auto result = apply_patch(manager, table, patch, manager.generation());
  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result.has_value() && result->has_value());
  return result && *result ? **result : ApplyStats{};
}

TEST(ApplyPatch, EmptyPatchCreatesAMissingTable) {
  TestDb db;
  const std::uint64_t before = db.manager->generation();
  const ApplyStats stats = applied(*db.manager, "fresh", plain({}));
  // An empty patch is still a commit: no entry is counted, yet the generation rises by one and the
  // table exists afterwards.
  EXPECT_EQ(stats, (ApplyStats{0, 0, 0, before + 1}));
  EXPECT_EQ(db.manager->generation(), before + 1);
  EXPECT_TRUE(db.manager->begin_read()->open_table("fresh").has_value());
}

TEST(ApplyPatch, PlainPatchOverwritesAndDeletesInOneConditionalTransaction) {
  TestDb db;
  fill_table(*db.manager, "t", 0, 3);
  const std::uint64_t seen = db.manager->generation();
  const Patch patch = plain({put(row_key(0), "new"), tombstone(row_key(1)), tombstone("absent"),
                             put("added", std::string(5000, 'o'))});
  auto first = apply_patch(*db.manager, "t", patch, seen);
  ASSERT_TRUE(first.has_value() && first->has_value());
  // All four entries count as applied, including the delete of a key that was never there.
  EXPECT_EQ(**first, (ApplyStats{4, 0, 0, seen + 1}));
  EXPECT_EQ(stored(*db.manager, "t", row_key(0)), "new");
  EXPECT_EQ(stored(*db.manager, "t", row_key(1)), std::nullopt);
  EXPECT_EQ(stored(*db.manager, "t", row_key(2)), std::string(16, 'c'));
  EXPECT_EQ(stored(*db.manager, "t", "added"), std::string(5000, 'o'));
  // The generation moved on: the same condition is refused, nothing changes.
  auto second = apply_patch(*db.manager, "t", plain({put(row_key(2), "late")}), seen);
  // A stale generation is no error: the call succeeds and the inner optional is empty. The
  // condition names seen while the database already stands at seen + 1.
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(db.manager->generation(), seen + 1);
  EXPECT_EQ(stored(*db.manager, "t", row_key(2)), std::string(16, 'c'));
}

TEST(ApplyPatch, InvalidPatchIsRefusedBeforeAnyTransaction) {
  TestDb db;
  // The writer slot is taken: a patch that got as far as a transaction would
  // be refused for that.
  auto writer = db.writer();
  Patch patch = plain({put("a", "1"), tombstone("b")});
  patch.entries[0] = {std::nullopt, wire_bytes("a"), wire_bytes("x"), EntryKind::Tombstone};
  auto result = apply_patch(*db.manager, "t", patch, db.manager->generation());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "sync error: invalid patch entry 0: physical tombstone carries a value");
  // The counterpart: a valid patch, even an empty one, does reach the transaction and meets the
  // held writer, which shows that the first refusal came before that point.
  auto busy = apply_patch(*db.manager, "t", plain({}), db.manager->generation());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "a write transaction is already active");
}

TEST(ApplyPatch, FailureMidPatchLeavesTheTableAsItWas) {
  TestDb db;
  // Forty rows of 1000 bytes are there to give the tree a branch root above its leaves, which the
  // page type check below confirms.
  fill_table(*db.manager, "t", 0, 40, 6, 1000);
  PageId last_leaf = 0;
  {
    LocalTableList list = list_sync_tables(*db.manager).value();
    SyncTree& tree = *list.tables.at(0).tree;
    auto root = page_digest(tree, tree.root_page());
    ASSERT_TRUE(root.has_value());
    ASSERT_EQ(root->page_type, 1);
    last_leaf = root->children.back();
  }
  orvanta::test::flip_byte(*db.bytes, last_leaf);
  db.reopen();
  const std::uint64_t before = db.manager->generation();
  // The first entry lands in an intact leaf, the second needs the damaged one.
  auto result = apply_patch(*db.manager, "t", plain({put("000000a", "x"), put("999999", "y")}),
                            before);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<StorageError::PageTampered>()) << result.error().message();
  EXPECT_EQ(db.manager->generation(), before);
  // The first put had already been made inside the transaction when the second failed; its absence
  // shows that the whole patch was dropped.
  EXPECT_EQ(stored(*db.manager, "t", "000000a"), std::nullopt);
  EXPECT_EQ(stored(*db.manager, "t", row_key(0)), std::string(1000, 'a'));
  // The writer slot is free again.
  EXPECT_TRUE(db.manager->begin_write().has_value());
}

// ---- CRDT ----

CrdtStamp stamp(std::int64_t time, std::int32_t counter = 0, std::uint64_t node = 1) {
  return {time, counter, NodeId{node}};
}

std::string crdt_put(const CrdtStamp& s, std::string_view payload) {
  const Bytes v = encode_crdt_value(EntryKind::Put, s, bytes(payload));
  return std::string(v.begin(), v.end());
}

PatchEntry crdt_entry(std::string_view key, const CrdtStamp& s, std::string_view payload) {
  return {s, wire_bytes(key), wire_bytes(crdt_put(s, payload)), EntryKind::Put};
}

Patch crdt(std::vector<PatchEntry> entries) { return {std::move(entries), NodeId{9}, true}; }

// Writes the value as given, past the merge, which is how non-canonical and undecodable local
// values get into the table. A failed ASSERT returns from this helper only, not from the calling
// test.
void store_raw(TxnManager& manager, std::string_view key, std::string_view value) {
  auto w = manager.begin_write();
  ASSERT_TRUE(w.has_value() && *w);
  if (!(*w)->table_info("c").has_value()) {
    ASSERT_TRUE((*w)->create_table("c").has_value());
  }
  ASSERT_TRUE((*w)->table_insert("c", bytes(key), bytes(value)).has_value());
  commit_ok(std::move(*w));
}

TEST(ApplyPatch, CrdtMergeKeepsTheLaterStampAndConvergesOnTies) {
  std::string padded = crdt_put(stamp(50), "local");
  padded[2] = 0x7F;  // non-zero padding: read, but not canonical
  struct Case {
    const char* what;
    std::optional<std::string> local;  // none: the key is absent
    PatchEntry incoming;
    ApplyStats counts;  // without the generation
    std::string after;
  };
  // Order of decision: time, then counter, then node, then the encoded bytes, where a prefix
  // counts as smaller. The first three counts are incoming written, local kept, and identical. A
  // padded local value is rewritten in canonical form without changing its count, and a local
  // value that is not CRDT loses even to a negative time.
  const std::vector<Case> cases = {
      {"absent key", std::nullopt, crdt_entry("k", stamp(5), "in"), {1, 0, 0, 0},
       crdt_put(stamp(5), "in")},
      {"local later", crdt_put(stamp(9), "mine"), crdt_entry("k", stamp(5), "in"), {0, 1, 0, 0},
       crdt_put(stamp(9), "mine")},
      {"local earlier", crdt_put(stamp(4), "mine"), crdt_entry("k", stamp(5), "in"), {1, 0, 0, 0},
       crdt_put(stamp(5), "in")},
      {"counter decides", crdt_put(stamp(5, 2), "mine"), crdt_entry("k", stamp(5, 1), "in"),
       {0, 1, 0, 0}, crdt_put(stamp(5, 2), "mine")},
      {"node decides", crdt_put(stamp(5, 1, 2), "mine"), crdt_entry("k", stamp(5, 1, 3), "in"),
       {1, 0, 0, 0}, crdt_put(stamp(5, 1, 3), "in")},
      {"equal stamps, greater bytes arrive", crdt_put(stamp(5), "aaa"),
       crdt_entry("k", stamp(5), "bbb"), {1, 0, 0, 0}, crdt_put(stamp(5), "bbb")},
      {"equal stamps, smaller bytes arrive", crdt_put(stamp(5), "bbb"),
       crdt_entry("k", stamp(5), "aaa"), {0, 1, 0, 0}, crdt_put(stamp(5), "bbb")},
      {"equal stamps, a prefix arrives", crdt_put(stamp(5), "aaa"),
       crdt_entry("k", stamp(5), "aa"), {0, 1, 0, 0}, crdt_put(stamp(5), "aaa")},
      {"identical", crdt_put(stamp(5), "same"), crdt_entry("k", stamp(5), "same"), {0, 0, 1, 0},
       crdt_put(stamp(5), "same")},
      {"later local with padding rewritten", padded, crdt_entry("k", stamp(5), "in"),
       {0, 1, 0, 0}, crdt_put(stamp(50), "local")},
      {"identical but padded", padded, crdt_entry("k", stamp(50), "local"), {0, 0, 1, 0},
       crdt_put(stamp(50), "local")},
      {"not a CRDT value", "ten bytes!", crdt_entry("k", stamp(-5), "in"), {1, 0, 0, 0},
       crdt_put(stamp(-5), "in")},
  };
  for (const Case& c : cases) {
    TestDb db;
    if (c.local) store_raw(*db.manager, "k", *c.local);
    ApplyStats stats = applied(*db.manager, "c", crdt({c.incoming}));
    // The generation depends on whether store_raw committed first, so it is cleared before the
    // comparison.
    stats.new_generation = 0;
    EXPECT_EQ(stats, c.counts) << c.what;
    EXPECT_EQ(stored(*db.manager, "c", "k"), c.after) << c.what;
  }
}

TEST(ApplyPatch, CrdtTiesConvergeInBothDirections) {
  const std::string small = crdt_put(stamp(5), "apple");
  // Both start with "ap"; then p is below r, so "apricot" is the greater value under an equal
  // stamp.
  const std::string large = crdt_put(stamp(5), "apricot");
  TestDb a;
  TestDb b;
  store_raw(*a.manager, "k", small);
  store_raw(*b.manager, "k", large);
  // Each side sends its value to the other.
  applied(*a.manager, "c", crdt({crdt_entry("k", stamp(5), "apricot")}));
  // Here b keeps its own value while a took the incoming one. If the incoming value simply won,
  // the two sides would swap values and never agree.
  applied(*b.manager, "c", crdt({crdt_entry("k", stamp(5), "apple")}));
  EXPECT_EQ(stored(*a.manager, "c", "k"), large);
  EXPECT_EQ(stored(*b.manager, "c", "k"), large);
}

}  // namespace
}  // namespace orvanta::sync::db_test
