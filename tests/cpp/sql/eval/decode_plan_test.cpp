// Decode plans: which columns a plan decodes, defaults for rows written before
// a column existed, VIRTUAL generated columns computed last (fast shapes
// without the evaluator), and the errors that stop a row.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "sql/rows/column_map.h"
#include "sql/rows/decode_plan.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/rows/table_row.h"
#include "stored_expr_util.h"

namespace orvanta::sql {
namespace {

using test::add;
using test::as_expr;
using test::col;
using test::lit;
using test::mul;
using test::null_lit;
using test::CountingExprServices;
using test::text_lit;

// The position is left unset here, since make_table numbers the columns by their place in the
// list.
TableColumn column(std::string name, DataType type = TypeTag::Integer) {
  TableColumn c;
  c.name = std::move(name);
  c.data_type = type;
  return c;
}

// Nullable by default, so a NULL result is stored. Passing false turns a NULL result into an error
// that stops the row.
TableColumn virtual_column(std::string name, Expr expr, DataType type = TypeTag::Integer,
                           bool nullable = true) {
  TableColumn c = column(std::move(name), type);
  c.generated_expr = as_expr(std::move(expr));
  c.generated_kind = GeneratedKind::Virtual;
  c.nullable = nullable;
  return c;
}

// Key lists column positions in key order, which may differ from column order. Dropped lists
// physical slot numbers that no live column may use.
TableSchema make_table(std::vector<TableColumn> columns, std::vector<std::uint16_t> key,
                       std::vector<std::uint16_t> dropped = {}) {
  // Overwrites whatever positions the columns came with, so tests can address a column by its
  // index in the list.
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].position = std::uint16_t(i);
  auto s = TableSchema::create("t", std::move(columns), std::move(key), {}, {}, {},
                               std::move(dropped));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// One stored row as the decoder receives it: the encoded key and the encoded slots are separate
// byte strings.
struct Entry {
  KeyBuffer key;
  Bytes value;
};

// Takes one value per schema column, in column order. Key values are appended in primary key
// order, since the decoder finds a key column by its place in the key.
Entry table_entry(const TableSchema& schema, const std::vector<Value>& row) {
  Entry e;
  for (std::size_t p : schema.primary_key_positions()) EXPECT_TRUE(encode_key_value(row[p], e.key));
  EXPECT_TRUE(encode_table_row(schema, row, e.value));
  return e;
}

std::string error_text(const SqlError& e) { return e.message(); }

// ---- VIRTUAL columns over t(k KEY, a, b, c = a + b, d = a * 3 + 1 NOT NULL,
// e = a * 3, r REAL = a + b) ----

class VirtualColumns : public ::testing::Test {
 protected:
  // ctx refers to exprs, so exprs is declared first. The null second member means that no cancel
  // flag is polled.
  CountingExprServices exprs;
  ColumnEvalContext ctx{exprs, nullptr};
  // Positions are k 0, a 1, b 2, c 3, d 4, e 5 and r 6. The numbers in the tests below refer to
  // these.
  TableSchema schema = make_table(
      {column("k"), column("a"), column("b"), virtual_column("c", add(col("a"), col("b"))),
       virtual_column("d", add(mul(col("a"), lit(3)), lit(1)), TypeTag::Integer, false),
       virtual_column("e", mul(lit(3), col("a"))),
       virtual_column("r", add(col("a"), col("b")), TypeTag::Real)},
      {0});

