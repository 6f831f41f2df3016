// Every access path returns exactly the rows that a naive scan returns: decode
// every stored row and evaluate the WHERE clause on it. Random tables, indexes
// and WHERE clauses; both the read snapshot and the write transaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "plan_test_support.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/eval/evaluator.h"
#include "sql/plan/explain_access.h"
#include "sql/plan/row_filter.h"
#include "sql/plan/scan.h"
#include "sql/value/value_compare.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::plan {
namespace {

using test::I;
using test::make_table;
using test::parse_where;
using test::R;
using test::T;

// Rows become one text line apiece and the lines are sorted, so two results compare as multisets.
// An index scan and a full scan may return the same rows in different orders and still match,
// while a row returned twice gives two lines and does not.
std::string render(const std::vector<Row>& rows) {
  std::vector<std::string> lines;
  for (const Row& r : rows) {
    std::string line;
    for (const Value& v : r) line += v.to_display() + "|";
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Decode every row, evaluate the WHERE clause, keep the true ones.
template <class Walk>
std::vector<Row> naive(const TableSchema& t, const Expr& where, Walk&& walk) {
  // The caller passes the walk, so the same reference evaluation serves the read snapshot and the
  // write transaction. It plans nothing and uses no index, which makes it independent of the paths
  // under test.
  std::vector<Row> out;
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
  auto r = walk([&](catalog::EntryBytes k, catalog::EntryBytes v) -> Result<void, SqlError> {
    Row row = ORV_TRY(catalog::decode_table_row(t, k, v, ctx));
    eval::EvalScope scope;
    scope.columns = &t.column_map();
    scope.row = row;
    auto verdict = eval::eval_expr_in_context(where, eval::EvalEnv{scope});
    if (!verdict) return std::unexpected(verdict.error());
    // A WHERE keeps a row just when its verdict is true, so a NULL verdict drops the row as a
    // false one does. The row is moved out after evaluation, since the scope above was set from
    // it.
    if (value_is_true(*verdict)) out.push_back(std::move(row));
    return {};
  });
  // A fatal ASSERT needs a function returning void, so this is an EXPECT. A WHERE that fails to
  // evaluate on some row fails the test here.
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// Random source for values, constants and WHERE text. All draws share one engine, so adding or
// removing a draw anywhere shifts everything generated after it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // Uniform over 0 to n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // The ranges are small on purpose: a constant in a WHERE then often equals stored values, and
  // bounds land on existing keys. With `nulls` false the first test short-circuits and draws
  // nothing.
  Value value_for(TypeTag tag, bool nulls = true) {
    if (nulls && pick(8) == 0) return Value();
    switch (tag) {
      case TypeTag::Integer: return Value::integer(pick(12) - 2);
      case TypeTag::Real: {
        // -0.0 and 0.0 are equal as numbers but differ in their bits, so key bounds and the row
        // filter must agree on them.
        static const double kReals[] = {-1.5, -0.0, 0.0, 0.5, 1.0, 2.5, 3.0, 7.25};
        return Value::real(kReals[pick(8)]);
      }
      default: {
        // "b" and "B" differ in case alone, which matters to the NoCase index; "ab" and "d " try
        // prefixes and trailing spaces.
        static const char* kTexts[] = {"a", "b", "B", "c", "ab", "d ", "e"};
        return Value::text(kTexts[pick(7)]);
      }
    }
  }

  // Three draws in ten ignore the column's type and give NULL, 2.5 or 'b', so the planner also
  // meets constants that don't fit the column, such as a text bound on an integer key.
  std::string constant(TypeTag tag) {
    switch (pick(10)) {
      case 0: return "NULL";
      case 1: return "2.5";
      case 2: return "'b'";
      default: break;
    }
    const Value v = value_for(tag, false);
    // The text is quoted without escaping, which holds as long as no entry of kTexts contains a
    // quote.
    if (v.is(TypeTag::Text)) return fmt::format("'{}'", v.as_text());
    return v.to_display();
  }

  std::string atom(const std::vector<std::pair<std::string, TypeTag>>& cols) {
    const auto& [name, tag] = cols[pick(static_cast<int>(cols.size()))];
    static const char* kOps[] = {"=", "<", ">", "<=", ">=", "<>"};
    switch (pick(9)) {
      case 0: return fmt::format("{} BETWEEN {} AND {}", name, constant(tag), constant(tag));
      case 1: return fmt::format("{} NOT BETWEEN {} AND {}", name, constant(tag), constant(tag));
      case 2: return fmt::format("{} IS NULL", name);
      // The constant stands on the left, so a planner must mirror the operator: "3 < a" bounds a
      // from below. pick(5) leaves out the last operator, "<>", which the default case does draw.
      case 3: return fmt::format("{} {} {}", constant(tag), kOps[pick(5)], name);
      case 4: return fmt::format("{} IN ({}, {})", name, constant(tag), constant(tag));
      default: return fmt::format("{} {} {}", name, kOps[pick(6)], constant(tag));
    }
  }

  // Joins one to three atoms without parentheses. AND binds tighter than OR, so "a = 1 OR b = 'b'
  // AND id < 3" reads as a = 1 OR (b = 'b' AND id < 3).
  std::string where(const std::vector<std::pair<std::string, TypeTag>>& cols) {
    std::string w = atom(cols);
    const int extra = pick(3);
    for (int i = 0; i < extra; ++i) w += (pick(6) == 0 ? " OR " : " AND ") + atom(cols);
    return w;
  }

 private:
  std::mt19937 rng_;
};

// `cols` repeats the table's column names and types for the WHERE generator; the two must be kept
// in step.
struct Shape {
  TableSchema table;
  std::vector<std::pair<std::string, TypeTag>> cols;
};

// parse_where always names its table t, yet these tables have other names too. That works because
// the generated atoms use bare column names.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  out.push_back({make_table("t", {{"id", I}, {"a", I}, {"b", T}, {"c", R}}, {0},
                            {{"ia", {{1, Collation::Binary}}},
                             {"iba", {{2, Collation::Binary}, {1, Collation::Binary}}},
                             {"ic", {{3, Collation::Binary}}}}),
                 {{"id", I}, {"a", I}, {"b", T}, {"c", R}}});
  // A key of two columns, so a condition on k1 alone can fix a prefix of it.
  out.push_back({make_table("u", {{"k1", I}, {"k2", T}, {"v", I}}, {0, 1},
                            {{"iv", {{2, Collation::Binary}}}}),
                 {{"k1", I}, {"k2", T}, {"v", I}}});
  // The unique index ends in the primary key column, so repeated values of v still give distinct
  // entries.
  out.push_back({make_table("s", {{"name", T}, {"v", I}}, {0},
                            {{"ivn", {{1, Collation::Binary}, {0, Collation::Binary}}, true}}),
                 {{"name", T}, {"v", I}}});
  out.push_back({make_table("r", {{"x", R}, {"n", T, Collation::NoCase}}, {0},
                            {{"in", {{1, Collation::NoCase}}}}),
                 {{"x", R}, {"n", T}}});
  return out;
}

