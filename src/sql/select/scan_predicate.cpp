/*
 * Compiles a WHERE expression into a test that runs on the encoded key and value bytes of a stored
 * entry, decoding only the columns it needs. compile_scan_predicate tries a single comparison,
 * then a BETWEEN, then an AND chain of those, and gives none for any other shape. While compiling,
 * place_column settles where the column lives and constants are converted to suit its type.
 * test_scan_predicate then takes the compiled form with one entry; comparisons try a raw integer
 * or real read first and fall back to decoding a Value whenever the entry or the arithmetic does
 * not fit.
 */
#include "sql/select/scan_predicate.h"

#include <bit>

#include "common/identifier.h"
#include "sql/rows/decode_plan.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/eval/operators.h"
#include "sql/rows/key_encoding.h"
#include "sql/plan/comparison_ops.h"
#include "sql/rows/row_encoding.h"
#include "sql/select/output_columns.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value_equals.h"

namespace orvanta::sql::select {

namespace {

using frontend::BinaryOperator;
using Op = BinaryOperator;
using plan::mirror;

constexpr auto kIntegerCode = static_cast<std::uint8_t>(StorageTypeCode::Integer);
constexpr auto kRealCode = static_cast<std::uint8_t>(StorageTypeCode::Real);

// A comparison split into its constant and the other side. `flipped` records that the constant
// stood on the left, which matters for the ordering operators.
struct Operand {
  Value value;
  const Expr* column_side = nullptr;
  bool flipped = false;
};

// A literal, or the current value of parameter $n (none when out of range).
std::optional<Value> constant_of(const Expr& e) {
  if (const auto* lit = e.as<Expr::Literal>()) return lit->value;
  if (const auto* p = e.as<Expr::Parameter>()) {
    const std::span<const Value> params = eval::statement_params();
    // Parameter numbers start at 1, so 0 is rejected before the subtraction below could wrap. The
    // value is read at compile time, so a compiled predicate keeps it even if the parameters
    // change later.
    if (p->index == 0 || p->index > params.size()) return std::nullopt;
    return params[p->index - 1];
  }
  return std::nullopt;
}

// Literals first on either side, then parameters.
std::optional<Operand> split_operands(const Expr::BinaryOp& b) {
  // The other side is not examined here; key_range_bounds rejects it later if it is no column. For
  // `5 < a` the result holds 5, the expression `a` and flipped true.
  if (b.right->is<Expr::Literal>()) return Operand{b.right->as<Expr::Literal>()->value, &*b.left, false};
  if (b.left->is<Expr::Literal>()) return Operand{b.left->as<Expr::Literal>()->value, &*b.right, true};
  if (b.right->is<Expr::Parameter>()) {
    auto v = constant_of(*b.right);
    if (!v) return std::nullopt;
    return Operand{std::move(*v), &*b.left, false};
  }
  if (b.left->is<Expr::Parameter>()) {
    auto v = constant_of(*b.left);
    if (!v) return std::nullopt;
    return Operand{std::move(*v), &*b.right, true};
  }
  return std::nullopt;
}

// The table column a plain column reference names: not VIRTUAL, Binary.
const TableColumn* usable_column(const Expr& e, const TableSchema& table) {
  const auto* c = e.as<Expr::Column>();
  if (c == nullptr) return nullptr;
  for (const TableColumn& col : table.columns) {
    // The first column with a matching name decides: if it is VIRTUAL or not Binary the search
    // ends with none. Folding collations are left out because the raw tests compare text without
    // one.
    if (!eq_ignore_ascii_case(col.name, c->name)) continue;
    if (col.generated_kind == GeneratedKind::Virtual) return nullptr;
    if (col.collation != Collation::Binary) return nullptr;
    return &col;
  }
  return nullptr;
}

bool is_temporal(TypeTag t) { return t == TypeTag::Time || t == TypeTag::Date || t == TypeTag::Timestamp; }
bool is_numeric(TypeTag t) { return t == TypeTag::Integer || t == TypeTag::Real; }

// The bound converted for a column of type `type`, or none when it cannot
// take part in a raw test.
std::optional<Value> convert_bound(Value bound, DataType type) {
  const TypeTag t = type.tag();
  if (is_temporal(t) && (bound.is(TypeTag::Integer) || bound.is(TypeTag::Text))) {
    auto cast = Value::cast(std::move(bound), type);
    if (!cast) return std::nullopt;
    bound = std::move(*cast);
  }
  if (bound.is_null() || bound.is(TypeTag::Vector)) return std::nullopt;
  if (t == TypeTag::Interval || t == TypeTag::Vector) return std::nullopt;
  if (bound.tag() == t) return bound;
  if (is_numeric(t) && is_numeric(bound.tag())) return bound;
  return std::nullopt;
}

// The DEFAULT a row stored before the column existed reads; none (outer)
// when the column cannot be tested raw; an inner none means NULL.
std::optional<std::optional<Value>> missing_value(const TableColumn& col, const TableSchema& table) {
  // The two layers of optional differ: this returns a filled outer one with an empty inner one,
  // meaning the column is testable and reads as NULL. The plain nullopt below means it cannot be
  // tested here.
  if (!col.default_expr) return std::optional<Value>();
  // The value is computed once and reused for every old row, which holds only for a constant
  // expression.
  if (!expr_is_constant(*col.default_expr)) return std::nullopt;
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
  // As the row decoder fills the column for such rows.
  auto v = eval_generated_column(col.default_expr, col.data_type, col.nullable, col.name, table.strict, ctx);
  if (!v) return std::nullopt;
  return std::optional<Value>(std::move(*v));
}

}  // namespace

// Looks in the primary key first, so a key column is read from the key bytes. Any other column
// needs a slot in the row value and a known value for rows that lack that slot.
std::optional<PredicatePlace> place_column(const TableColumn& col, const TableSchema& table) {
  PredicatePlace place;
  place.key_column_count = table.primary_key.size();
  for (std::size_t k = 0; k < table.primary_key.size(); ++k) {
    if (table.primary_key[k] == col.position) {
      place.kind = PredicateColumn::Key;
      // This is the position within the key, not the table: with primary key (b, a), column a gets
      // 1.
      place.key_position = k;
      return place;
    }
  }
  // A VIRTUAL column keeps a slot but no cell that holds its value.
  if (col.generated_kind == GeneratedKind::Virtual) return std::nullopt;
  const auto slot = table.slot_of(col.position);
  if (!slot) return std::nullopt;
  auto missing = missing_value(col, table);
  if (!missing) return std::nullopt;
  place.kind = PredicateColumn::Stored;
  place.slot = *slot;
  place.missing = std::move(*missing);
  // The plan covers a single slot and writes to output 0, matching the one-value span that
  // read_column passes.
  const std::size_t target = 0;
  place.fixed = plan::plan_fixed_cells(table, std::span<const std::uint16_t>(&place.slot, 1),
                                       std::span<const std::size_t>(&target, 1));
  return place;
}

namespace {

// Offset arithmetic would also run on the default of rows lacking the column, so a default of
// another type, such as TEXT, keeps the whole predicate from compiling.
bool offset_missing_ok(const std::optional<Value>& missing) {
  if (!missing || missing->is_null()) return true;
  const TypeTag t = missing->tag();
  return is_numeric(t) || is_temporal(t) || t == TypeTag::Interval;
}

}  // namespace

// Reads the column as a raw integer without building a Value. None means only that this entry does
// not fit the quick form, and test_comparison then takes the general path.
std::optional<std::int64_t> stored_integer(const PredicatePlace& place, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> value) {
  if (place.kind == PredicateColumn::Key) {
    // Only the first key item has a known offset, since later ones start after items of varying
    // length. The leading byte is the type code, so it is checked and then skipped before
    // decoding.
    if (place.key_position != 0 || key.empty() || key[0] != kIntegerCode) return std::nullopt;
    const auto item = decode_key_int(key.subspan(1));
    if (!item) return std::nullopt;
    return item->value;
  }
  if (!place.fixed) return std::nullopt;
  const plan::FixedCell& cell = place.fixed->cells.back();
  if (cell.code != kIntegerCode || cell.width != 8) return std::nullopt;
  std::uint64_t word = 0;
  if (!plan::read_fixed_last_u64(*place.fixed, value, word)) return std::nullopt;
  return static_cast<std::int64_t>(word);
}

Result<Value, SqlError> read_column(const PredicatePlace& place, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> value) {
  if (place.kind == PredicateColumn::Key) {
    std::size_t offset = 0;
    // Key items can be found only by decoding those before them, so the loop adds up the consumed
    // bytes until it reaches the wanted position. A key that ends early surfaces as a decode
    // error.
    for (std::size_t i = 0;; ++i) {
      DecodedKeyValue d = ORV_TRY(decode_key_value(key.subspan(offset)));
      if (i == place.key_position) return std::move(d.value);
      offset += d.consumed;
    }
  }
  Value out;
  // Tries the fixed-offset read first; when that reports false for this entry, the slot is looked
  // up the general way below.
  if (place.fixed && ORV_TRY(plan::read_fixed_cells(*place.fixed, value, std::span<Value>(&out, 1)))) return out;
  // A row written before the column was added has fewer slots, so its default is returned. This
  // must precede decode_row_slot, which would be asked for a slot the row does not have.
  if (place.slot >= row_slot_count(value)) return place.missing ? *place.missing : Value();
  return decode_row_slot(value, place.slot);
}

namespace {

bool both_arrays(const Value& a, const Value& b) { return a.is(TypeTag::Array) && b.is(TypeTag::Array); }

int order(const Value& a, const Value& b) {
  return both_arrays(a, b) ? Value::cmp(a, b) : Value::cmp_mixed(a, b);
}

bool compare(const Value& v, Op op, const Value& bound) {
  // Two arrays are judged equal by Value::cmp, the function `order` uses for them too, so `=`
  // agrees with `<=` and `>=`. Other pairs use value_equals.
  if (both_arrays(v, bound)) {
    const int c = Value::cmp(v, bound);
    switch (op) {
      case Op::Eq: return c == 0;
      case Op::NotEq: return c != 0;
      default: break;
    }
  }
  switch (op) {
    case Op::Eq: return value_equals(v, bound);
    case Op::NotEq: return !value_equals(v, bound);
    case Op::Lt: return order(v, bound) < 0;
    case Op::Gt: return order(v, bound) > 0;
    case Op::LtEq: return order(v, bound) <= 0;
    case Op::GtEq: return order(v, bound) >= 0;
    default: return false;
  }
}

// Turns an evaluator verdict into keep or drop. NULL drops the row, as WHERE requires.
bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is(TypeTag::Boolean)) return v.as_boolean();
  if (v.is(TypeTag::Integer)) return v.as_integer() != 0;
  return true;
}

