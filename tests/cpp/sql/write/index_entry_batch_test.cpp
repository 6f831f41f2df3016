// Index entries of several rows removed in one pass against the same rows
// removed one by one: the index tree's pages must come out byte for byte the
// same (slot arrays, holes and header included), on fresh and worn leaves,
// across leaf ends and with a partial index leaving rows out; rows whose
// entries do not ascend are refused untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "page/branch_node.h"
#include "page/page.h"
#include "sql/catalog/index_build.h"
#include "write_test_support.h"

namespace orvanta::sql::write::test {
namespace {

// Every page of a tree in depth-first order, whole bodies concatenated.
std::string tree_page_bytes(WriteTxn& txn, const std::string& tree) {
  EXPECT_TRUE(txn.open_table(tree));
  const TableState* state = txn.table_state(tree);
  if (state == nullptr) return "no tree";
  std::string out;
  std::vector<PageId> pending{state->root};
  while (!pending.empty()) {
    const PageId id = pending.back();
    pending.pop_back();
    auto page = txn.context().fetch(id);
    if (!page) return "unreadable page";
    out.append(reinterpret_cast<const char*>((*page)->data()), kPageBodySize);
    if ((*page)->page_type() != PageType::Branch) continue;
    for (std::size_t i = 0; i <= (*page)->cell_count(); ++i) pending.push_back(branch_node::child_at(**page, i));
  }
  return out;
}

struct Ledger {
  SqlBench bench;
  const TableSchema* schema = nullptr;
  std::string tree;

  explicit Ledger(const char* index_sql) {
    bench.ok("CREATE TABLE l (src INTEGER, dst INTEGER, PRIMARY KEY (src, dst))");
    bench.ok(index_sql);
    // Source s links to s+1 .. s+8: each source's entries lie among its
    // neighbours', over several leaves of the index.
    std::string insert = "INSERT INTO l VALUES ";
    for (int src = 1; src <= 900; ++src) {
      for (int k = 1; k <= 8; ++k) {
        insert += (src + k > 2 ? ", (" : "(") + std::to_string(src) + ", " + std::to_string(src + k) + ")";
      }
    }
    bench.ok(insert);
    schema = bench.catalog.lookup_table("l");
    tree = catalog::index_tree_name("l", schema->indexes[0].name);
  }

  static Row row_of(int src, int dst) { return Row{Value::integer(src), Value::integer(dst)}; }

  void remove_one_by_one(const std::vector<Row>& rows) {
    for (const Row& row : rows) ASSERT_TRUE(remove_index_entry(*bench.txn, *schema, schema->indexes[0], row, row));
  }
  bool remove_in_one_pass(const std::vector<Row>& rows) {
    auto removed = remove_ascending_index_entries(*bench.txn, *schema, schema->indexes[0], rows, rows);
    EXPECT_TRUE(removed.has_value());
    return removed.value_or(false);
  }
  std::string pages() { return tree_page_bytes(*bench.txn, tree); }
};

std::vector<Row> rows_of_source(int src, int from_k, int to_k) {
  std::vector<Row> rows;
  for (int k = from_k; k <= to_k; ++k) rows.push_back(Ledger::row_of(src, src + k));
  return rows;
}

TEST(IndexEntryBatch, OnePassLeavesTheIndexPagesOfRowByRowRemoval) {
  struct Case {
    const char* name;
    const char* index;
    std::vector<std::vector<Row>> removals;  // applied in order, each both ways
  };
  std::vector<Row> spanning;  // one source's rows and the next sources', entries ascending
  for (int src = 300; src <= 302; ++src) spanning.push_back(Ledger::row_of(src, 310 + src));
  std::vector<Row> missing = {Ledger::row_of(5, 6), Ledger::row_of(5, 99), Ledger::row_of(5, 100)};
  const std::vector<Case> cases = {
      {"one source", "CREATE INDEX l_dst ON l (dst)", {rows_of_source(40, 1, 8)}},
      {"worn leaves", "CREATE INDEX l_dst ON l (dst)",
       {rows_of_source(40, 1, 8), rows_of_source(41, 2, 5), rows_of_source(42, 1, 8), rows_of_source(39, 1, 8)}},
      {"every source of a stretch", "CREATE INDEX l_dst ON l (dst)",
       [] {
         std::vector<std::vector<Row>> all;
         for (int src = 100; src < 260; ++src) all.push_back(rows_of_source(src, 1, 8));
         return all;
       }()},
      {"entries ascending across sources", "CREATE INDEX l_dst ON l (dst)", {spanning}},
      {"absent entries", "CREATE INDEX l_dst ON l (dst)", {missing}},
      {"partial index", "CREATE INDEX l_dst ON l (dst) WHERE dst % 3 <> 0",
       {rows_of_source(70, 1, 8), rows_of_source(71, 1, 8)}},
  };
  for (const Case& c : cases) {
    Ledger plain(c.index);
    Ledger batched(c.index);
    // Compared as booleans: a dump of the pages helps nobody.
    ASSERT_TRUE(plain.pages() == batched.pages()) << c.name;
    for (std::size_t i = 0; i < c.removals.size(); ++i) {
      plain.remove_one_by_one(c.removals[i]);
      EXPECT_TRUE(batched.remove_in_one_pass(c.removals[i])) << c.name << " removal " << i;
      EXPECT_TRUE(plain.pages() == batched.pages()) << c.name << " removal " << i;
    }
  }
}

TEST(IndexEntryBatch, EntriesThatDoNotAscendAreRefusedUntouched) {
  const std::vector<std::pair<const char*, std::vector<Row>>> cases = {
      {"two sources, the first reaching further", {Ledger::row_of(10, 11), Ledger::row_of(10, 15), Ledger::row_of(11, 12)}},
      {"a row repeated", {Ledger::row_of(10, 11), Ledger::row_of(10, 11)}},
      {"descending", {Ledger::row_of(20, 28), Ledger::row_of(20, 21)}},
  };
  for (const auto& [name, rows] : cases) {
    Ledger ledger("CREATE INDEX l_dst ON l (dst)");
    const std::string before = ledger.pages();
    EXPECT_FALSE(ledger.remove_in_one_pass(rows)) << name;
    EXPECT_TRUE(ledger.pages() == before) << name;
  }
}

}  // namespace
}  // namespace orvanta::sql::write::test