// Rows with distinct keys; `key_offset` moves integer and REAL keys away from
// those of another batch, so that no batch overwrites a row of another (the
// fixture writes index entries without removing old ones).
std::vector<Row> random_rows(Gen& g, const TableSchema& t, int n, int key_offset) {
  // Keyed by the encoded key bytes: when two rows draw the same key the later one replaces the
  // earlier, so the result may hold fewer than n rows.
  std::map<std::string, Row> by_key;
  for (int i = 0; i < n; ++i) {
    Row row;
    for (const TableColumn& c : t.columns) {
      const bool key = std::find(t.primary_key.begin(), t.primary_key.end(), c.position) !=
                       t.primary_key.end();
      Value v = g.value_for(c.data_type.tag(), !key);
      // Offset 0 gives -20 to 279 and offset 1000 gives 980 to 1279, so the batches can't meet. In
      // a two-column key this integer alone keeps them apart, and the text part stays as drawn.
      if (key && c.data_type.tag() == TypeTag::Integer) v = Value::integer(g.pick(300) - 20 + key_offset);
      if (key && c.data_type.tag() == TypeTag::Text && t.primary_key.size() == 1) {
        // A letter and a number, such as "c57" in the first batch and "c1057" in the second.
        v = Value::text(fmt::format("{}{}", static_cast<char>('a' + g.pick(6)), g.pick(300) + key_offset));
      }
      if (key && c.data_type.tag() == TypeTag::Real) {
        const int k = g.pick(300) - 20 + key_offset;
        // Quarters are exact in binary: k = 10 gives 2.5. Zero takes either sign, so both forms
        // can occur as a stored key.
        v = Value::real(k == 0 ? (g.pick(2) == 0 ? -0.0 : 0.0) : k / 4.0);
      }
      row.push_back(std::move(v));
    }
    KeyBuffer k;
    catalog::encode_row_key(t.primary_key, row, k);
    by_key[std::string(k.begin(), k.end())] = std::move(row);
  }
  std::vector<Row> rows;
  for (auto& [k, r] : by_key) rows.push_back(std::move(r));
  return rows;
}