  // Plans for the wanted positions, stores k = 1 with the given a and b, and decodes into a row of
  // NULLs. A column the plan does not fill therefore reads as NULL, and a decoding error comes
  // back as the error of the Result.
  Result<std::vector<Value>, SqlError> read(const std::vector<std::size_t>& wanted, Value a,
                                            Value b) {
    const DecodePlan plan = plan_column_decode(schema, wanted, exprs);
    // The four VIRTUAL columns are given as NULL. A value other than NULL in one of them after
    // decoding must have been computed.
    const Entry e = table_entry(schema, {Value::integer(1), a, b, {}, {}, {}, {}});
    std::vector<Value> row(schema.columns.size());
    ORV_CHECK(decode_row_with_virtuals(plan, e.key, e.value, row, ctx));
    return row;
  }
};

TEST_F(VirtualColumns, requesting_only_a_sum_column_decodes_its_operands_too) {
  const std::vector<std::size_t> wanted{3};
  const DecodePlan plan = plan_column_decode(schema, wanted, exprs);
  // Only c was asked for. Its operands a and b join the request because the sum is computed from
  // the decoded row.
  EXPECT_EQ(plan.requested_positions, (std::vector<std::size_t>{1, 2, 3}));
  // k lives in the key and takes no slot, so each slot here is the position less one. The VIRTUAL
  // column c owns slot 2 as well.
  EXPECT_EQ(plan.wanted_slots, (std::vector<std::uint16_t>{0, 1, 2}));
  // Runs parallel to wanted_slots: the value of slot i goes to the row position at the same index,
  // so slot 0 lands in position 1.
  EXPECT_EQ(plan.wanted_targets, (std::vector<std::size_t>{1, 2, 3}));
  ASSERT_EQ(plan.virtual_columns.size(), 1u);
  const auto* sum = std::get_if<FastShape::ColumnSum>(&plan.virtual_columns[0].shape.form);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->first, 1u);
  EXPECT_EQ(sum->second, 2u);
  EXPECT_TRUE(plan.requested_key_parts.empty());
  // A KeyPart is the index within the key followed by the column position. k was not requested, so
  // it is listed apart from the requested parts.
  EXPECT_EQ(plan.other_key_parts, (std::vector<KeyPart>{{0, 0}}));

  auto row = read(wanted, Value::integer(2), Value::integer(5));
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ((*row)[3].as_integer(), 7);
  EXPECT_TRUE((*row)[0].is_null());  // not requested: left as it was
  // Zero evaluations show that 2 + 5 was added by the fast shape and not by the expression
  // services.
  EXPECT_EQ(exprs.evals, 0);
}

TEST_F(VirtualColumns, scaled_column_uses_the_fast_shape_only_over_integers) {
  auto fast = read({4}, Value::integer(5), Value());
  ASSERT_TRUE(fast.has_value());
  // d is a * 3 + 1, so 5 gives 16 through one scaled shape with factor 3 and offset 1.
  EXPECT_EQ((*fast)[4].as_integer(), 16);
  EXPECT_EQ(exprs.evals, 0);

  // Over a NULL or a TEXT the evaluator computes the whole expression.
  auto from_null = read({5}, Value(), Value());
  ASSERT_TRUE(from_null.has_value()) << from_null.error().message();
  // The shape is known when planning, but the type of the operand only when the row is read. A
  // NULL operand therefore costs one evaluation even though e has a fast shape.
  EXPECT_EQ(exprs.evals, 1);
  EXPECT_TRUE((*from_null)[5].is_null());
  auto from_text = read({5}, Value::text("x"), Value());
  ASSERT_FALSE(from_text.has_value());
  EXPECT_EQ(from_text.error().message(), "type mismatch: expected numeric, got INTEGER and TEXT");
  // The count rises although the row failed, which shows that the type error came from the
  // evaluator and not from the fast path.
  EXPECT_EQ(exprs.evals, 2);
}

TEST_F(VirtualColumns, shapes_are_recognised_and_resolved_case_insensitively) {
  struct Case {
    const char* name;
    Expr expr;
    std::size_t column;
    std::int64_t factor, offset;
  };
  // Names are matched here without regard to case, so "B" finds b and "T"."A" finds a. A missing
  // outer addition means offset 0, and adding the literal -1 gives offset -1.
  const Case scaled[] = {
      {"column times literal", mul(col("b"), lit(4)), 2, 4, 0},
      {"literal times column", mul(lit(4), col("B")), 2, 4, 0},
      {"qualified name by its column part", add(mul(col("A", "T"), lit(2)), lit(-1)), 1, 2, -1},
  };
  for (const Case& c : scaled) {
    SCOPED_TRACE(c.name);
    const FastShape shape = classify_fast_shape(*as_expr(c.expr), schema.columns, exprs);
    const auto* s = std::get_if<FastShape::ScaledColumn>(&shape.form);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->column, c.column);
    EXPECT_EQ(s->factor, c.factor);
    EXPECT_EQ(s->offset, c.offset);
  }
  // None of these fits a fast shape: a product of two columns, a literal to the left of the scaled
  // product, a sum with an unknown column, and a bare column. The second equals a * 2 + 1 in
  // value, but the match goes by operand order.
  const Expr general[] = {mul(col("a"), col("b")), add(lit(1), mul(col("a"), lit(2))),
                                   add(col("a"), col("nope")), col("a")};
  for (const auto& e : general) {
    EXPECT_TRUE(std::holds_alternative<FastShape::General>(
        classify_fast_shape(*as_expr(e), schema.columns, exprs).form));
  }
}

