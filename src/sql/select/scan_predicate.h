// ScanPredicate: a WHERE clause that is one comparison between a column (or
// the column plus, minus or modulo a literal) and a constant, or one BETWEEN
// with two constant bounds, or an AND of such terms, tested on a stored entry
// by reading each tested column from the key or from one slot of the row
// value; nothing else of the row is decoded.
//
// Layer: sql/select. The builders only analyse the expression and the schema
// and never fail: a clause they cannot represent declines (none), and the
// caller filters with the evaluator instead. The test answers exactly what
// the evaluator answers for the same clause on the decoded row: a NULL column
// value fails every test, NOT BETWEEN included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/frontend/expr.h"
#include "sql/plan/stored_cells.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct TableSchema;
struct TableColumn;
}

namespace orvanta::sql::select {

enum class PredicateColumn : std::uint8_t { Key, Stored };

// Where the tested column lives. `missing` is the value a row stored before a
// stored column existed reads for it (its constant DEFAULT), none for NULL.
struct PredicatePlace {
  PredicateColumn kind = PredicateColumn::Key;
  std::size_t key_position = 0;    // Key: index within the primary key
  std::uint16_t slot = 0;          // Stored: physical slot in the row value
  std::size_t key_column_count = 0;
  std::optional<Value> missing;
  // Stored: the slot's cell at a fixed offset, for rows of the current
  // layout; none when the layout gives it none.
  std::optional<plan::FixedCells> fixed;
};

// Where `col` lives in a stored entry of `table`; none when it is not stored
// (VIRTUAL) or its DEFAULT, which rows stored before the column existed read,
// is not a constant that evaluates.
std::optional<PredicatePlace> place_column(const TableColumn& col, const TableSchema& table);

// The column's value in one entry, read from the key or from its one slot.
Result<Value, SqlError> read_column(const PredicatePlace& place, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> value);

// The column's INTEGER as stored: the key's first item, or the row value's
// 8-byte INTEGER cell at its fixed offset; none when the entry does not hold
// it so (read_column then gives its value).
std::optional<std::int64_t> stored_integer(const PredicatePlace& place, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> value);

// `column + value`, `column - value` or `column % value`, computed by the
// evaluator's own operator; `flipped` when the constant side was written on
// the left of the comparison.
struct ColumnOffset {
  Value value;
  frontend::BinaryOperator op = frontend::BinaryOperator::Add;
  bool flipped = false;
};

// The comparison of an INTEGER column (the key's first column, or a cell at
// a fixed offset) against an INTEGER bound, with an optional INTEGER offset,
// decided on the stored integer: the answer the evaluator gives for the same
// integers. A row whose integer is not stored so (a NULL, an older layout,
// another storage code) or whose offset overflows is decided the general way.
struct IntegerCellTest {
  std::int64_t bound = 0;
  std::int64_t operand = 0;  // the offset's literal
  frontend::BinaryOperator op = frontend::BinaryOperator::Eq;
  std::optional<frontend::BinaryOperator> offset_op;  // Add, Sub or Mod (operand not 0)
  bool flipped = false;  // bound op (column offset)
};

// column op bound (op one of = <> < > <= >=), or with an offset:
// (column ± value) op bound, or bound op (column ± value) when flipped (and
// likewise with %).
struct ComparisonPredicate {
  PredicatePlace place;
  Value bound;
  frontend::BinaryOperator op = frontend::BinaryOperator::Eq;
  std::optional<ColumnOffset> offset;
  // Set when the constants are INTEGER and the column is the key's first
  // column or has a fixed offset.
  std::optional<IntegerCellTest> integer_test;
};

// column [NOT] BETWEEN low AND high.
struct BetweenPredicate {
  PredicatePlace place;
  Value low;
  Value high;
  bool negated = false;
};

using ScanTerm = std::variant<ComparisonPredicate, BetweenPredicate>;

// term AND term AND ...: an entry passes when every term does (a NULL fails
// its term, as AND's NULL fails the WHERE). The evaluator computes both sides
// of every AND, left first, and reports the first error: when a term can fail
// (an offset's arithmetic), every term is tested in order; otherwise the
// first failing term decides.
struct ConjunctionPredicate {
  std::vector<ScanTerm> terms;
  bool may_fail = false;
};

using ScanPredicate = std::variant<ComparisonPredicate, BetweenPredicate, ConjunctionPredicate>;

// The comparison form; parameters `$n` read the calling thread's statement
// parameters (copied: later changes do not reach the predicate).
std::optional<ComparisonPredicate> key_range_bounds(const Expr& where, const TableSchema& table);
// The BETWEEN form (literal bounds only).
std::optional<BetweenPredicate> key_range_prefix(const Expr& where, const TableSchema& table);
// key_range_bounds, else key_range_prefix, else an AND of at least two
// terms of those forms.
std::optional<ScanPredicate> compile_scan_predicate(const Expr& where, const TableSchema& table);

// Whether the entry passes; decoding and operator errors pass through.
Result<bool, SqlError> test_scan_predicate(const ScanPredicate& predicate,
                                           std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> value);

}  // namespace orvanta::sql::select
