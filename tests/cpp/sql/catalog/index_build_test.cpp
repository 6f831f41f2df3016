// Index builds over stored rows: the definition checks of the inverted kinds,
// ordered entries of unique, non-unique and partial indexes, and the builds
// that must write nothing.
#include <gtest/gtest.h>

#include "catalog_test_support.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_row.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {
namespace {

using test::column;
using test::make_table;

// Builds indexes over rows held in an open write transaction and checks either the error message
// or the number of entries written. A test inserts rows with put, describes an index with index_on
// and hands it to build, which creates the index's tree, plans with build_index, writes with
// build_btree_index and counts the result by walking the tree. Everything stays in one uncommitted
// transaction, so a later build sees rows put since the last one. The tree's name derives from the
// index's name, so the tests give each build a new name.
Value I(std::int64_t v) { return Value::integer(v); }

// t (id INTEGER key, a INTEGER, b TEXT, v VECTOR(2), j JSON)
TableSchema five_column_table() {
  return make_table("t",
                    {column("id", TypeTag::Integer, 0, false), column("a", TypeTag::Integer, 1),
                     column("b", TypeTag::Text, 2), column("v", DataType::vector(2), 3),
                     column("j", TypeTag::Json, 4)},
                    {0});
}

IndexSchema index_on(std::string name, std::vector<std::uint16_t> cols, bool unique,
                     IndexKind kind = {}) {
  IndexSchema ix;
  ix.name = std::move(name);
  ix.unique = unique;
  ix.kind = kind;
  // The numbers are column positions in the table, and their order here becomes the order of the
  // key parts.
  for (std::uint16_t c : cols) ix.columns.push_back(IndexKey{IndexKey::Column{c, Collation::Binary}});
  return ix;
}

struct BuildDb {
  // Declared before txn, so the database outlives the transaction when the members are destroyed
  // in reverse order.
  test::CatalogDb c;
  TableSchema t = five_column_table();
  std::unique_ptr<WriteTxn> txn = c.db.writer();

