// The per-row step of index builds: entry keys and values of ordered indexes,
// partial-index predicates, expression keys and inverted targets.
#include <gtest/gtest.h>

#include <algorithm>

#include "sql/rows/column_map.h"
#include "sql/rows/index_build_row.h"
#include "sql/rows/index_key.h"
#include "sql/rows/inverted_terms.h"
#include "sql/rows/row_encoding.h"
#include "sql/rows/table_row.h"
#include "sql/sql_test_util.h"
#include "stored_expr_util.h"

namespace orvanta::sql {
namespace {

using test::add;
using test::as_expr;
using test::col;
using test::lit;
using test::to_hex;

IndexKey column_key(std::uint16_t position) { return {IndexKey::Column{position, Collation::Binary}}; }
IndexKey expression_key(Expr e) { return {IndexKey::Expression{as_expr(std::move(e)), "expr"}}; }

// t(pk INTEGER KEY, a INTEGER, p, j JSON)
class IndexEntries : public ::testing::Test {
 protected:
  // Counts evaluations, so a test can show that an expression key was computed once per row.
  // GoogleTest builds a new fixture for each test, so the count starts afresh.
  test::CountingExprServices exprs;
  TableSchema table;

  void SetUp() override {
    std::vector<TableColumn> cols = test::integer_columns({"pk", "a", "p", "j"});
    // Column j starts as an integer column like the others and is retyped before the schema is
    // created from the list. The {0} below makes pk, at position 0, the primary key.
    cols[3].data_type = TypeTag::Json;
    table = std::move(*TableSchema::create("t", std::move(cols), {0}, {}, {}, {}, {}));
  }

  // Builds the plan that collect_index_entries runs on. The plan keeps the addresses of table and
  // index and the cancel pointer, so they must outlive it; a temporary IndexSchema would leave
  // plan.index dangling. The inverted target is left for the caller to set.
  IndexBuildPlan plan_for(const IndexSchema& index, const CancelFlag* cancel = nullptr) {
    // Starts from the primary key positions because entries carry that key even when the index
    // does not name it: an index on a (position 1) asks for {0, 1}.
    std::vector<std::size_t> positions(table.primary_key_positions());
    for (const IndexKey& k : index.columns) {
      if (k.column()) {
        positions.push_back(k.column()->position);
      } else {
        auto refs = collect_sorted_positions(*k.expression()->expr, table.columns, exprs);
        positions.insert(positions.end(), refs.begin(), refs.end());
      }
    }
    // std::unique removes only adjacent duplicates, so the sort must come first: an index over pk
    // and a collects {0, 0, 1}, which becomes {0, 1}.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    IndexBuildPlan plan;
    plan.row_plan = plan_column_decode(table, positions, exprs);
    if (index.predicate_expr) {
      auto refs = collect_sorted_positions(*index.predicate_expr, table.columns, exprs);
      plan.predicate_plan = plan_column_decode(table, refs, exprs);
      // Columns the predicate reads belong to its own plan and are taken out of the row plan, so
      // the two do not overlap. For an index on a with predicate p, the predicate plan has {2} and
      // the row plan {0, 1}.
      plan.row_plan = plan.row_plan.without_columns(plan.predicate_plan->requested_positions);
    }
    plan.table = &table;
    plan.index = &index;
    plan.primary_key.assign(table.primary_key_positions().begin(),
                            table.primary_key_positions().end());
    plan.cancel = cancel;
    return plan;
  }

  // Runs the per-row step over the rows (pk, a, p, j) and renders the ordered
  // entries as "key | value".
  std::vector<std::string> ordered(const IndexSchema& index,
                                   const std::vector<std::vector<Value>>& rows) {
    const IndexBuildPlan plan = plan_for(index);
    KeyValueBatch batch{KeyValueBatch::Ordered{}};
    Row row;
    std::vector<Value> pk;
    for (const auto& r : rows) {
      KeyBuffer key;
      EXPECT_TRUE(encode_key_value(r[0], key));
      Bytes value;
      EXPECT_TRUE(encode_table_row(table, r, value));
      auto step = collect_index_entries(plan, key, value, row, pk, batch, exprs);
      // ASSERT_ macros need a function returning void, so failures here are recorded with EXPECT_
      // and the loop goes on. step.error() is evaluated only when the expectation fails.
      EXPECT_TRUE(step.has_value()) << step.error().message();
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : std::get<KeyValueBatch::Ordered>(batch.form).entries) {
      out.push_back(to_hex(k) + " | " + to_hex(v));
    }
    return out;
  }

