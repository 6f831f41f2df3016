// The table list of one side of a sync: listing from one snapshot, the
// directory rule, corrupt descriptors, hash collisions, digests, and the
// checks of an advertised list.
#include <gtest/gtest.h>

#include "sync_db_support.h"

namespace orvanta::sync::db_test {
namespace {

// Returns the names in sorted order, so that tests can compare contents without relying on the
// order in which the listing met the tables.
std::vector<std::string> sorted_names(const LocalTableList& list) {
  std::vector<std::string> names;
  for (const LocalTable& table : list.tables) names.push_back(table.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SyncTableList, DatabaseWithoutTablesListsNothingAndItsGeneration) {
  TestDb db;
  {
    // The commit stores something other than a table. The generation therefore moves past zero
    // while the list stays empty, and the two cannot be confused.
    auto w = db.writer();
    ASSERT_TRUE(w->put_node_id(bytes("12345678")).has_value());
    commit_ok(std::move(w));
  }
  auto list = list_sync_tables(*db.manager);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_TRUE(list->tables.empty());
  EXPECT_EQ(list->generation, db.manager->generation());
  EXPECT_GT(list->generation, 0u);
}

TEST(SyncTableList, ListsEveryTableOfOneSnapshotWithItsRootAndDigest) {
  TestDb db;
  fill_table(*db.manager, "b", 0, 500);
  fill_table(*db.manager, "a", 0, 3);
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("empty").has_value());
    commit_ok(std::move(w));
  }
  // The list holds on to the snapshot it was read from. Rows 3 to 1002 are added to "a"
  // afterwards, yet walking its tree must still give 3 entries and not 1003.
  auto list = list_sync_tables(*db.manager);
  ASSERT_TRUE(list.has_value());
  // A commit after the listing changes nothing the list reads.
  fill_table(*db.manager, "a", 3, 1000, 6, 16, false);
  EXPECT_EQ(sorted_names(*list), (std::vector<std::string>{"a", "b", "empty"}));
  auto reader = db.manager->begin_read();
  for (const LocalTable& table : list->tables) {
    EXPECT_TRUE(table.tree->has_digests());
    // This covers the table without rows too: an empty tree has a hash of its own, distinct from
    // the zero hash that stands for no digest.
    EXPECT_NE(table.tree->root_hash(), MerkleHash{}) << table.name;
    EXPECT_EQ(walk_entries(*table.tree).size(),
              table.name == "a" ? 3u : table.name == "b" ? 500u : 0u);
  }
  const LocalTable* b = find_table(*list, "b");
  ASSERT_NE(b, nullptr);
  // The reader was opened after the later commit, but that commit wrote to "a" alone, so the root
  // of "b" is the same page in both snapshots.
  EXPECT_EQ(b->tree->root_page(), reader->open_table("b")->root);
}

TEST(SyncTableList, TombstonedDescriptorsAreSkippedAndMalformedOnesAreCorruption) {
  struct Case {
    const char* what;
    std::string value;
    ValueType type;
    bool corrupt;
  };
  // The lengths 19 and 21 lie on either side of 20, so a descriptor too short by one byte and one
  // too long by one are both caught. The tombstone has an empty value and still passes, so its
  // type must be looked at before its length.
  const std::vector<Case> cases = {
      {"tombstone", "", ValueType::Tombstone, false},
      {"19 bytes", std::string(19, '\0'), ValueType::Inline, true},
      {"21 bytes", std::string(21, '\0'), ValueType::Inline, true},
      {"overflow value", std::string(3000, 'd'), ValueType::Overflow, true},
  };
  for (const Case& c : cases) {
    TestDb db;
    fill_table(*db.manager, "t", 0, 2);
    put_named_entry(db, "t", "odd", c.value, c.type);
    db.reopen();
    auto list = list_sync_tables(*db.manager);
    // One malformed entry fails the whole listing although "t" is intact; skipping it would make a
    // damaged table look like one that does not exist.
    if (c.corrupt) {
      ASSERT_FALSE(list.has_value()) << c.what;
      EXPECT_EQ(list.error().message(), "database file is corrupted") << c.what;
    } else {
      ASSERT_TRUE(list.has_value()) << c.what << ": " << list.error().message();
      EXPECT_EQ(sorted_names(*list), std::vector<std::string>{"t"}) << c.what;
    }
  }
}

TEST(SyncTableList, CommitSlotEntryWithARootWinsOverTheDescriptor) {
  TestDb db;
  fill_table(*db.manager, "t", 0, 3);
  fill_table(*db.manager, "other", 10, 4);
  // Both roots are read before the directory is replaced, since the entries below redirect "t".
  // Using the root of another table makes it visible which source the listing followed.
  const PageId other_root = db.manager->begin_read()->open_table("other")->root;
  const PageId t_root = db.manager->begin_read()->open_table("t")->root;
  const std::uint32_t hash = named_table_hash("t");
  struct Case {
    NamedTableEntry entry;
    PageId listed;
  };
  // A nonzero root in the entry wins, whether its last field is 1 or 0. With root 0 the entry
  // names no tree, and the listing falls back to the descriptor and so to t_root.
  for (const Case& c : {Case{{4, hash, other_root, 1}, other_root},
                        Case{{4, hash, other_root, 0}, other_root},
                        Case{{4, hash, 0, 0}, t_root}}) {
    orvanta::test::set_directory(db, {c.entry});
    auto list = list_sync_tables(*db.manager);
    ASSERT_TRUE(list.has_value()) << list.error().message();
    const LocalTable* t = find_table(*list, "t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tree->root_page(), c.listed);
  }
}

TEST(SyncTableList, TwoNamesWithOneHashFailTheListing) {
  const auto [first, second] = orvanta::test::colliding_names();
  TestDb db;
  fill_table(*db.manager, first, 0, 1);
  // The second name gets a copy of the first one's descriptor. It is well formed, so the listing
  // fails over the shared hash and not over corruption.
  put_named_entry(db, first, second, descriptor_of(*db.manager, first));
  auto list = list_sync_tables(*db.manager);
  ASSERT_FALSE(list.has_value());
  const auto* collision = list.error().get_if<StorageError::NamedTableHashCollision>();
  ASSERT_NE(collision, nullptr) << list.error().message();
  EXPECT_EQ(collision->hash, named_table_hash(first));
  // Met in key order within the one leaf: the later key is the requested one.
  const auto [earlier, later] = std::minmax(first, second);
  // std::minmax returns references to first and second, which live until the test ends. Sorting
  // them is needed because colliding_names promises no order here.
  EXPECT_EQ(collision->existing, earlier);
  EXPECT_EQ(collision->requested, later);
}

TEST(SyncTableList, WithoutDigestsEveryHashIsZero) {
  TestDb db;
  fill_table(*db.manager, "t", 0, 400);
  // The rows are written first and the scheme is changed in the commit slot afterwards, so the
  // slot alone decides whether digests are reported.
  orvanta::test::edit_active_slot(db, [](CommitSlot& slot) {
    slot.merkle_scheme = MerkleScheme::None;
  });
  auto list = list_sync_tables(*db.manager);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->tables.size(), 1u);
  SyncTree& tree = *list->tables[0].tree;
  EXPECT_FALSE(tree.has_digests());
  EXPECT_EQ(tree.root_hash(), MerkleHash{});
  auto root = page_digest(tree, tree.root_page());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->hash, MerkleHash{});
  // Turning digests off affects the hashes alone; the tree can still be walked in full.
  EXPECT_EQ(walk_entries(tree).size(), 400u);
}