  BuildDb() { EXPECT_TRUE(txn->create_table("t")); }
  void put(std::int64_t id, Value a, Value b = Value()) {
    // v holds the same vector in all rows and j is NULL; the GIN and ANN entry counts below rest
    // on this.
    std::vector<Value> row{I(id), std::move(a), std::move(b), Value::vector({1.0f, 2.0f}), Value()};
    Bytes value;
    ASSERT_TRUE(encode_table_row(t, row, value));
    auto key = encode_key_values(std::span<const Value>(row.data(), 1));
    ASSERT_TRUE(txn->table_insert("t", *key, value));
  }
  // The build's error message, or "" with the number of entries written.
  std::string build(const IndexSchema& ix, std::size_t* entries = nullptr, const CancelFlag* cancel = nullptr) {
    const std::string tree = index_tree_name("t", ix.name);
    // The tree is created before the definition is checked, so it is there even after a refused
    // build. The cancellation test uses this to build into the tree of its first attempt.
    EXPECT_TRUE(txn->create_table(tree));
    auto plan = build_index(t, ix, cancel);
    if (!plan) return plan.error().message();
    auto built = build_btree_index(*plan, *txn, tree);
    if (!built) return built.error().message();
    std::size_t n = 0;
    EXPECT_TRUE(scan_named_tree(*txn, tree, [&](EntryBytes, EntryBytes) -> Result<void, SqlError> {
      ++n;
      return {};
    }));
    // An early return on an error leaves the caller's count as it was.
    if (entries != nullptr) *entries = n;
    return "";
  }
};

TEST(IndexBuild, inverted_definitions_are_checked_before_any_row) {
  BuildDb d;
  d.put(1, I(1), Value::text("x"));
  const IndexKind gin{IndexKind::Tag::Gin, 0}, fts{IndexKind::Tag::Fts, 1}, ann{IndexKind::Tag::Ann, 0};
  struct Case {
    IndexSchema ix;
    const char* error;
  };
  // f2 names a TEXT column, which f4 below shows to be acceptable, so the refusal comes from the
  // unique flag alone.
  const Case cases[] = {
      {index_on("g1", {2}, false, gin), "unsupported: GIN index requires a JSON or JSONB column"},
      {index_on("f1", {1}, false, fts), "unsupported: FTS index requires a TEXT or TSVECTOR column, got INTEGER"},
      {index_on("a1", {2}, false, ann), "unsupported: ANN index requires a VECTOR column, got TEXT"},
      {index_on("f2", {2}, true, fts), "unsupported: UNIQUE not supported on inverted indexes"},
      {index_on("f3", {2, 1}, false, fts), "unsupported: inverted index requires exactly one column key"},
  };
  for (const Case& c : cases) EXPECT_EQ(d.build(c.ix), c.error) << c.ix.name;

  std::size_t entries = 99;
  // One entry per term of each row; the row's JSON is NULL, so no GIN key.
  EXPECT_EQ(d.build(index_on("g2", {4}, false, gin), &entries), "");
  EXPECT_EQ(entries, 0u);
  EXPECT_EQ(d.build(index_on("f4", {2}, false, fts), &entries), "");
  EXPECT_EQ(entries, 1u);
  // The row does have a vector, yet a successful ANN build puts nothing into this tree.
  EXPECT_EQ(d.build(index_on("a2", {3}, false, ann), &entries), "");
  EXPECT_EQ(entries, 0u);
}

TEST(IndexBuild, ordered_entries_unique_conflicts_and_nulls) {
  BuildDb d;
  std::size_t entries = 99;
  // A unique index over no rows is valid. Starting from 99 shows that the zero was really counted.
  EXPECT_EQ(d.build(index_on("empty", {1}, true), &entries), "");
  EXPECT_EQ(entries, 0u);

  d.put(1, I(5));
  d.put(2, Value());
  d.put(3, Value());
  d.put(4, I(6));
  EXPECT_EQ(d.build(index_on("ux", {1}, true), &entries), "");
  EXPECT_EQ(entries, 4u);  // two NULL keys coexist: their keys carry the primary key
  EXPECT_EQ(d.build(index_on("nx", {1}, false), &entries), "");
  EXPECT_EQ(entries, 4u);
  // Rows 1 and 5 now share a = 5, so a fresh unique build must fail, although ux was built before
  // the duplicate arrived.
  d.put(5, I(5));
  EXPECT_EQ(d.build(index_on("ux2", {1}, true)), "unique constraint violated on index 'ux2'");
}

TEST(IndexBuild, partial_index_skips_false_null_and_zero) {
  BuildDb d;
  d.put(1, I(0));
  d.put(2, Value());
  d.put(3, I(7));
  d.put(4, I(-1));
  // The key is id while the predicate reads a, so the predicate's column need not be part of the
  // key.
  IndexSchema ix = index_on("p", {0}, false);
  ix.predicate_sql = "a";
  ix.predicate_expr = *parse_stored_expr("a");
  std::size_t entries = 0;
  EXPECT_EQ(d.build(ix, &entries), "");
  EXPECT_EQ(entries, 2u);  // 7 and -1
  ix.name = "q";
  ix.predicate_sql = "a > 0";
  ix.predicate_expr = *parse_stored_expr("a > 0");
  // Of 0, NULL, 7 and -1 only 7 passes: NULL > 0 is NULL, which counts as not matching.
  EXPECT_EQ(d.build(ix, &entries), "");
  EXPECT_EQ(entries, 1u);
}

TEST(IndexBuild, cancelled_build_writes_nothing) {
  BuildDb d;
  d.put(1, I(1));
  CancelFlag flag{true};
  std::size_t entries = 99;
  EXPECT_EQ(d.build(index_on("c", {1}, false), &entries, &flag), "storage error: the operation was cancelled");
  // The second half plans with the flag clear and sets it before writing. build_btree_index takes
  // no flag of its own, so it has to notice the change through the plan.
  flag = false;
  const IndexSchema index = index_on("c", {1}, false);  // the plan points at it
  auto plan = build_index(d.t, index, &flag);
  ASSERT_TRUE(plan);
  flag = true;
  EXPECT_FALSE(build_btree_index(*plan, *d.txn, "__idx_t_c"));
  std::size_t n = 0;
  ASSERT_TRUE(scan_named_tree(*d.txn, "__idx_t_c", [&](EntryBytes, EntryBytes) -> Result<void, SqlError> {
    ++n;
    return {};
  }));
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace orvanta::sql::catalog