  static std::vector<Value> row(std::int64_t pk, Value a, Value p = Value(), Value j = Value()) {
    return {Value::integer(pk), std::move(a), std::move(p), std::move(j)};
  }
};

TEST_F(IndexEntries, ordered_keys_carry_the_primary_key_unless_unique_and_not_null) {
  IndexSchema plain;
  plain.columns = {column_key(1)};
  // 04 81 05 is the integer 5 and 04 81 01 the primary key 1. Two rows with the same a still get
  // distinct keys, because the primary key ends the entry key; the value side stays empty.
  EXPECT_EQ(ordered(plain, {row(1, Value::integer(5)), row(2, Value::integer(5))}),
            (std::vector<std::string>{"04 81 05 04 81 01 | ", "04 81 05 04 81 02 | "}));

  IndexSchema unique = plain;
  unique.unique = true;
  // Row 7's key is the indexed value alone, so a second 5 would give the same key, and the primary
  // key moves to the value. A NULL, written as 00, puts the primary key back into the key, so rows
  // with NULL do not collide in a unique index.
  EXPECT_EQ(ordered(unique, {row(7, Value::integer(5)), row(8, Value())}),
            (std::vector<std::string>{"04 81 05 | 04 81 07", "00 04 81 08 | "}));
}

TEST_F(IndexEntries, expression_keys_are_evaluated_and_their_nulls_keep_the_value) {
  IndexSchema index;
  index.unique = true;
  index.columns = {expression_key(add(col("a"), lit(1)))};
  // a + 1 over NULL is NULL: the key carries the primary key, and since the
  // NULL came from an expression the value still holds it.
  EXPECT_EQ(ordered(index, {row(1, Value::integer(5)), row(2, Value())}),
            (std::vector<std::string>{"04 81 06 | 04 81 01", "00 04 81 02 | 04 81 02"}));
  EXPECT_EQ(exprs.evals, 2);
}

TEST_F(IndexEntries, partial_index_admits_rows_by_the_predicate_value) {
  IndexSchema index;
  index.columns = {column_key(1)};
  index.predicate_expr = as_expr(col("p"));
  index.predicate_sql = "p";
  // Rows 1, 5 and 6 are admitted: the text 'no', the nonzero -2 and true. Zero, NULL and false
  // keep a row out. The keys show it: 0A is a = 10, 32 is 50 and 3C is 60.
  const auto entries =
      ordered(index, {row(1, Value::integer(10), Value::text("no")),
                      row(2, Value::integer(20), Value::integer(0)),
                      row(3, Value::integer(30), Value()),
                      row(4, Value::integer(40), Value::boolean(false)),
                      row(5, Value::integer(50), Value::integer(-2)),
                      row(6, Value::integer(60), Value::boolean(true))});
  EXPECT_EQ(entries, (std::vector<std::string>{"04 81 0A 04 81 01 | ", "04 81 32 04 81 05 | ",
                                               "04 81 3C 04 81 06 | "}));
}

TEST_F(IndexEntries, inverted_target_gives_an_entry_per_term_under_build_keys) {
  IndexSchema index;
  index.kind.tag = IndexKind::Tag::Gin;
  index.columns = {column_key(3)};
  IndexBuildPlan plan = plan_for(index);
  // Set by hand because plan_for does not do it; position 3 is j, the column whose document is
  // split into terms.
  plan.inverted = InvertedTarget{3, index.kind};
  KeyValueBatch batch{KeyValueBatch::Ordered{}};
  Row buffer;
  std::vector<Value> pk;
  const Value document = Value::json(R"({"a":1,"b":[true]})");
  for (const auto& r : {row(1, Value(), Value(), document), row(2, Value()), row(3, Value(), Value(), Value::json("{}"))}) {
    KeyBuffer key;
    EXPECT_TRUE(encode_key_value(r[0], key));
    Bytes value;
    EXPECT_TRUE(encode_table_row(table, r, value));
    ASSERT_TRUE(collect_index_entries(plan, key, value, buffer, pk, batch, exprs).has_value());
  }
  // Row 1's terms in term order, each stored as term, 0x1F, primary key; the
  // NULL and the empty document give none.
  const auto terms = inverted_index_terms(document, index.kind, nullptr);
  ASSERT_TRUE(terms);
  const auto& entries = std::get<KeyValueBatch::Ordered>(batch.form).entries;
  // Equality with row 1's term count also proves that rows 2 and 3 added nothing.
  ASSERT_EQ(entries.size(), terms->size());
  KeyBuffer stored;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    inverted_entry_key(entries[i].key, stored);
    // The suffix is a C string, which works because the encoded primary key 1 holds no zero byte.
    EXPECT_EQ(std::string(stored.begin(), stored.end()), (*terms)[i].first + "\x1F\x04\x81\x01");
    EXPECT_TRUE(entries[i].value.empty());
  }
}

// Build keys order the entries by (term, 0x1F) and then by primary key, also
// where a term holding 0x1F extends another term past its separator, and
// give the stored key back.
TEST_F(IndexEntries, inverted_build_keys_order_by_stored_prefix_then_primary_key) {
  using namespace std::string_literals;
  // Compared byte by byte, the stored key 61 1F 01 1F 00 of the term "a" 0x1F 0x01 would come
  // before 61 1F 04 81 01 of "a", since 01 < 04. Build order compares the prefixes first: 61 1F is
  // a proper prefix of 61 1F 01 1F, so the entries of "a" come first.
  const struct {
    std::string term;
    std::vector<std::uint8_t> primary_key;
  } in_order[] = {
      {"a\x05"s, {0x04, 0x81, 0x09}},  // "a" 0x05 0x1F sorts before "a" 0x1F
      {"a", {0x00}},
      {"a", {0x04, 0x81, 0x01}},
      {"a\x1F\x01"s, {0x00}},         // its stored key sorts before ("a", 0x04 ...)
      {"a\x1F\x01\x1F"s, {0x00}},
      {"ab", {0x00}},
  };
  KeyBuffer previous;
  for (const auto& entry : in_order) {
    KeyBuffer key;
    append_inverted_build_key(entry.term, entry.primary_key, key);
    EXPECT_TRUE(previous.empty() || key_bytes_less(previous, key)) << to_hex(key);
    KeyBuffer stored;
    inverted_entry_key(key, stored);
    KeyBuffer expected(entry.term.begin(), entry.term.end());
    expected.push_back(0x1F);
    expected.insert(expected.end(), entry.primary_key.begin(), entry.primary_key.end());
    EXPECT_EQ(stored, expected) << to_hex(key);
    previous = key;
  }
}

TEST_F(IndexEntries, cancelled_build_and_failing_predicate_stop_the_row) {
  IndexSchema index;
  index.columns = {column_key(1)};
  // The flag is set from the start, so the step must give up on its first row although the key,
  // value and index are valid.
  CancelFlag cancel{true};
  const IndexBuildPlan cancelled = plan_for(index, &cancel);
  KeyValueBatch batch{KeyValueBatch::Ordered{}};
  Row buffer;
  std::vector<Value> pk;
  KeyBuffer key;
  EXPECT_TRUE(encode_key_value(Value::integer(1), key));
  Bytes value;
  EXPECT_TRUE(encode_table_row(table, row(1, Value::integer(1)), value));
  auto r = collect_index_entries(cancelled, key, value, buffer, pk, batch, exprs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");

  // The unknown column goes unnoticed while the plan is built; the error comes from the step, when
  // the predicate is evaluated for the row.
  index.predicate_expr = as_expr(col("nope"));
  index.predicate_sql = "nope";
  const IndexBuildPlan failing = plan_for(index);
  r = collect_index_entries(failing, key, value, buffer, pk, batch, exprs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "column 'nope' not found");
  EXPECT_TRUE(std::get<KeyValueBatch::Ordered>(batch.form).entries.empty());
}

TEST_F(IndexEntries, decode_entry_columns_clears_what_the_last_row_left) {
  const std::vector<std::size_t> wanted{0, 1};
  const DecodePlan plan = plan_column_decode(table, wanted, exprs);
  const ColumnEvalContext ctx{exprs, nullptr};
  KeyBuffer key;
  EXPECT_TRUE(encode_key_value(Value::integer(1), key));
  // A row written when the table had no column a: its slot is missing.
  Bytes old_value;
  EXPECT_TRUE(encode_row({}, old_value));
  // Non-NULL leftovers, so a planned slot that was not reset would show.
  Row buffer{Value::integer(7), Value::integer(8), Value::integer(9), Value()};
  ASSERT_TRUE(decode_entry_columns(plan, key, old_value, buffer, ctx).has_value());
  EXPECT_EQ(buffer[0].as_integer(), 1);
  EXPECT_TRUE(buffer[1].is_null());       // planned: reset, then no slot to fill it
  EXPECT_EQ(buffer[2].as_integer(), 9);   // not planned: kept

  Row narrow{Value::integer(9)};  // another width: remade as NULLs
  ASSERT_TRUE(decode_entry_columns(plan, key, old_value, narrow, ctx).has_value());
  EXPECT_EQ(narrow.size(), 4u);
  EXPECT_TRUE(narrow[2].is_null());
}

}  // namespace
}  // namespace orvanta::sql
