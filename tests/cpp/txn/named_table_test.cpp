// Named tables: descriptors, the commit slot's directory rule, hash
// collisions, and the table operations of the write transaction.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <unordered_map>

#include "io/named_table_directory.h"
#include "page/overflow_page.h"
#include "txn/savepoint.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

TEST(NamedTable, OpeningWithoutANamedTableTreeCreatesItsRootInMemory) {
  TestDb db;
  auto w = db.writer();
  // Opening fails, but the attempt has a side effect in the writer: it sets up an empty name tree
  // of depth 1 and marks the named tables as changed.
  auto r = w->open_table("nope");
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<StorageError::TableNotFound>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, "nope");
  ASSERT_TRUE(w->named_table_tree().has_value());
  EXPECT_EQ(w->named_table_tree()->depth, 1);
  EXPECT_TRUE(w->named_tables_changed());
  // For a missing table ensure_table succeeds with an empty optional, where open_table returns an
  // error.
  EXPECT_EQ(w->ensure_table("nope").value(), std::nullopt);
}

TEST(NamedTable, DirectoryEntryRuleIsTheWritersForEveryEntry) {
  TestDb db;
  PageId other_root = 0;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->create_table("t").has_value());
    ASSERT_TRUE(w->create_table("other").has_value());
    // The real counts are 3 rows in "t" and 1 in "other". The directory entries below use 77, 5
    // and 9, so it is plain from a count whether it came from the directory.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(w->table_insert("t", bytes("k" + std::to_string(i)), bytes("v")).has_value());
    }
    ASSERT_TRUE(w->table_insert("other", bytes("x"), bytes("y")).has_value());
    // Must be read before the commit, which takes the writer away.
    other_root = w->table_state("other")->root;
    commit_ok(std::move(w));
  }
  db.reopen();
  const std::uint32_t hash = named_table_hash("t");
  // Root and depth 0: only the entry count is taken (stale mark cleared).
  set_directory(db, {{NamedTableEntry::kStaleMark | 77, hash, 0, 0}});
  {
    auto w = db.writer();
    EXPECT_EQ(w->table_info("t").value(), 77u);
    // The key is found although the entry names no root, so the root still comes from the table's
    // descriptor.
    EXPECT_EQ(w->table_get("t", bytes("k1")).value().has_value(), true);
  }
  {
    auto r = db.manager->begin_read();  // readers follow the same rule
    auto handle = r->open_table("t");
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->entry_count, 77u);
    EXPECT_TRUE(r->table_get("t", bytes("k1")).value().has_value());
  }
  // A root: root, depth and entry count all come from the entry.
  set_directory(db, {{5, hash, other_root, 1}, {9, hash, 0, 0}});
  {
    auto w = db.writer();
    EXPECT_EQ(w->table_info("t").value(), 5u);
    EXPECT_EQ(w->table_state("t")->root, other_root);
    // Key "x" was only inserted into "other", so finding it through "t" shows that the root was
    // replaced.
    EXPECT_TRUE(w->table_get("t", bytes("x")).value().has_value());
  }
  auto r = db.manager->begin_read();
  auto handle = r->open_table("t");
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->entry_count, 5u);
  EXPECT_EQ(handle->root, other_root);
}

TEST(NamedTable, MalformedDescriptorsAreCorruption) {
  // One byte below and one byte above the valid 20, so a check for a minimum or a maximum alone
  // would miss one of the two.
  for (std::size_t len : {19u, 21u}) {
    TestDb db;
    {
      auto w = db.writer();
      // The name tree must be loaded before it is dereferenced on the next line.
      ASSERT_TRUE(w->load_named_table_tree().has_value());
      TableState& names = *w->named_table_tree();
      TreePath path;
      const std::string value(len, '\0');
      auto leaf = btree::descend_path(w->context(), names.root, bytes("bad"), path);
      // Writes the value straight into the name tree, since create_table would encode a proper
      // descriptor. The path filled in by descend_path has to belong to the same tree and key.
      ASSERT_TRUE(btree::insert(w->context(), names, bytes("bad"), ValueType::Inline,
                                bytes(value), path, *leaf, nullptr)
                      .has_value());
      commit_ok(std::move(w));
    }
    // After reopening, the bad descriptor has to come from the file and not from state kept in
    // memory.
    db.reopen();
    auto w = db.writer();
    auto r = w->open_table("bad");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageError::DatabaseCorrupted>()) << len;
  }
}