TEST(ScanDifferential, every_path_returns_the_rows_a_naive_scan_returns) {
  Gen g(20261214);
  // Counts the plans by variant index over all shapes together, so no single shape has to reach
  // each arm.
  std::map<std::size_t, int> arms;
  int failures = 0;
  for (Shape& s : shapes()) {
    test::PlanDb db;
    db.create(s.table);
    const std::vector<Row> rows = random_rows(g, s.table, 400, 0);
    db.insert(s.table, rows);
    // The snapshot begins after the first batch is committed and before the writer adds its own
    // rows, so the two sources see different contents.
    auto reader = db.db.manager->begin_read();
    ASSERT_TRUE(reader);
    ReadSource read(*reader);
    auto writer = db.db.writer();
    // Uncommitted rows seen only by the write transaction.
    db.insert(*writer, s.table, random_rows(g, s.table, 60, 1000));
    WriteSource write(*writer);

    for (int q = 0; q < 250; ++q) {
      const std::string text = g.where(s.cols);
      SCOPED_TRACE(s.table.name + ": " + text);
      const Expr where = parse_where(text);
      const AccessPath path = plan_access_path(s.table, &where, true);
      SCOPED_TRACE(explain_access_path(s.table.name, std::nullopt, path, s.table, std::nullopt));
      ++arms[path.index()];
      ScanOptions options;
      options.filter = &where;

      auto got = scan_index(read, s.table, path, options);
      const auto want = naive(s.table, where, [&](auto f) {
        return catalog::scan_named_tree_read(*reader, s.table.name, f);
      });
      // The full scan runs with the same filter. Comparing it with the naive rows too tells a
      // wrong filter from a wrong path.
      auto full = scan_index(read, s.table, FullScan{}, options);
      if (!got) {
        // An evaluation error must be the one a full scan reports too.
        ASSERT_FALSE(full);
        EXPECT_EQ(got.error().message(), full.error().message());
        continue;
      }
      ASSERT_TRUE(full) << full.error().message();
      const bool same = render(got->rows) == render(want) && render(full->rows) == render(want);
      EXPECT_TRUE(same);
      // The counter moves just on a mismatch and is shared with the write check below: three
      // mismatches are reported and the fourth ends the test.
      if (!same && ++failures > 3) return;

      auto got_w = scan_index(write, s.table, path, options);
      ASSERT_TRUE(got_w) << got_w.error().message();
      // The reference is walked again through the writer, because its uncommitted rows belong in
      // the expected result here.
      const auto want_w = naive(s.table, where, [&](auto f) {
        return catalog::scan_named_tree(*writer, s.table.name, f);
      });
      const bool same_w = render(got_w->rows) == render(want_w);
      EXPECT_TRUE(same_w) << "write transaction";
      if (!same_w && ++failures > 3) return;
    }
  }
  // Every arm but the inverted one was exercised.
  for (std::size_t arm = 0; arm < 5; ++arm) EXPECT_GT(arms[arm], 0) << "arm " << arm;
}

