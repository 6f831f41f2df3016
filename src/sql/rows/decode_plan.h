// DecodePlan: the per-statement plan for turning a table's stored entries (key
// bytes and row value, see key_encoding.h and row_encoding.h) into rows.
//
// Layer: sql (encoding). A plan is made once per statement and table from the
// logical positions the statement needs, and applied to every entry: key
// columns come from the key (one-column keys without decoding the rest), only
// the wanted physical slots are decoded from the row value, DEFAULT expressions
// fill the slots that a row written before its column existed lacks, and
// VIRTUAL generated columns are computed last, from the row as decoded so far.
// Expressions are reached only through ExprServices (expr_services.h).
//
// A plan shares the schema's layout: every position and slot in it lies inside
// the schema and the rows built for it, so a mismatch is an internal error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/value/expr_services.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// A primary-key column: its index in the key and its logical position.
struct KeyPart {
  std::size_t key_index = 0;
  std::size_t position = 0;
  friend bool operator==(const KeyPart&, const KeyPart&) = default;
};

// A non-key column filled from its DEFAULT when a row lacks its slot.
struct DefaultFill {
  std::uint16_t slot = 0;     // physical slot
  std::size_t position = 0;   // logical position
  ExprPtr expr;               // the column's default_expr
  std::string column_name;
  DataType data_type;
  bool nullable = true;
};

// How a VIRTUAL column's value is computed. The two arithmetic shapes need
// INTEGER values in the named columns; anything else falls back to the
// evaluator.
struct FastShape {
  struct General {};
  struct ScaledColumn {
    std::size_t column = 0;  // logical position
    std::int64_t factor = 1;
    std::int64_t offset = 0;
  };
  struct ColumnSum {
    std::size_t first = 0;   // logical positions
    std::size_t second = 0;
  };
  std::variant<General, ScaledColumn, ColumnSum> form;
};

struct VirtualColumnPlan {
  ExprPtr expr;               // the column's generated_expr
  std::size_t position = 0;   // logical position
  DataType data_type;
  bool nullable = true;
  FastShape shape;
};

struct DecodePlan {
  std::vector<KeyPart> requested_key_parts;
  std::vector<std::uint16_t> wanted_slots;      // ascending
  std::vector<std::size_t> wanted_targets;      // aligned with wanted_slots
  std::vector<KeyPart> other_key_parts;
  std::vector<std::uint16_t> other_slots;
  std::vector<std::size_t> other_targets;
  std::vector<DefaultFill> requested_defaults;
  std::vector<DefaultFill> other_defaults;
  std::vector<VirtualColumnPlan> virtual_columns;  // ascending by position
  std::shared_ptr<const ColumnMap> name_map;       // over every column of the table
  std::vector<std::size_t> requested_positions;    // after closure, ascending, unique
  std::size_t column_count = 0;                    // width of the output row
  std::size_t key_column_count = 0;
  bool strict = false;

  // The plan without the entries for `positions` (ascending), for columns that
  // another source (an index entry, a join key) already supplies.
  DecodePlan without_columns(std::span<const std::size_t> positions) const;
};

// The plan for the requested logical positions. For a table with a VIRTUAL
// column the columns that requested VIRTUAL columns reference are added, and
// the positions are sorted and deduplicated here; other callers pass them
// ascending and unique.
DecodePlan plan_column_decode(const TableSchema& schema, std::span<const std::size_t> positions,
                              const ExprServices& exprs);

// Fills the planned positions of `row` (exactly column_count values) from one
// stored entry; other positions keep their values. On error the row keeps what
// was stored before it.
Result<void, SqlError> decode_row_with_virtuals(const DecodePlan& plan,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> value,
                                                std::span<Value> row,
                                                const ColumnEvalContext& ctx);

// A DEFAULT or STORED generated expression for a row being written or filled:
// evaluated with no row in scope, coerced to `type` (strict or plain), then the
// cancel flag and NOT NULL are checked.
Result<Value, SqlError> eval_generated_column(const ExprPtr& expr, DataType type, bool nullable,
                                              std::string_view column_name, bool strict,
                                              const ColumnEvalContext& ctx);

// A VIRTUAL column's expression over the partly decoded row: the fast shape
// when its columns hold INTEGERs, else the evaluator over (row, name map).
Result<Value, SqlError> eval_column_expr(const FastShape& shape, const ExprPtr& expr,
                                         std::span<const Value> row, const ColumnMap& names,
                                         const ColumnEvalContext& ctx);

// The logical positions an expression references, in walk order (duplicates
// kept): each name resolved as ColumnMap resolves it over `columns`; a name
// that does not resolve (unknown or ambiguous) adds nothing.
std::vector<std::size_t> collect_column_refs(const Expr& expr,
                                             std::span<const TableColumn> columns,
                                             const ExprServices& exprs);
// The same, ascending and unique.
std::vector<std::size_t> collect_sorted_positions(const Expr& expr,
                                                  std::span<const TableColumn> columns,
                                                  const ExprServices& exprs);

// The fast shape of a generated expression, its names resolved against the
// columns ASCII case-insensitively (a qualified name by its column part).
FastShape classify_fast_shape(const Expr& expr, std::span<const TableColumn> columns,
                              const ExprServices& exprs);

}  // namespace orvanta::sql