TEST(NamedTable, CreateAndRenameRefuseHashCollisions) {
  const auto [first, second] = colliding_names();
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table(first).has_value());
  // Tables are identified by name hash in the commit slot's directory, so two live names with one
  // hash cannot be told apart there. The second is refused, and the error names the table already
  // present.
  auto r = w->create_table(second);
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<StorageError::NamedTableHashCollision>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->existing, first);
  EXPECT_EQ(e->hash, named_table_hash(first));
  // Renaming a table to a name whose only twin is itself is fine.
  ASSERT_TRUE(w->rename_table(first, second).has_value());
  // Here the target name itself exists, as the table's own name, and that is reported as an
  // existing table and not as a collision.
  auto self = w->rename_table(second, second);
  ASSERT_FALSE(self.has_value());
  EXPECT_TRUE(self.error().is<StorageError::TableAlreadyExists>());
}

// The name a new name's hash meets, through what came before it: commits of
// this database, a reopened file, drops, renames, savepoints rolled back,
// commits that change only the tables' roots, and a transaction rolled back.
// Each case ends by creating (or renaming a table to) `second`, whose hash
// is `first`'s, and says whether that meets `first`.
TEST(NamedTable, ANewNameMeetsEveryLiveTwinAndNoGoneOne) {
  const auto [first, second] = colliding_names();
  using Steps = std::function<void(TestDb&, std::unique_ptr<WriteTxn>&)>;
  auto create = [](std::unique_ptr<WriteTxn>& w, const std::string& name) {
    ASSERT_TRUE(w->create_table(name).has_value()) << name;
  };
  // Inserting the same keys again in a later round replaces the rows.
  auto fill = [](std::unique_ptr<WriteTxn>& w, const std::string& name, int rows) {
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(w->table_insert(name, bytes("k" + std::to_string(i)), bytes(std::string(100, 'v'))).has_value());
    }
  };
  // Commits the writer and begins the next one.
  auto next = [](TestDb& db, std::unique_ptr<WriteTxn>& w) {
    commit_ok(std::move(w));
    w = db.writer();
  };
  // Adds 300 other names, so that the one under test is looked for in a name tree with many
  // entries.
  auto filler = [&](TestDb& db, std::unique_ptr<WriteTxn>& w) {
    for (int i = 0; i < 300; ++i) create(w, "filler" + std::to_string(i));
    next(db, w);
  };
  struct Case {
    const char* label;
    Steps steps;
    bool meets;
    // Cases that set this must create table 'r' in their steps, because the last step renames it.
    bool by_rename = false;  // `second` comes by renaming table 'r'
  };
  // The lambdas hold references to the local helpers and names, so they may only run inside this
  // test. The bool after them says whether `first` is still live at the end.
  const Case cases[] = {
      {"created in this transaction", [&](TestDb&, auto& w) { create(w, first); }, true},
      {"renamed to in this transaction",
       [&](TestDb&, auto& w) {
         create(w, "x");
         ASSERT_TRUE(w->rename_table("x", first).has_value());
       },
       true},
      {"created and dropped in this transaction",
       [&](TestDb&, auto& w) {
         create(w, first);
         ASSERT_TRUE(w->drop_table(first).has_value());
       },
       false},
      {"created after a savepoint that is rolled back",
       [&](TestDb&, auto& w) {
         // The rollback consumes the savepoint. The creation came after it and is undone, so the
         // name must not be remembered as taken.
         auto sp = w->savepoint();
         ASSERT_TRUE(sp.has_value());
         create(w, first);
         ASSERT_TRUE(w->rollback_to_savepoint(std::move(*sp)).has_value());
       },
       false},
      {"created here, renamed away here",
       [&](TestDb&, auto& w) {
         create(w, first);
         ASSERT_TRUE(w->rename_table(first, "y").has_value());
       },
       false},
      {"committed before", [&](TestDb& db, auto& w) { create(w, first); next(db, w); }, true},
      {"committed, then only rows and roots change over commits",
       [&](TestDb& db, auto& w) {
         create(w, first);
         create(w, "other");
         next(db, w);
         // The set of names stays the same over three commits while the trees below it change.
         // What is known about the names must survive commits that touch only roots and counts.
         for (int round = 0; round < 3; ++round) {
           fill(w, "other", 200);
           fill(w, first, 50);
           next(db, w);
         }
       },
       true},
      {"committed, file opened again",
       [&](TestDb& db, auto& w) {
         create(w, first);
         commit_ok(std::move(w));
         db.reopen();
         w = db.writer();
       },
       true},
      {"committed, then dropped and committed",
       [&](TestDb& db, auto& w) {
         create(w, first);
         next(db, w);
         ASSERT_TRUE(w->drop_table(first).has_value());
         next(db, w);
       },
       false},
      {"committed, dropped in this transaction",
       [&](TestDb& db, auto& w) {
         create(w, first);
         next(db, w);
         ASSERT_TRUE(w->drop_table(first).has_value());
       },
       false},
      {"committed, dropped after a savepoint that is rolled back",
       [&](TestDb& db, auto& w) {
         create(w, first);
         next(db, w);
         auto sp = w->savepoint();
         ASSERT_TRUE(sp.has_value());
         ASSERT_TRUE(w->drop_table(first).has_value());
         // The reverse of the earlier savepoint case: the drop is undone, so the name is live
         // again and must be met.
         ASSERT_TRUE(w->rollback_to_savepoint(std::move(*sp)).has_value());
       },
       true},
      {"as before, and the rollback committed",
       [&](TestDb& db, auto& w) {
         create(w, first);
         next(db, w);
         auto sp = w->savepoint();
         ASSERT_TRUE(sp.has_value());
         ASSERT_TRUE(w->drop_table(first).has_value());
         ASSERT_TRUE(w->rollback_to_savepoint(std::move(*sp)).has_value());
         // Carries the restored name through a commit, so the next transaction must also know it.
         next(db, w);
       },
       true},
      {"committed, renamed away and committed",
       [&](TestDb& db, auto& w) {
         create(w, first);
         next(db, w);
         ASSERT_TRUE(w->rename_table(first, "elsewhere").has_value());
         next(db, w);
       },
       false},
      {"renamed to from another table and committed, among many",
       [&](TestDb& db, auto& w) {
         filler(db, w);
         create(w, "x");
         next(db, w);
         ASSERT_TRUE(w->rename_table("x", first).has_value());
         next(db, w);
       },
       true},
      {"dropped and made again in one committed transaction",
       [&](TestDb& db, auto& w) {
         create(w, first);
         next(db, w);
         // Removal and creation of one name fall into the same commit. Handling the creation first
         // and the removal last would lose a live name.
         ASSERT_TRUE(w->drop_table(first).has_value());
         create(w, first);
         next(db, w);
       },
       true},
      {"created in a transaction rolled back",
       [&](TestDb& db, auto& w) {
         create(w, first);
         // Destroying the writer without a commit rolls its changes back. It happens before the
         // next writer is begun.
         w.reset();
         w = db.writer();
       },
       false},
      {"committed, met by a rename", [&](TestDb& db, auto& w) { create(w, first); create(w, "r"); next(db, w); },
       true, true},
      {"committed and dropped, met by a rename",
       [&](TestDb& db, auto& w) {
         create(w, first);
         create(w, "r");
         next(db, w);
         ASSERT_TRUE(w->drop_table(first).has_value());
         next(db, w);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDb db;
    auto w = db.writer();
    c.steps(db, w);
    // A failed ASSERT inside a step leaves only that lambda, so the loop can arrive here without a
    // writer. It then records the failure and moves on to the next case.
    if (w == nullptr) {
      ADD_FAILURE() << "no writer";
      continue;
    }
    auto made = c.by_rename ? w->rename_table("r", second) : w->create_table(second);
    if (!c.meets) {
      EXPECT_TRUE(made.has_value()) << made.error().message();
      continue;
    }
    // error() may only be read when there is no value, so a missing collision is recorded and the
    // case ends here.
    if (made.has_value()) {
      ADD_FAILURE() << "no collision";
      continue;
    }
    const auto* e = made.error().get_if<StorageError::NamedTableHashCollision>();
    EXPECT_NE(e, nullptr) << made.error().message();
    if (e != nullptr) {
      // The error must name the live twin, not the new name.
      EXPECT_EQ(e->existing, first);
    }
  }
}

TEST(NamedTable, DropClearRenameAndRecreate) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(
        w->table_insert("t", bytes("k" + std::to_string(i)), bytes(std::string(200, 'v'))).has_value());
  }
  // 9000 bytes exceed the 8092 of one overflow page, so this value takes a chain of two pages. It
  // also brings the rows to 301, the number clear_table returns.
  ASSERT_TRUE(w->table_insert("t", bytes("big"), bytes(std::string(9000, 'b'))).has_value());
  const PageId old_root = w->table_state("t")->root;
  const std::size_t freed = w->context().freed_pages.size();
  EXPECT_EQ(w->clear_table("t").value(), 301u);
  // Clearing gives the table a new root instead of emptying the old page.
  EXPECT_NE(w->table_state("t")->root, old_root);
  EXPECT_EQ(w->table_info("t").value(), 0u);
  // The chain alone accounts for two freed pages, so more than two means that tree pages were
  // freed as well.
  EXPECT_GT(w->context().freed_pages.size(), freed + 2);  // tree pages and the chain

  ASSERT_TRUE(w->table_insert("t", bytes("a"), bytes("1")).has_value());
  ASSERT_TRUE(w->rename_table("t", "u").has_value());
  EXPECT_TRUE(w->open_table("t").error().is<StorageError::TableNotFound>());
  // The row is found under the new name: a rename moves the table with its contents.
  EXPECT_EQ(text(*w->table_get("u", bytes("a")).value()), "1");
  ASSERT_TRUE(w->drop_table("u").has_value());
  EXPECT_TRUE(w->open_table("u").error().is<StorageError::TableNotFound>());
  // A name that was dropped can be used again in the same transaction, and the new table must not
  // inherit the old row.
  ASSERT_TRUE(w->create_table("u").has_value());
  EXPECT_EQ(w->table_info("u").value(), 0u);
  EXPECT_TRUE(w->create_table("u").error().is<StorageError::TableAlreadyExists>());
}