// The raw INTEGER test of `p`, when its constants are INTEGER and its column
// is the key's first item or an INTEGER cell at a fixed offset.
std::optional<IntegerCellTest> integer_cell_test(const ComparisonPredicate& p) {
  if (!p.bound.is(TypeTag::Integer) || !frontend::is_comparison(p.op)) return std::nullopt;
  if (p.place.kind == PredicateColumn::Key) {
    if (p.place.key_position != 0) return std::nullopt;
  } else {
    if (!p.place.fixed) return std::nullopt;
    const plan::FixedCell& cell = p.place.fixed->cells.back();
    if (cell.code != kIntegerCode || cell.width != 8) return std::nullopt;
  }
  IntegerCellTest test;
  test.bound = p.bound.as_integer();
  test.op = p.op;
  if (p.offset) {
    if (!p.offset->value.is(TypeTag::Integer)) return std::nullopt;
    test.operand = p.offset->value.as_integer();
    // x % 0 is the evaluator's "division by zero" on every non-NULL row.
    if (p.offset->op == Op::Mod && test.operand == 0) return std::nullopt;
    test.offset_op = p.offset->op;
    test.flipped = p.offset->flipped;
  }
  return test;
}


// `a op b` for the six comparisons.
bool compare_integers(std::int64_t a, Op op, std::int64_t b) {
  switch (op) {
    case Op::Eq: return a == b;
    case Op::NotEq: return a != b;
    case Op::Lt: return a < b;
    case Op::Gt: return a > b;
    case Op::LtEq: return a <= b;
    // The default stands for `>=`; integer_cell_test has already turned away operators that are
    // not comparisons.
    default: return a >= b;
  }
}