// A constant side may be an expression: "id = 7 + 5" should bound the key as 12 does. Where
// folding fails, as in 5 / 0, the plan must fall back to a full scan and report what that scan
// reports.
TEST(ScanDifferential, constant_expressions_bound_keys_as_their_values_do) {
  Gen g(85);
  // The shape must be a copy, as the vector returned by shapes() dies at the end of this
  // statement.
  Shape s = shapes().front();
  test::PlanDb db;
  db.create(s.table);
  db.insert(s.table, random_rows(g, s.table, 400, 0));
  auto reader = db.db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource read(*reader);
  struct Case {
    const char* where;
    bool keyed;  // the constant side bounds the key or an index
  };
  const std::vector<Case> cases = {
      {"id BETWEEN 40 AND 40 + 9", true},
      {"id >= 10 * 3 AND id < 100 - 60", true},
      {"id = 7 + 5", true},
      {"a = 3 - 1", true},
      {"b = 'a' || 'b'", true},
      {"c > 1.5 * 2 AND c < 100", true},
      {"c > 1.5 * 2", false},  // a REAL lower bound alone (the negative NaNs)
      {"id > 100 / 2.5", true},
      // Failing or NULL constants leave the rows to the filter.
      {"id <= 9223372036854775807 + 1", false},
      {"id > 5 / 0", false},
      {"id = 7 + NULL", false},
      {"id < 'x' || 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const Expr where = parse_where(c.where);
    const AccessPath path = plan_access_path(s.table, &where, true);
    EXPECT_EQ(!std::holds_alternative<FullScan>(path), c.keyed)
        << explain_access_path(s.table.name, std::nullopt, path, s.table, std::nullopt);
    ScanOptions options;
    options.filter = &where;
    auto got = scan_index(read, s.table, path, options);
    auto full = scan_index(read, s.table, FullScan{}, options);
    if (!got || !full) {
      // Both must have failed before either error is read; one success beside one failure stops
      // the test here.
      ASSERT_EQ(got.has_value(), full.has_value());
      EXPECT_EQ(got.error().message(), full.error().message());
      continue;
    }
    // Reached after the error branch, because naive itself fails the test on an evaluation error.
    const auto want = naive(s.table, where, [&](auto f) {
      return catalog::scan_named_tree_read(*reader, s.table.name, f);
    });
    EXPECT_EQ(render(got->rows), render(want));
    EXPECT_EQ(render(full->rows), render(want));
  }
}

TEST(ScanDifferential, limit_stops_key_order_arms_and_decoded_columns_are_chosen) {
  const TableSchema t = make_table("t", {{"id", I}, {"a", I}, {"b", T}}, {0},
                                   {{"ia", {{1, Collation::Binary}, {0, Collation::Binary}}}});
  test::PlanDb db;
  db.create(t);
  std::vector<Row> rows;
  for (int i = 0; i < 100; ++i) {
    // a cycles through 0, 1, 2, so a = 1 holds for ids 1, 4, 7, 10, 13, 16, 19 and so on.
    rows.push_back({Value::integer(i), Value::integer(i % 3), Value::text(fmt::format("r{}", i))});
  }
  db.insert(t, rows);
  auto reader = db.db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource src(*reader);
  const Expr w = parse_where("a = 1 AND id > 10");
  const AccessPath path = plan_access_path(t, &w, true);
  ASSERT_TRUE(std::holds_alternative<IndexScan>(path));
  // With a fixed, entries of the index (a, id) run in id order, so a scan may stop at the limit
  // and still hold the lowest ids.
  ASSERT_TRUE(index_range_on_primary_key(t, path));
  ScanOptions o;
  o.filter = &w;
  o.limit = 3;
  // Positions in the table, 2 being b. The options keep a span over this vector, so it must
  // outlive the scan.
  const std::vector<std::size_t> only_b = {2};
  o.columns = std::span<const std::size_t>(only_b);
  auto got = scan_index(src, t, path, o);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->rows.size(), 3u);
  // Id 10 also has a = 1 but fails id > 10, so the three rows are 13, 16 and 19.
  EXPECT_EQ(got->rows[0][2].as_text(), "r13");
  EXPECT_EQ(got->rows[2][2].as_text(), "r19");
  EXPECT_TRUE(got->rows[0][0].is_null());  // not asked for
  EXPECT_TRUE(got->rows[0][1].is_null());  // read by the filter only

  // LIMIT 1 whose first row matches reads one batch of index entries at most.
  auto [counter, id] = reader->register_scan_counter();
  const Expr any_a = parse_where("a = 2");
  ScanOptions one;
  one.filter = &any_a;
  one.limit = 1;
  const AccessPath by_a = plan_access_path(t, &any_a, true);
  auto first_match = scan_index(src, t, by_a, one);
  ASSERT_TRUE(first_match);
  ASSERT_EQ(first_match->rows.size(), 1u);
  EXPECT_EQ(first_match->rows[0][0].as_integer(), 2);
  EXPECT_LE(counter->value.load(), 33u);
  unregister_scan_counter(counter, id);

  // A full scan with a limit and no filter.
  ScanOptions lim;
  lim.limit = 5;
  auto first = scan_index(src, t, FullScan{}, lim);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rows.size(), 5u);
  EXPECT_EQ(first->rows[4][0].as_integer(), 4);
  EXPECT_FALSE(first->where_applied);
}