// drop_table_if_present remembers a name it found without a table. Every way
// the transaction can give that name a table again must make the next call
// look again and drop it.
TEST(NamedTable, DropIfPresentLooksAgainOnceTheNameCanHaveATableAgain) {
  struct Case {
    const char* what;
    // Leaves "side" without a table, remembered as such, and then gives the
    // name a table again.
    std::function<void(WriteTxn&)> bring_back;
  };
  // Declared outside the table because the savepoint is filled and used by a lambda that captures
  // it by reference.
  std::optional<Savepoint> sp;
  const Case cases[] = {
      {"created", [](WriteTxn& w) { ASSERT_TRUE(w.create_table("side")); }},
      {"renamed to",
       [](WriteTxn& w) {
         ASSERT_TRUE(w.create_table("other"));
         ASSERT_TRUE(w.rename_table("other", "side"));
       }},
      {"savepoint rolled back to",
       [&](WriteTxn& w) {
         ASSERT_TRUE(w.create_table("side"));
         // Taken while the table exists, so that rolling back to it after the drop restores the
         // table.
         sp.emplace(w.savepoint().value());
         ASSERT_EQ(w.drop_table_if_present("side").value(), true);
         ASSERT_TRUE(w.rollback_to_savepoint(std::move(*sp)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDb db;
    auto w = db.writer();
    // The first call finds nothing, which is what makes the transaction remember the name as
    // absent.
    ASSERT_EQ(w->drop_table_if_present("side").value(), false);
    c.bring_back(*w);
    // Confirms that the table is really back before the next call is judged.
    ASSERT_TRUE(w->table_info("side").has_value());
    EXPECT_EQ(w->drop_table_if_present("side").value(), true);
    EXPECT_TRUE(w->open_table("side").error().is<StorageError::TableNotFound>());
    // After the drop the name has no table again, so a further call returns false.
    EXPECT_EQ(w->drop_table_if_present("side").value(), false);
  }
}

// insert_if_absent reaches an opened table by its name without opening it
// again: after every change of the opened tables the name must lead to the
// table it names now.
TEST(NamedTable, InsertIfAbsentReachesTheTableTheNameNamesNow) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  // Adds one row under the given table name; the value is the same each time, as only keys and
  // counts matter here.
  const auto put = [&](const char* table, const char* key) {
    return w->insert_if_absent(table, bytes(key), bytes("v"));
  };
  const auto expect_not_found = [&](const char* table, const char* key) {
    auto r = put(table, key);
    ASSERT_FALSE(r.has_value()) << table;
    EXPECT_TRUE(r.error().is<StorageError::TableNotFound>()) << r.error().message();
  };
  ASSERT_TRUE(put("t", "a").has_value());

  ASSERT_TRUE(w->rename_table("t", "u").has_value());
  expect_not_found("t", "b");
  ASSERT_TRUE(put("u", "b").has_value());
  // Row "a" went in under the old name and "b" under the new one, so a count of 2 shows that both
  // reached the same table.
  EXPECT_EQ(w->table_info("u").value(), 2u);

  ASSERT_TRUE(w->drop_table("u").has_value());
  expect_not_found("u", "c");
  ASSERT_TRUE(w->create_table("u").has_value());
  ASSERT_TRUE(put("u", "c").has_value());
  // Only "c" is counted. A count of 3 would mean that the name still led to the dropped table with
  // its rows "a" and "b".
  EXPECT_EQ(w->table_info("u").value(), 1u);

  // The savepoint holds the table with one row; "d" and "e" then raise the live count to 3.
  auto sp = w->savepoint();
  ASSERT_TRUE(sp.has_value());
  ASSERT_TRUE(put("u", "d").has_value());
  ASSERT_TRUE(put("u", "e").has_value());
  EXPECT_EQ(w->table_state("u")->entry_count, 3u);
  // Swaps the live tree states with those in the savepoint, so the count reads 1. A second call
  // swaps them back to 3, which must happen before the rollback uses the savepoint.
  w->exchange_tree_states(*sp);  // reads see the savepoint's tables
  EXPECT_EQ(w->table_state("u")->entry_count, 1u);
  w->exchange_tree_states(*sp);
  EXPECT_EQ(w->table_state("u")->entry_count, 3u);
  ASSERT_TRUE(w->rollback_to_savepoint(std::move(*sp)).has_value());
  // This insert must go to the restored table, giving "c" and "f". If it reached the state from
  // before the rollback, "d" would still be found and the count would be wrong.
  ASSERT_TRUE(put("u", "f").has_value());
  EXPECT_EQ(w->table_info("u").value(), 2u);
  EXPECT_FALSE(w->table_get("u", bytes("d")).value().has_value());
  EXPECT_TRUE(w->table_get("u", bytes("f")).value().has_value());
}

TEST(NamedTable, DroppingATableWithTwoReferencesToOneChainFreesNothing) {
  TestDb db;
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  // 5000 bytes are stored as an overflow chain, so the cell holds a reference to the chain and not
  // the value.
  ASSERT_TRUE(w->table_insert("t", bytes("a"), bytes(std::string(5000, 'x'))).has_value());
  const auto ref = w->table_get("t", bytes("a"));  // (loads the path)
  ASSERT_TRUE(ref.has_value());
  TableState& state = *w->table_state("t");
  auto cell = btree::lookup(w->context(), state.root, bytes("a"), nullptr);
  // Copies the raw reference bytes before the insert below changes the tree they were read from.
  const std::vector<std::uint8_t> copy(cell->value.begin(), cell->value.end());
  TreePath path;
  // Gives "b" the same reference as "a", a state that table_insert would not produce. The root is
  // passed as the leaf because a table with one row is a single page.
  ASSERT_TRUE(btree::insert(w->context(), state, bytes("b"), ValueType::Overflow, copy, path,
                            state.root, nullptr)
                  .has_value());
  const std::size_t freed = w->context().freed_pages.size();
  // The drop has to collect and check the pages before it frees the first one. Meeting the chain a
  // second time is reported as corruption, because freeing it twice would put one page on the free
  // list two times.
  auto r = w->drop_table("t");
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<StorageError::CorruptOverflowChain>();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->detail.find("cycle or duplicate reference to page page:"), std::string::npos);
  // The count of freed pages is unchanged, so the failed drop left nothing half done there.
  EXPECT_EQ(w->context().freed_pages.size(), freed);
}

}  // namespace
}  // namespace orvanta::test