// The verdict on the column's stored integer; none when the offset
// overflows (the general test then reports it).
std::optional<bool> decide_integer(const IntegerCellTest& t, std::int64_t column) {
  if (!t.offset_op) return compare_integers(column, t.op, t.bound);
  std::int64_t shifted = 0;
  switch (*t.offset_op) {
    case Op::Add:
      if (__builtin_add_overflow(column, t.operand, &shifted)) return std::nullopt;
      break;
    case Op::Sub:
      if (__builtin_sub_overflow(column, t.operand, &shifted)) return std::nullopt;
      break;
    default:
      // INT64_MIN % -1 overflows in C++ and is undefined, so the evaluator gets this pair.
      if (column == INT64_MIN && t.operand == -1) return std::nullopt;
      shifted = column % t.operand;  // the sign of the dividend, as the evaluator
      break;
  }
  // Operand order is kept as written. For `10 > a + 3` and a = 6, shifted is 9 and the test is 10
  // > 9, which passes.
  return t.flipped ? compare_integers(t.bound, t.op, shifted) : compare_integers(shifted, t.op, t.bound);
}

}  // namespace

// Accepts a comparison between a constant and either a column or a column with a literal added,
// subtracted or taken as modulus. Other shapes give none, and so does a column that cannot be
// placed.
std::optional<ComparisonPredicate> key_range_bounds(const Expr& where, const TableSchema& table) {
  const auto* b = where.as<Expr::BinaryOp>();
  if (b == nullptr) return std::nullopt;
  auto operands = split_operands(*b);
  if (!operands) return std::nullopt;
  if (!frontend::is_comparison(b->op)) return std::nullopt;

  const Expr* column_expr = operands->column_side;
  std::optional<ColumnOffset> offset;
  if (const auto* arith = column_expr->as<Expr::BinaryOp>()) {
    if (arith->op != Op::Add && arith->op != Op::Sub && arith->op != Op::Mod) return std::nullopt;
    const auto* lit = arith->right->as<Expr::Literal>();
    // The literal must be the right operand: `a + 3` is taken, `3 + a` is not.
    if (lit == nullptr || !arith->left->is<Expr::Column>()) return std::nullopt;
    offset = ColumnOffset{lit->value, arith->op, operands->flipped};
    column_expr = &*arith->left;
  }
  const TableColumn* col = usable_column(*column_expr, table);
  if (col == nullptr) return std::nullopt;

  ComparisonPredicate p;
  if (offset) {
    // With an offset the bound is kept unconverted, because the general path hands it to
    // eval_binary_op, which sees the operands as they were written.
    const TypeTag t = col->data_type.tag();
    if (!is_numeric(t) && !is_temporal(t)) return std::nullopt;
    p.bound = std::move(operands->value);
    p.op = b->op;
  } else {
    // Without an offset the column is put on the left, so the operator is mirrored when the
    // constant was there: `5 < a` becomes `a > 5`. With an offset the operator stays and `flipped`
    // carries the order.
    p.op = operands->flipped ? mirror(b->op) : b->op;
    auto bound = convert_bound(std::move(operands->value), col->data_type);
    if (!bound) return std::nullopt;
    p.bound = std::move(*bound);
  }
  auto place = place_column(*col, table);
  if (!place) return std::nullopt;
  if (offset && !offset_missing_ok(place->missing)) return std::nullopt;
  p.place = std::move(*place);
  p.offset = std::move(offset);
  // Must come last, because it reads the bound, operator, place and offset set above.
  p.integer_test = integer_cell_test(p);
  return p;
}

