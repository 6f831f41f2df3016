// Raw-entry scan predicates: which WHERE clauses compile, into what, and what
// a compiled predicate answers on stored entries.
#include <gtest/gtest.h>

#include <limits>

#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr.h"
#include "sql/plan/plan_test_support.h"
#include "sql/plan/row_filter.h"
#include "sql/select/scan_predicate.h"
#include "sql/rows/table_row.h"

namespace orvanta::sql::select {
namespace {

using plan::test::I;
using plan::test::make_table;
using plan::test::parse_where;
using Op = frontend::BinaryOperator;

// Checks the compiler that turns a WHERE clause into a predicate over encoded entries, and the
// answers such a predicate gives. The first test looks only at whether a clause compiles and into
// which form. The later ones encode rows into key and value bytes and run the predicate on them,
// either through passes or directly. The last one takes plan::RowFilter as the reference and
// compares verdicts and errors entry by entry.
TableSchema wide() {
  TableSchema t = make_table("t",
                             {{"id", I},
                              {"x", I},
                              {"s", TypeTag::Text},
                              {"r", TypeTag::Real},
                              {"d", TypeTag::Date},
                              {"iv", TypeTag::Interval},
                              {"n", TypeTag::Text, Collation::NoCase},
                              {"v", I}},
                             {0});
  // v is virtual and computed from x, and the clause v = 1 is expected to decline in the test
  // below.
  t.columns[7].generated_kind = GeneratedKind::Virtual;
  t.columns[7].generated_expr = std::make_shared<Expr>(frontend::make_column("x"));
  return t;
}

TEST(ScanPredicate, builders_accept_single_column_comparisons_and_decline_the_rest) {
  const TableSchema t = wide();
  const std::vector<Value> params = {Value::integer(5), Value::integer(9)};
  eval::StatementCells cells;
  cells.params = params;
  // Parameters are looked up in the installed cells while a clause compiles, so the guard must
  // outlive the loop. $1 is 5 and $2 is 9; $3 has no value, so $3 = id declines.
  auto guard = eval::StatementCellsGuard::install(cells);
  ASSERT_TRUE(guard);
  struct Case {
    const char* where;
    enum { None, Comparison, Between, Conjunction } form;
    // The fields from here on describe a Comparison; a Between case uses only the column, and the
    // other forms use none of them.
    PredicateColumn column = PredicateColumn::Key;
    Op op = Op::Eq;
    TypeTag bound = TypeTag::Null;
    // True when the column side carries arithmetic, as in x + 1, x - 1 or x % 100.
    bool offset = false;
  };
  // The operator is recorded as seen from the column: 10 < x becomes x > 10, and $2 >= id becomes
  // id <= 9. Text beside a DATE column is converted while compiling, so '2024-01-31' gives a DATE
  // bound and 'not a date' declines, but an integer beside the REAL column keeps its INTEGER tag.
  // A conjunction compiles only when each of its parts does: x = 1 AND n = 'a' declines because n
  // = 'a' does.
  const std::vector<Case> cases = {
      {"id = 5", Case::Comparison, PredicateColumn::Key, Op::Eq, I},
      {"5 = id", Case::Comparison, PredicateColumn::Key, Op::Eq, I},
      {"id = $1", Case::Comparison, PredicateColumn::Key, Op::Eq, I},
      {"$2 >= id", Case::Comparison, PredicateColumn::Key, Op::LtEq, I},
      {"$3 = id", Case::None},
      {"10 < x", Case::Comparison, PredicateColumn::Stored, Op::Gt, I},
      {"X = 5", Case::Comparison, PredicateColumn::Stored, Op::Eq, I},
      {"x + 1 > 10", Case::Comparison, PredicateColumn::Stored, Op::Gt, I, true},
      {"10 < x - 1", Case::Comparison, PredicateColumn::Stored, Op::Lt, I, true},
      {"x % 100 = 7", Case::Comparison, PredicateColumn::Stored, Op::Eq, I, true},
      {"x * 2 = 4", Case::None},
      {"s + 1 > 10", Case::None},
      {"t.x = 5", Case::None},
      {"d = '2024-01-31'", Case::Comparison, PredicateColumn::Stored, Op::Eq, TypeTag::Date},
      {"d = 'not a date'", Case::None},
      {"r = 3", Case::Comparison, PredicateColumn::Stored, Op::Eq, I},
      {"x = 2.5", Case::Comparison, PredicateColumn::Stored, Op::Eq, TypeTag::Real},
      {"s = 3", Case::None},
      {"s <> 'a'", Case::Comparison, PredicateColumn::Stored, Op::NotEq, TypeTag::Text},
      {"x = NULL", Case::None},
      {"iv = INTERVAL '1 day'", Case::None},
      {"n = 'a'", Case::None},
      {"v = 1", Case::None},
      {"x = 1 AND s = 'a'", Case::Conjunction},
      {"x = 1 AND (s = 'a' AND id > 3)", Case::Conjunction},
      {"x = 1 AND n = 'a'", Case::None},
      {"x = 1 OR s = 'a'", Case::None},
      {"x = 1 AND s LIKE 'a'", Case::None},
      {"x LIKE 1", Case::None},
      {"x BETWEEN 1 AND 10", Case::Between, PredicateColumn::Stored},
      {"id NOT BETWEEN 1 AND 10", Case::Between, PredicateColumn::Key},
      {"x BETWEEN $1 AND 10", Case::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const Expr where = parse_where(c.where);
    const auto p = compile_scan_predicate(where, t);
    switch (c.form) {
      case Case::None: EXPECT_FALSE(p); break;
      case Case::Conjunction: {
        ASSERT_TRUE(p);
        EXPECT_NE(std::get_if<ConjunctionPredicate>(&*p), nullptr);
        break;
      }
      case Case::Comparison: {
        ASSERT_TRUE(p);
        const auto* cmp = std::get_if<ComparisonPredicate>(&*p);
        ASSERT_NE(cmp, nullptr);
        EXPECT_EQ(cmp->place.kind, c.column);
        EXPECT_EQ(cmp->op, c.op);
        EXPECT_EQ(cmp->bound.tag(), c.bound);
        EXPECT_EQ(cmp->offset.has_value(), c.offset);
        break;
      }
      case Case::Between: {
        ASSERT_TRUE(p);
        const auto* b = std::get_if<BetweenPredicate>(&*p);
        ASSERT_NE(b, nullptr);
        // The limits and the NOT are not looked at here; tests_on_stored_entries covers them
        // through their answers.
        EXPECT_EQ(b->place.kind, c.column);
        break;
      }
    }
  }
}

// One encoded row. Key and value are kept apart because a predicate reads its column from one or
// the other, as PredicateColumn::Key and Stored tell.
struct Entry {
  KeyBuffer key;
  Bytes value;
};

// The schema passed here fixes the stored layout. It may be older than the schema a predicate is
// later compiled for, which the test of added columns relies on.
Entry encode(const TableSchema& t, const Row& row) {
  Entry e;
  catalog::encode_row_key(t.primary_key, row, e.key);
  EXPECT_TRUE(encode_table_row(t, row, e.value));
  return e;
}

// Compiles and tests in one step. A clause that does not compile, or a test that errors, is
// recorded as a failure and then reads as false, so an EXPECT_FALSE around this call cannot hide
// it.
bool passes(const char* where, const TableSchema& t, const Entry& e) {
  const auto p = compile_scan_predicate(parse_where(where), t);
  EXPECT_TRUE(p) << where;
  // EXPECT_TRUE does not leave the function, and p must hold a value before it is dereferenced.
  if (!p) return false;
  auto r = test_scan_predicate(*p, e.key, e.value);
  EXPECT_TRUE(r) << where << ": " << r.error().message();
  return r.value_or(false);
}

TEST(ScanPredicate, tests_on_stored_entries) {
  const TableSchema t = make_table("t", {{"id", I}, {"x", I}}, {0});
  auto row = [&](std::int64_t id, std::optional<std::int64_t> x) {
    return encode(t, {Value::integer(id), x ? Value::integer(*x) : Value()});
  };
  struct Case {
    const char* where;
    std::optional<std::int64_t> x;
    bool pass;
  };
  // A NULL x passes nothing, not even <> or NOT BETWEEN, because an unknown answer does not select
  // a row. The remainder takes the sign of the left operand: -93 % 100 is -93 and not 7, while
  // -107 % 100 is -7 and so below 0. In 3 > x % 4, 6 leaves 2 and passes, 7 leaves 3 and does not.
  const std::vector<Case> cases = {
      {"x BETWEEN 1 AND 10", 1, true},       {"x BETWEEN 1 AND 10", 10, true},
      {"x BETWEEN 1 AND 10", 11, false},     {"x NOT BETWEEN 1 AND 10", 0, true},
      {"x NOT BETWEEN 1 AND 10", 11, true},  {"x NOT BETWEEN 1 AND 10", 5, false},
      {"x BETWEEN 1 AND 10", std::nullopt, false}, {"x NOT BETWEEN 1 AND 10", std::nullopt, false},
      {"x <> 3", std::nullopt, false},       {"x <> 3", 4, true},
      {"x = 3.0", 3, true},                  {"x < 2.5", 2, true},
      {"x + 1 > 10", 10, true},              {"x + 1 > 10", 9, false},
      {"20 < x - 1", 22, true},              {"x + 1 > 10", std::nullopt, false},
      {"id >= 7", 0, true},                  {"id > 7", 0, false},
      {"x % 100 = 7", 307, true},            {"x % 100 = 7", -93, false},
      {"x % 100 < 0", -107, true},           {"x % 100 = 7", std::nullopt, false},
      {"3 > x % 4", 6, true},                {"3 > x % 4", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Each entry has id 7, which is what separates id >= 7 from id > 7; the x value plays no part
    // in those two.
    EXPECT_EQ(passes(c.where, t, row(7, c.x)), c.pass) << (c.x ? std::to_string(*c.x) : "NULL");
  }
}

// A row stored before column c was added reads c's constant DEFAULT, or NULL
// without one.
TEST(ScanPredicate, rows_older_than_a_column_read_its_default) {
  const TableSchema before = make_table("t", {{"id", I}, {"x", I}}, {0});
  // Encoded with two columns, so these bytes hold nothing for c when the wider schemas below read
  // them.
  const Entry old_row = encode(before, {Value::integer(1), Value::integer(2)});
  TableSchema with_default = make_table("t", {{"id", I}, {"x", I}, {"c", I}}, {0});
  with_default.columns[2].default_expr = std::make_shared<Expr>(frontend::make_literal(Value::integer(7)));
  EXPECT_TRUE(passes("c = 7", with_default, old_row));
  EXPECT_FALSE(passes("c > 7", with_default, old_row));
  const TableSchema without_default = make_table("t", {{"id", I}, {"x", I}, {"c", I}}, {0});
  // Without a default the absent cell reads as NULL, so both c = 7 and its negation reject the
  // row.
  EXPECT_FALSE(passes("c = 7", without_default, old_row));
  EXPECT_FALSE(passes("c <> 7", without_default, old_row));
  // A DEFAULT that depends on the clock is not constant: no raw test.
  TableSchema volatile_default = with_default;
  // The parser is borrowed to build now(): the clause is parsed whole and the operand of IS NULL
  // is copied out as the default.
  auto parsed = parse_where("now() IS NULL");
  volatile_default.columns[2].default_expr =
      std::make_shared<Expr>(*parsed.as<Expr::IsNull>()->expr);
  // Compiled directly, since passes would record the expected refusal as a failure.
  EXPECT_FALSE(compile_scan_predicate(parse_where("c = 7"), volatile_default));
}


// Conjunctions and the REAL cell read against the general road's filter,
// over rows with NULLs, NaN, signed zeros, INT64 extremes and integers past
// 2^53 beside REAL bounds: the same verdict, and the same first error.
TEST(ScanPredicate, conjunctions_and_real_cells_answer_as_the_row_filter) {
  const TableSchema t =
      make_table("t", {{"id", I}, {"x", I}, {"r", TypeTag::Real}, {"s", TypeTag::Text}}, {0});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::optional<std::int64_t>> xs = {std::nullopt, 0, 5, -7, INT64_MIN, INT64_MAX,
                                                       (std::int64_t{1} << 53) + 1};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal rounds to
  // 9007199254740992, so r > 9007199254740992 is false for it.
  const std::vector<std::optional<double>> rs = {std::nullopt, 0.0, -0.0, 2.5, nan, -nan, 1e308,
                                                 9007199254740993.0, -1e-300};
  std::vector<Entry> entries;
  std::int64_t id = 0;
  // Each x meets each r, 7 by 9, giving 63 entries. Braced initialisers run left to right, so the
  // text cell sees id after its increment: the row with id 0 gets "a" and the row with id 1 gets
  // "b".
  for (const auto& x : xs) {
    for (const auto& r : rs) {
      entries.push_back(encode(t, {Value::integer(id++), x ? Value::integer(*x) : Value(),
                                   r ? Value::real(*r) : Value(), Value::text(id % 2 ? "a" : "b")}));
    }
  }
  // Some clauses differ only in the order of their parts. For x at INT64_MAX, x + 1 does not fit
  // in 64 bits, so whether r < 10 comes before or after it can decide if an error shows. No row
  // has x = 4, which tests whether x % 0 is reached behind a part that is not true.
  const char* clauses[] = {
      "r > 1",
      "r <= 0",
      "r = 0",
      "r <> 2.5",
      "r > 9007199254740992",
      "r < 1e308",
      "x = 5 AND r > 1",
      "r < 3 AND x >= 0 AND s = 'a'",
      "x > 0 AND r BETWEEN 0 AND 3",
      "r NOT BETWEEN 0 AND 1 AND id > 10",
      "x + 1 > 0 AND r < 10",
      "r < 10 AND x + 1 > 0",
      "x = 4 AND x % 0 = 1",
      "x - 1 < 0 AND r > 0",
      "id < 30 AND (x = 5 AND s <> 'b')",
  };
  for (const char* clause : clauses) {
    SCOPED_TRACE(clause);
    const Expr where = parse_where(clause);
    const auto predicate = compile_scan_predicate(where, t);
    ASSERT_TRUE(predicate);
    auto filter = plan::RowFilter::prepare(t, &where, std::nullopt, nullptr);
    ASSERT_TRUE(filter);
    for (const Entry& e : entries) {
      const auto general = filter->apply(e.key, e.value);
      const auto raw = test_scan_predicate(*predicate, e.key, e.value);
      // Agreement on failure is settled first, because messages exist only when both failed and
      // verdicts only when both succeeded.
      ASSERT_EQ(raw.has_value(), general.has_value()) << "entry " << &e - entries.data();
      if (!raw) {
        EXPECT_EQ(raw.error().message(), general.error().message());
        continue;
      }
      // general wraps an optional row: the outer has_value says there was no error, the inner one
      // that the row was kept. raw carries a plain bool.
      EXPECT_EQ(*raw, general->has_value()) << "entry " << &e - entries.data();
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::select