TEST_F(VirtualColumns, fast_arithmetic_overflow_is_integer_overflow) {
  // e multiplies by 3, and three times 2^62 exceeds the largest 64-bit value, 2^63 - 1. The result
  // must be an error, not a wrapped number.
  auto row = read({5}, Value::integer(std::int64_t{1} << 62), Value());
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(error_text(row.error()), "integer overflow");

  // The sum shape needs its own check: the largest integer plus 1 is the smallest case that
  // overflows.
  auto sum = read({3}, Value::integer(std::numeric_limits<std::int64_t>::max()), Value::integer(1));
  ASSERT_FALSE(sum.has_value());
  EXPECT_TRUE(sum.error().is<SqlError::IntegerOverflow>());
}

TEST_F(VirtualColumns, not_null_virtual_column_producing_null_names_its_position) {
  // A NULL a makes a * 3 + 1 NULL, and d is declared NOT NULL. The message gives the column
  // position, where a failing DEFAULT gives the column name.
  auto row = read({4}, Value(), Value());
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(error_text(row.error()),
            "invalid value: VIRTUAL generated column at position 4 produced NULL but is NOT NULL");
}

TEST_F(VirtualColumns, null_is_stored_in_a_nullable_column_and_values_are_coerced) {
  auto row = read({3, 6}, Value(), Value::integer(1));
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE((*row)[3].is_null());
  EXPECT_TRUE((*row)[6].is_null());

  // c and r share the expression a + b, but r is declared REAL. The integer sum 5 must be
  // converted to the column type before it is stored.
  auto real = read({6}, Value::integer(2), Value::integer(3));
  ASSERT_TRUE(real.has_value());
  ASSERT_TRUE((*real)[6].is(TypeTag::Real));
  EXPECT_EQ((*real)[6].as_real(), 5.0);
}