// Handles BETWEEN with two literal ends; parameters are not accepted here. Both ends must convert
// to the column's type, or the predicate is not compiled.
std::optional<BetweenPredicate> key_range_prefix(const Expr& where, const TableSchema& table) {
  const auto* b = where.as<Expr::Between>();
  if (b == nullptr) return std::nullopt;
  const auto* low = b->low->as<Expr::Literal>();
  const auto* high = b->high->as<Expr::Literal>();
  if (low == nullptr || high == nullptr) return std::nullopt;
  const TableColumn* col = usable_column(*b->expr, table);
  if (col == nullptr) return std::nullopt;
  auto lo = convert_bound(low->value, col->data_type);
  auto hi = convert_bound(high->value, col->data_type);
  if (!lo || !hi) return std::nullopt;
  auto place = place_column(*col, table);
  if (!place) return std::nullopt;
  return BetweenPredicate{std::move(*place), std::move(*lo), std::move(*hi), b->negated};
}

namespace {

// More terms than this are left to the evaluator: each term is a read of
// the entry, and a long chain gains nothing from being tested here.
constexpr std::size_t kMaxConjunctionTerms = 32;

std::optional<ScanTerm> compile_term(const Expr& e, const TableSchema& table) {
  if (auto c = key_range_bounds(e, table)) return ScanTerm(std::move(*c));
  if (auto b = key_range_prefix(e, table)) return ScanTerm(std::move(*b));
  return std::nullopt;
}

// The terms of an AND chain in evaluation order (left first); none when a
// term is not a column test or the chain is longer than the bound.
std::optional<ConjunctionPredicate> compile_conjunction(const Expr& where, const TableSchema& table) {
  ConjunctionPredicate out;
  std::vector<const Expr*> pending{&where};  // a stack: the right side waits
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (const auto* b = e->as<Expr::BinaryOp>(); b != nullptr && b->op == Op::And) {
      // The right side is pushed first so that the left is popped first. For `(a AND b) AND c` the
      // terms come out as a, b, c.
      pending.push_back(&*b->right);
      pending.push_back(&*b->left);
      continue;
    }
    // Tested before adding, so 32 terms are accepted and a 33rd rejects the whole chain.
    if (out.terms.size() == kMaxConjunctionTerms) return std::nullopt;
    auto term = compile_term(*e, table);
    // One term that cannot be compiled rejects the chain; keeping the rest would drop a condition.
    if (!term) return std::nullopt;
    // Offset arithmetic can overflow or divide by zero, so test_scan_predicate must not skip the
    // remaining terms of such a chain.
    if (const auto* c = std::get_if<ComparisonPredicate>(&*term); c != nullptr && c->offset) out.may_fail = true;
    out.terms.push_back(std::move(*term));
  }
  // Only an expression that is no AND ends here with a single term, and compile_scan_predicate has
  // already tried that form.
  if (out.terms.size() < 2) return std::nullopt;
  return out;
}