TEST(SyncTableList, ReservedTablesAreFoundInListOrder) {
  TestDb db;
  for (const char* name : {"_", "t", "__idx_t_u", "__temp_1_x"}) {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table(name).has_value());
    commit_ok(std::move(w));
  }
  auto list = list_sync_tables(*db.manager);
  ASSERT_TRUE(list.has_value());
  const LocalTable* reserved = find_reserved_table(*list);
  ASSERT_NE(reserved, nullptr);
  // Either name may come first, as the order of the list is not fixed here; the loop below settles
  // which one it must be. A single underscore does not make a name reserved.
  EXPECT_TRUE(reserved->name == "__idx_t_u" || reserved->name == "__temp_1_x");
  for (const LocalTable& table : list->tables) {
    if (table.name.starts_with("__")) {
      // Comparing addresses shows that the result points into the list and is no copy, so it is
      // valid just as long as the list is.
      EXPECT_EQ(&table, reserved) << "the first reserved table of the list";
      break;
    }
  }
  EXPECT_EQ(reserved_table_text(reserved->name),
            "all-table sync does not support reserved table '" + reserved->name + "'");
  LocalTableList plain;
  EXPECT_EQ(find_reserved_table(plain), nullptr);
}

TEST(SyncTableList, AdvertisedListChecksReportTheFirstViolation) {
  struct Case {
    std::vector<TableInfo> tables;
    std::string violation;  // empty: the list passes
  };
  // The name limits are tested at 0, 2048 and 2049 bytes. Where several rules are broken, order
  // matters: "__x" with root 0xFFFFFFFF, listed twice, is reported as reserved, not as a bad root
  // or a duplicate. In the last case the byte 0xFF, which is not valid UTF-8, appears in the
  // message as the replacement character EF BF BD.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"_", 1, {}}}, ""},
      {{{"a", 1, {}}, {"b", 2, {}}}, ""},
      {{{"", 1, {}}}, "invalid advertised table name length 0"},
      {{{std::string(2049, 'n'), 1, {}}}, "invalid advertised table name length 2049"},
      {{{std::string(2048, 'n'), 1, {}}}, ""},
      {{{"__x", 1, {}}}, "all-table sync does not support reserved table '__x'"},
      {{{"a", 1, {}}, {"a", 2, {}}}, "table 'a' was advertised more than once"},
      {{{"a", 0xFFFFFFFF, {}}}, "table 'a' advertised an invalid root page"},
      {{{"a", 7, {}}, {"b", 7, {}}}, "root page 7 was advertised for more than one table"},
      {{{"", 1, {}}, {"__x", 2, {}}}, "invalid advertised table name length 0"},
      {{{"__x", 0xFFFFFFFF, {}}, {"__x", 1, {}}},
       "all-table sync does not support reserved table '__x'"},
      {{{"a\xff", 1, {}}, {"a\xff", 2, {}}}, "table 'a\xEF\xBF\xBD' was advertised more than once"},
  };
  for (const Case& c : cases) {
    const auto checked = validate_table_list(c.tables);
    if (c.violation.empty()) {
      // The streamed operand is evaluated on failure alone, so error() is not called on a list
      // that passed.
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.violation;
      EXPECT_EQ(checked.error(), c.violation);
    }
  }
}

}  // namespace
}  // namespace orvanta::sync::db_test