// x NOT BETWEEN lo AND hi means x < lo OR x > hi. With lo NULL and hi 5, x = 9 gives NULL OR true,
// which is true, while x = 3 gives NULL OR false, which is NULL. The ids are written out by hand,
// so the check doesn't lean on the evaluator.
TEST(ScanDifferential, not_between_with_a_null_end_is_null_not_true) {
  const TableSchema t = make_table("t", {{"id", I}, {"x", I}}, {0});
  test::PlanDb db;
  db.create(t);
  db.insert(t, {{Value::integer(1), Value::integer(3)},
                {Value::integer(2), Value::integer(9)},
                {Value::integer(3), Value()}});
  auto reader = db.db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource src(*reader);
  struct Case {
    const char* where;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"x NOT BETWEEN NULL AND 5", {2}},  // 9 > 5 is decided; 3 is NULL
      {"x BETWEEN NULL AND 5", {}},
      {"x NOT BETWEEN 5 AND NULL", {1}},
      {"id NOT BETWEEN NULL AND 1", {2, 3}},
      {"x = 3.0", {1}},
      {"x <> 'a'", {1, 2}},  // values of different types are unequal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const Expr w = parse_where(c.where);
    ScanOptions o;
    o.filter = &w;
    auto got = scan_index(src, t, plan_access_path(t, &w, true), o);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::int64_t> ids;
    for (const Row& r : got->rows) ids.push_back(r[0].as_integer());
    // Compares in order as well: the ids must come back in key order.
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(ScanDifferential, index_entry_without_its_row_is_corruption_and_cancel_stops_scans) {
  const TableSchema t = make_table("t", {{"id", I}, {"a", I}}, {0}, {{"ia", {{1, Collation::Binary}}}});
  test::PlanDb db;
  db.create(t);
  db.insert(t, {{Value::integer(1), Value::integer(5)}, {Value::integer(2), Value::integer(5)}});
  // Leaves the index entry for id 2 pointing at a row that is gone.
  db.delete_row("t", Value::integer(2));
  auto reader = db.db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource src(*reader);
  const Expr w = parse_where("a = 5");
  ScanOptions o;
  o.filter = &w;
  const AccessPath path = plan_access_path(t, &w, true);
  // The index path is required here, since a full scan never reads the dangling entry and would
  // succeed.
  ASSERT_TRUE(std::holds_alternative<IndexScan>(path));
  auto got = scan_index(src, t, path, o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<SqlError::Storage>()) << got.error().message();
  EXPECT_EQ(got.error().message(), SqlError(StorageError::DatabaseCorrupted{}).message());

  // Set after the corruption check, which would otherwise be interrupted too. The token is tripped
  // before the scan starts, so even a table with one row left must notice it.
  reader->cancel_token = std::make_shared<CancelToken>();
  reader->cancel_token->trip();
  auto cancelled = scan_index(src, t, FullScan{}, ScanOptions{});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), SqlError(StorageError::Interrupted{}).message());
}

}  // namespace
}  // namespace orvanta::sql::plan