// A REAL column's value read straight from its 8-byte cell at a fixed
// offset, as read_column would decode it; none for any entry not stored so.
std::optional<Value> stored_real(const PredicatePlace& place, std::span<const std::uint8_t> value) {
  if (place.kind != PredicateColumn::Stored || !place.fixed) return std::nullopt;
  const plan::FixedCell& cell = place.fixed->cells.back();
  if (cell.code != kRealCode || cell.width != 8) return std::nullopt;
  std::uint64_t word = 0;
  if (!plan::read_fixed_last_u64(*place.fixed, value, word)) return std::nullopt;
  // The eight bytes are reinterpreted as a double, not converted from an integer.
  return Value::real(std::bit_cast<double>(word));
}

// Goes from cheapest to most general: raw integer, raw real, then a decoded Value. A quick path
// that cannot decide falls through without an error, so errors come from decoding or from the
// evaluator.
Result<bool, SqlError> test_comparison(const ComparisonPredicate& c, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> value) {
  if (c.integer_test) {
    if (const auto column = stored_integer(c.place, key, value)) {
      if (const auto verdict = decide_integer(*c.integer_test, *column)) return *verdict;
    }
  }
  if (!c.offset) {
    if (const std::optional<Value> real = stored_real(c.place, value)) return compare(*real, c.op, c.bound);
  }
  const Value v = ORV_TRY(read_column(c.place, key, value));
  // A NULL column fails every comparison, `<>` included, so it is caught before `compare`.
  if (!c.offset) return !v.is_null() && compare(v, c.op, c.bound);
  // The evaluator does the arithmetic here, so an overflow the integer path declined is reported
  // as an error and not as a verdict.
  const Value shifted = ORV_TRY(eval::eval_binary_op(v, c.offset->op, c.offset->value, nullptr));
  const Value verdict = c.offset->flipped ? ORV_TRY(eval::eval_binary_op(c.bound, c.op, shifted, nullptr))
                                          : ORV_TRY(eval::eval_binary_op(shifted, c.op, c.bound, nullptr));
  return truthy(verdict);
}