TEST_F(VirtualColumns, without_columns_leaves_supplied_columns_to_the_caller) {
  const std::vector<std::size_t> wanted{3};
  const std::vector<std::size_t> supplied{1, 2};
  // Removing a and b takes away their slots and targets, while the computation of c stays in the
  // plan. The caller has to put both operands into the row before decoding.
  const DecodePlan plan = plan_column_decode(schema, wanted, exprs).without_columns(supplied);
  EXPECT_EQ(plan.requested_positions, (std::vector<std::size_t>{3}));
  EXPECT_EQ(plan.wanted_slots, (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(plan.wanted_targets, (std::vector<std::size_t>{3}));
  EXPECT_EQ(plan.virtual_columns.size(), 1u);

  // The stored row says a = 2, b = 5; the other source says 10 and 20.
  const Entry e = table_entry(schema, {Value::integer(1), Value::integer(2), Value::integer(5),
                                       {}, {}, {}, {}});
  std::vector<Value> row(schema.columns.size());
  row[1] = Value::integer(10);
  row[2] = Value::integer(20);
  ASSERT_TRUE(decode_row_with_virtuals(plan, e.key, e.value, row, ctx).has_value());
  // The sum is 10 + 20 from the supplied values. A result of 7 would mean that the stored a and b
  // had been decoded over them.
  EXPECT_EQ(row[3].as_integer(), 30);
}

// ---- Rows written before a column was added: t(k KEY, a, b DEFAULT 7) ----

class AddedColumn : public ::testing::Test {
 protected:
  CountingExprServices exprs;
  ColumnEvalContext ctx{exprs, nullptr};

  // Builds the table as it looks after b was added. k is the key, so a has slot 0 and b has slot
  // 1.
  static TableSchema table(Expr default_expr, bool nullable = true, bool strict = false) {
    TableColumn b = column("b");
    b.default_expr = as_expr(std::move(default_expr));
    b.nullable = nullable;
    TableSchema s = make_table({column("k"), column("a"), std::move(b)}, {0});
    s.strict = strict;
    return s;
  }

  // A row stored while the table was t(k KEY, a): one slot.
  static Entry old_row() {
    Entry e;
    EXPECT_TRUE(encode_key_value(Value::integer(1), e.key));
    // encode_row writes exactly the slots it is given, with no schema to add the missing one. That
    // is how the row comes out shorter than the current table.
    const std::vector<Value> slots{Value::integer(10)};
    EXPECT_TRUE(encode_row(slots, e.value));
    return e;
  }
};

TEST_F(AddedColumn, old_row_reads_the_default_and_new_rows_their_stored_value) {
  const TableSchema schema = table(lit(7));
  const std::vector<std::size_t> all{0, 1, 2};
  const DecodePlan plan = plan_column_decode(schema, all, exprs);
  ASSERT_EQ(plan.requested_defaults.size(), 1u);
  // A default is tied to a slot so that decoding can tell whether a given row reaches that far.
  // Slot 1 is absent from a row with one slot.
  EXPECT_EQ(plan.requested_defaults[0].slot, 1u);

  std::vector<Value> row(3);
  const Entry old = old_row();
  ASSERT_TRUE(decode_row_with_virtuals(plan, old.key, old.value, row, ctx).has_value());
  EXPECT_EQ(row[0].as_integer(), 1);
  EXPECT_EQ(row[1].as_integer(), 10);
  EXPECT_EQ(row[2].as_integer(), 7);
  // The DEFAULT is evaluated while the row is read, not once when the plan is made.
  EXPECT_EQ(exprs.evals, 1);

  // The same plan and the same output row are used again. The stored 9 must replace the 7 left by
  // the previous row.
  const Entry fresh =
      table_entry(schema, {Value::integer(2), Value::integer(20), Value::integer(9)});
  ASSERT_TRUE(decode_row_with_virtuals(plan, fresh.key, fresh.value, row, ctx).has_value());
  EXPECT_EQ(row[2].as_integer(), 9);
  EXPECT_EQ(exprs.evals, 1);  // a full row evaluates no DEFAULT
}

TEST_F(AddedColumn, defaults_are_planned_only_for_the_requested_columns) {
  const TableSchema schema = table(lit(7));
  const std::vector<std::size_t> wanted{1};
  const DecodePlan plan = plan_column_decode(schema, wanted, exprs);
  EXPECT_TRUE(plan.requested_defaults.empty());
  // The default of b is still planned, but under the columns that were not requested. Reading a
  // alone from an old row must not evaluate it.
  ASSERT_EQ(plan.other_defaults.size(), 1u);
  EXPECT_EQ(plan.other_defaults[0].position, 2u);

  std::vector<Value> row(3);
  const Entry old = old_row();
  ASSERT_TRUE(decode_row_with_virtuals(plan, old.key, old.value, row, ctx).has_value());
  EXPECT_TRUE(row[2].is_null());
  EXPECT_EQ(exprs.evals, 0);
}

TEST_F(AddedColumn, default_failures_stop_the_row) {
  struct Case {
    const char* name;
    Expr expr;
    bool nullable, strict, cancel;
    const char* message;
  };
  // The old row lacks b, so each case reaches the DEFAULT and fails there for its own reason: the
  // value is NULL, 'x' does not convert to INTEGER, or the flag is already set.
  const Case cases[] = {
      {"null into NOT NULL", null_lit(), false, false, false, "NOT NULL constraint failed: b"},
      {"strict coercion", text_lit("x"), true, true, false,
       "type mismatch: expected INTEGER, got TEXT"},
      {"cancelled", lit(7), true, false, true, "storage error: the operation was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TableSchema schema = table(c.expr, c.nullable, c.strict);
    // The flag is set before decoding starts, so the outcome does not depend on timing.
    CancelFlag flag{c.cancel};
    const ColumnEvalContext cctx{exprs, &flag};
    const std::vector<std::size_t> all{0, 1, 2};
    const DecodePlan plan = plan_column_decode(schema, all, exprs);
    std::vector<Value> row(3);
    const Entry old = old_row();
    auto r = decode_row_with_virtuals(plan, old.key, old.value, row, cctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(row[1].as_integer(), 10);  // what was decoded before the error stays
  }
}

// ---- Key columns and the physical layout ----

TEST(DecodePlanLayout, key_parts_come_from_the_key_and_slots_skip_dropped_columns) {
  CountingExprServices exprs;
  const ColumnEvalContext ctx{exprs, nullptr};
  // (k1, k2, a, b, c) with key (k2, k1) and slot 1 dropped: a 0, b 2, c 3.
  const TableSchema schema = make_table(
      {column("k1"), column("k2", TypeTag::Text), column("a"), column("b"), column("c")}, {1, 0},
      {1});
  Entry e;
  // Key values are written in key order, so the text of k2 comes before the integer of k1.
  EXPECT_TRUE(encode_key_value(Value::text("x"), e.key));
  EXPECT_TRUE(encode_key_value(Value::integer(4), e.key));
  // The dropped column still occupies its slot in old data. Its text value would surface in an
  // integer column if the slots were not skipped.
  const std::vector<Value> slots{Value::integer(1), Value::text("dropped"), Value::integer(2),
                                 Value::integer(3)};
  EXPECT_TRUE(encode_row(slots, e.value));

  const std::vector<std::size_t> wanted{0, 3, 4};
  const DecodePlan plan = plan_column_decode(schema, wanted, exprs);
  // k1 is the second part of the key, index 1, and belongs at column position 0.
  EXPECT_EQ(plan.requested_key_parts, (std::vector<KeyPart>{{1, 0}}));
  EXPECT_EQ(plan.wanted_slots, (std::vector<std::uint16_t>{2, 3}));
  // a was not requested, so its slot goes here. Dropped slot 1 appears in neither list.
  EXPECT_EQ(plan.other_slots, (std::vector<std::uint16_t>{0}));
  std::vector<Value> row(5);
  ASSERT_TRUE(decode_row_with_virtuals(plan, e.key, e.value, row, ctx).has_value());
  EXPECT_EQ(row[0].as_integer(), 4);
  EXPECT_TRUE(row[1].is_null());
  EXPECT_TRUE(row[2].is_null());
  // b reads 2 from slot 2. Counting live columns without the gap would read the dropped text from
  // slot 1.
  EXPECT_EQ(row[3].as_integer(), 2);
  EXPECT_EQ(row[4].as_integer(), 3);
}

TEST(DecodePlanLayout, a_one_column_key_is_read_alone_and_decoder_errors_pass_through) {
  CountingExprServices exprs;
  const ColumnEvalContext ctx{exprs, nullptr};
  const TableSchema schema = make_table({column("k"), column("a")}, {0});
  const std::vector<std::size_t> all{0, 1};
  const DecodePlan plan = plan_column_decode(schema, all, exprs);
  KeyBuffer key;
  EXPECT_TRUE(encode_key_value(Value::integer(9), key));
  std::vector<Value> row(2);

  const std::uint8_t short_value[] = {0x01};
  auto r = decode_row_with_virtuals(plan, key, short_value, row, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid value: row data too short");
  // The key was decoded before the row bytes failed, so k is already in the row. Callers must not
  // expect an untouched row after an error.
  EXPECT_EQ(row[0].as_integer(), 9);

  const std::uint8_t bad_key[] = {0x04};
  const std::uint8_t empty_row[] = {0x00, 0x80};
  EXPECT_FALSE(decode_row_with_virtuals(plan, bad_key, empty_row, row, ctx).has_value());
}

// ---- Column references of stored expressions ----

// Names resolve as ColumnMap resolves them over the same columns.
TEST(CollectColumnRefs, names_match_by_the_rules_of_stored_expressions) {
  CountingExprServices exprs;
  // Positions 1 and 2 both answer to the bare name b, and 3 and 4 share the name c. The cases
  // below rest on these clashes.
  std::vector<TableColumn> columns{column("t.a"), column("b"), column("u.b"), column("c"),
                                   column("c")};
  struct Case {
    const char* name;
    Expr expr;
    std::vector<std::size_t> refs;
  };
  // An unknown qualifier falls back to the bare name only if one column answers to it: zz.a finds
  // t.a, but zz.b could be b or u.b and finds nothing. A bare b is not refused in the same way and
  // takes the first match. Unlike the fast shapes above, this lookup respects case.
  const Case cases[] = {
      {"bare name matches alias.column", col("a"), {0}},
      {"bare name matches the first exact or dotted column", col("b"), {1}},
      {"qualified exact", col("b", "u"), {2}},
      {"qualified falls back to the only column answering to the name", col("a", "zz"), {0}},
      {"qualified with two columns answering to the name matches nothing", col("b", "zz"), {}},
      {"qualified with two such columns matches nothing", col("c", "zz"), {}},
      {"unknown names add nothing", col("nope"), {}},
      {"case is not folded", col("B"), {}},
      {"walk order, duplicates kept", add(col("b"), mul(col("a"), col("b"))), {1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_column_refs(*as_expr(c.expr), columns, exprs), c.refs);
  }
  // The same expression gives 1, 0, 1 in walk order. This variant sorts the positions and removes
  // the repeated one.
  EXPECT_EQ(collect_sorted_positions(*as_expr(add(col("b"), mul(col("a"), col("b")))), columns,
                                     exprs),
            (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace orvanta::sql