Result<bool, SqlError> test_between(const BetweenPredicate& b, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> value) {
  const Value v = ORV_TRY(read_column(b.place, key, value));
  // NULL must be caught before the negation, or NOT BETWEEN would keep the row.
  if (v.is_null()) return false;
  // Both ends are inclusive. With reversed ends such as BETWEEN 5 AND 3 nothing is inside, so the
  // negated form keeps every non-NULL value.
  const bool inside = order(v, b.low) >= 0 && order(v, b.high) <= 0;
  return inside != b.negated;
}

Result<bool, SqlError> test_term(const ScanTerm& term, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> value) {
  if (const auto* c = std::get_if<ComparisonPredicate>(&term)) return test_comparison(*c, key, value);
  return test_between(std::get<BetweenPredicate>(term), key, value);
}

}  // namespace

// Tries the single forms first, so a conjunction is built only for a real AND chain. None means
// the expression has no raw test here.
std::optional<ScanPredicate> compile_scan_predicate(const Expr& where, const TableSchema& table) {
  std::optional<ScanPredicate> out;
  if (auto c = key_range_bounds(where, table)) {
    out.emplace(std::in_place_type<ComparisonPredicate>, std::move(*c));
  } else if (auto b = key_range_prefix(where, table)) {
    out.emplace(std::in_place_type<BetweenPredicate>, std::move(*b));
  } else if (auto all = compile_conjunction(where, table)) {
    out.emplace(std::in_place_type<ConjunctionPredicate>, std::move(*all));
  }
  return out;
}

Result<bool, SqlError> test_scan_predicate(const ScanPredicate& predicate,
                                           std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> value) {
  if (const auto* c = std::get_if<ComparisonPredicate>(&predicate)) return test_comparison(*c, key, value);
  if (const auto* b = std::get_if<BetweenPredicate>(&predicate)) return test_between(*b, key, value);
  const auto& all = std::get<ConjunctionPredicate>(predicate);
  bool passes = true;
  for (const ScanTerm& term : all.terms) {
    if (!ORV_TRY(test_term(term, key, value))) {
      passes = false;
      // A chain without offsets stops at the first false term. With `a = 1 AND b % 0 = 2` the
      // second term still runs when a is 2, so its error is returned even though the row was
      // already out.
      if (!all.may_fail) break;
    }
  }
  return passes;
}

}  // namespace orvanta::sql::select
