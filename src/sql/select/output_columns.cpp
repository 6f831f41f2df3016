// Output column descriptions, ORDER BY resolution, constant expressions and
// the scan row limit.
#include "sql/select/output_columns.h"

#include <variant>

#include "common/identifier.h"
#include "sql/rows/column_map.h"
#include "sql/eval/collation.h"
#include "sql/frontend/expr_placement.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/jsonpath_probe.h"
#include "sql/frontend/query.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/window/row_window.h"
#include "sql/select/select_context.h"
#include "sql/select/window/window_calls.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select {

using frontend::BinaryOperator;
using frontend::OrderByItem;
using frontend::SelectItem;

namespace {

// A missing child counts as constant, so an absent optional part, such as the ESCAPE of a LIKE or
// the ELSE of a CASE, does not disqualify its parent.
bool boxed_constant(const frontend::Boxed<Expr>& e) { return !e || expr_is_constant(*e); }

// An empty list is constant, so for a call without arguments only the determinism test in
// expr_is_constant decides.
bool all_constant(const std::vector<Expr>& list) {
  for (const Expr& e : list) {
    if (!expr_is_constant(e)) return false;
  }
  return true;
}

// A TEXT literal holding a path that reads the session time zone.
bool is_session_tz_path_literal(const Expr& e) {
  const auto text = frontend::literal_text_of(e);
  return text && frontend::jsonpath_text_uses_session_tz(*text);
}

// Both operands must be constant first. After that only the JSON path operators can still refuse,
// because their answer may depend on the session time zone and not on the operands alone.
bool binary_is_constant(const Expr::BinaryOp& n) {
  if (!boxed_constant(n.left) || !boxed_constant(n.right)) return false;
  switch (n.op) {
    // The Tz operators are refused whatever their path says, even between two literals.
    case BinaryOperator::JsonPathExistsTz:
    case BinaryOperator::JsonPathMatchTz: return false;
    case BinaryOperator::JsonPathExists: return !(n.right && is_session_tz_path_literal(*n.right));
    case BinaryOperator::JsonPathMatch: {
      if (!n.left || !n.right || !is_session_tz_path_literal(*n.right)) return true;
      // A type that cannot be inferred counts as JSON on the left and as TEXT on the right, so
      // doubt ends in "not constant". With a TEXT path on the right, a left operand of unknown
      // type gives !(true && true), which is false, while one known to be INTEGER gives !(false &&
      // true), which is true.
      const auto lt = n.left->infer_type();
      const auto rt = n.right->infer_type();
      const bool left_json = !lt || lt->tag() == TypeTag::Json || lt->tag() == TypeTag::Jsonb;
      const bool right_text = !rt || rt->tag() == TypeTag::Text;
      return !(left_json && right_text);
    }
    default: return true;
  }
}

// Whether `expr` names the table's primary-key column number `part` and
// sorts as that column's key encoding does: binary collation, and a type
// whose key bytes follow the value order (no INTERVAL, ARRAY or VECTOR).
bool is_key_column(const Expr& expr, const TableSchema& table, std::size_t part) {
  // Only a bare column reference qualifies. A qualified name or an expression over the key column
  // is refused, and the statement then has to sort.
  const auto* c = expr.as<Expr::Column>();
  // `part` counts from 0 within the key. With a two-column key, a third ORDER BY item (part 2) is
  // refused here, before the lookup below could read past the positions.
  if (c == nullptr || table.primary_key_positions().size() <= part) return false;
  const std::size_t position = table.primary_key_positions()[part];
  if (position >= table.columns.size()) return false;
  const TableColumn& col = table.columns[position];
  if (col.name.size() != c->name.size() || !eq_ignore_ascii_case(col.name, c->name)) return false;
  const Collation coll = col.collation;
  // Under a folding collation, byte order and sort order disagree: 'B' stands before 'a' by bytes
  // but after it under NoCase.
  if (coll != Collation::Binary && coll != kNoCollation) return false;
  // Key order is the sort order only where the key form orders as the values
  // do: not for REAL, whose negative NaNs lead the key order while a sort puts
  // every NaN last.
  const TypeTag t = col.data_type.tag();
  return t != TypeTag::Interval && t != TypeTag::Array && t != TypeTag::Vector && t != TypeTag::Real;
}

}  // namespace

std::vector<TableColumn> describe_select_output(std::span<const SelectItem> items,
                                                std::span<const TableColumn> source) {
  const ColumnMap map(source);
  std::vector<TableColumn> out;
  // The position is the number of columns added so far, so it runs on across star and expression
  // items: `*, x` over three source columns gives 0, 1, 2 and then 3.
  auto add = [&out](TableColumn c) {
    c.position = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(c));
  };
  for (const SelectItem& item : items) {
    const SelectItem::Expression* e = item.expression();
    if (e == nullptr) {
      // The source position is not taken over, since an earlier item may have shifted the copy;
      // add() numbers it anew. The old.* and new.* items have no expression either and expand the
      // same way.
      for (const TableColumn& s : source) {
        TableColumn c;
        c.name = s.name;
        c.data_type = s.data_type;
        c.collation = s.collation;
        c.answer_from = s.answer_from;
        add(std::move(c));
      }
      continue;
    }
    TableColumn c;
    c.name = frontend::output_name(*e);
    c.answer_from = frontend::output_answer_from(*e);
    c.data_type = infer_output_type(e->expr, source);
    c.collation = eval::expr_collation(e->expr, map).value_or(Collation::Binary);
    add(std::move(c));
  }
  return out;
}

DataType infer_output_type(const Expr& expr, std::span<const TableColumn> source) {
  // The first source column with exactly this name wins. An unmatched name gives Null instead of
  // an error.
  auto named = [&source](std::string_view name) -> DataType {
    for (const TableColumn& c : source) {
      if (c.name == name) return c.data_type;
    }
    return TypeTag::Null;
  };
  if (const auto* l = expr.as<Expr::Literal>()) return l->value.data_type();
  if (const auto* b = expr.as<Expr::BoundColumn>()) return b->value.data_type();
  if (expr.is<Expr::CountStar>()) return TypeTag::Integer;
  if (const auto* c = expr.as<Expr::Column>()) return named(c->name);
  // Source columns are searched by their full stored name, so a qualified reference finds its type
  // only where the column is listed as `table.column`.
  if (const auto* q = expr.as<Expr::QualifiedColumn>()) return named(q->table + "." + q->column);
  if (const auto* f = expr.as<Expr::Function>()) {
    const std::string_view name = f->name;
    if (name.size() == 3 && eq_ignore_ascii_case(name, "AVG")) return TypeTag::Real;
    if (name.size() == 5 && eq_ignore_ascii_case(name, "COUNT")) return TypeTag::Integer;
  }
  // Operators, casts and functions other than AVG and COUNT end here, with their type left
  // undetermined.
  return TypeTag::Null;
}

std::size_t output_width(std::span<const SelectItem> items, std::size_t source_width) {
  std::size_t n = 0;
  // Must agree with describe_select_output, which expands each star to the whole source: `*, a`
  // over 3 source columns is 3 + 1 = 4. check_output_positions relies on this width without
  // building the descriptions.
  for (const SelectItem& item : items) n += item.expression() ? 1 : source_width;
  return n;
}

Result<std::optional<std::size_t>, SqlError> resolve_order_by_item(const OrderByItem& item,
                                                                   const ColumnMap& output_columns) {
  // The position takes precedence over the name and is already zero-based: with two output
  // columns, 0 and 1 pass and 2 is refused.
  if (item.output_ordinal) {
    if (*item.output_ordinal >= output_columns.size()) {
      return std::unexpected(order_by_position_error(*item.output_ordinal));
    }
    return std::optional<std::size_t>(*item.output_ordinal);
  }
  if (item.output_name) {
    // A name that does not resolve is returned as an error; it does not fall back to sorting by
    // the item's expression.
    const std::size_t p = ORV_TRY(output_columns.resolve(ascii_lowercase(*item.output_name).view()));
    return std::optional<std::size_t>(p);
  }
  return std::optional<std::size_t>();
}

std::optional<std::size_t> resolve_column_expr(const Expr& expr, const ColumnMap& columns) {
  // Starting from a failure lets expressions that are not column references end as none. The empty
  // name is never shown, because the return drops the error whatever it was.
  Result<std::size_t, SqlError> p = std::unexpected(SqlError(SqlError::ColumnNotFound{""}));
  if (const auto* c = expr.as<Expr::Column>()) {
    p = columns.resolve(ascii_lowercase(c->name).view());
  } else if (const auto* q = expr.as<Expr::QualifiedColumn>()) {
    p = columns.resolve_qualified(ascii_lowercase(q->table).view(), ascii_lowercase(q->column).view());
  }
  return p ? std::optional<std::size_t>(*p) : std::nullopt;
}

bool expr_is_constant(const Expr& expr) {
  // The test is structural and evaluates nothing. A deterministic call over literals passes, while
  // the same call over a column fails, because the column itself reaches the final branch.
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        // A BoundColumn carries its value in the node, so unlike a plain Column it needs no row.
        if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::BoundColumn> ||
                      std::is_same_v<T, Expr::Parameter> || std::is_same_v<T, Expr::TypedNullRecord>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::InSet>) {
          return boxed_constant(n.expr);
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          return binary_is_constant(n);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          // Constant arguments are not enough: a non-deterministic function may answer differently
          // on each call, so evaluating it once could change the result.
          return frontend::is_deterministic_call(n.name, n.args) && all_constant(n.args);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          return boxed_constant(n.expr) && all_constant(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          return boxed_constant(n.expr) && boxed_constant(n.low) && boxed_constant(n.high);
        } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
          return boxed_constant(n.left) && boxed_constant(n.right);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          return boxed_constant(n.expr) && boxed_constant(n.pattern) && boxed_constant(n.escape);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          // A CASE without operand or ELSE passes this line through the null rule of
          // boxed_constant. Each WHEN and THEN must be constant as well, including those of
          // branches that would not be taken.
          if (!boxed_constant(n.operand) || !boxed_constant(n.else_result)) return false;
          for (const auto& [when, then] : n.conditions) {
            if (!expr_is_constant(when) || !expr_is_constant(then)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          return all_constant(n.args);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          return all_constant(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          // Only the array form can qualify; with another right-hand side `array` is null and the
          // test stops before dereferencing it.
          const auto* array = std::get_if<Expr::Quantified::Array>(&n.right);
          return array != nullptr && frontend::is_comparison(n.op) && boxed_constant(n.left) &&
                 boxed_constant(array->expr);
        } else {
          // Plain columns, COUNT(*) and node kinds without a branch above land here. A new kind is
          // therefore treated as row-dependent until it gets a branch of its own.
          return false;
        }
      },
      expr.node);
}

bool key_order_serves_order_by(const frontend::SelectStmt& select, const TableSchema& table) {
  // An empty ORDER BY answers false, as there is no order to serve. Under grouping or DISTINCT the
  // output no longer matches the scanned rows one for one.
  if (select.order_by.empty() || !select.group_by.empty() || select.distinct || select.having) return false;
  for (std::size_t i = 0; i < select.order_by.size(); ++i) {
    // NULLS FIRST / LAST need no test: key columns hold no NULL.
    const OrderByItem& item = select.order_by[i];
    // Item i must name key part i. With the key (a, b), ORDER BY a and ORDER BY a, b pass, while
    // ORDER BY b fails because part 0 is a.
    if (item.descending || !is_key_column(item.expr, table, i)) return false;
  }
  // Catches aggregates and window functions in the select list, which the tests above do not look
  // at.
  return choose_pipeline_road(select) == PipelineRoad::Plain;
}

bool key_descending_serves_order_by(const frontend::SelectStmt& select, const TableSchema& table) {
  // A composite key is refused even when its first column is the one ordered by: a backward walk
  // would also reverse the later parts among ties, where the stable sort keeps them ascending.
  if (select.order_by.size() != 1 || table.primary_key.size() != 1) return false;
  if (!select.group_by.empty() || select.distinct || select.having) return false;
  const OrderByItem& item = select.order_by[0];
  if (!item.descending || !is_key_column(item.expr, table, 0)) return false;
  // Keys whose distinct encodings can compare equal (REAL -0.0 and 0.0) would
  // come in the reverse of the stable sort's tie order: those keep sorting.
  const TypeTag t = table.columns[table.primary_key_positions()[0]].data_type.tag();
  if (t != TypeTag::Integer && t != TypeTag::Text) return false;
  return choose_pipeline_road(select) == PipelineRoad::Plain;
}

std::optional<std::uint64_t> scan_row_limit(const frontend::SelectStmt& select,
                                            const TableSchema& table) {
  // One output row may stand for many scanned rows here, so a bounded scan could miss rows the
  // answer needs.
  if (!select.group_by.empty() || select.distinct || select.having) return std::nullopt;
  if (select.order_by.size() > 1) return std::nullopt;
  // Without ORDER BY the limit applies directly. With one item, the leading rows of the scan are
  // the answer only if that item ascends along the first key part.
  if (select.order_by.size() == 1) {
    const OrderByItem& item = select.order_by[0];
    if (item.descending || !is_key_column(item.expr, table, 0)) return std::nullopt;
  }
  for (const SelectItem& item : select.columns) {
    const SelectItem::Expression* e = item.expression();
    if (e == nullptr) continue;
    // Such a call must see its whole input: COUNT(*) with LIMIT 1 over 100 rows would answer 1 if
    // the scan stopped after one row.
    if (expr_contains_window_function(e->expr) || frontend::contains_aggregate(e->expr, false)) {
      return std::nullopt;
    }
  }
  return descending_row_limit(select);
}

std::optional<std::uint64_t> descending_row_limit(const frontend::SelectStmt& select) {
  // An OFFSET without a LIMIT still needs the table to its end, so there is no bound.
  if (!select.limit) return std::nullopt;
  const SelectContext context;
  const auto limit = eval_constant_integer(*select.limit, context);
  if (!limit) return std::nullopt;
  // A negative count becomes 0 before the cast, which would otherwise turn -1 into the largest
  // 64-bit value.
  std::uint64_t rows = *limit < 0 ? 0 : static_cast<std::uint64_t>(*limit);
  if (select.offset) {
    if (const auto offset = eval_constant_integer(*select.offset, context)) {
      // The skipped rows have to be delivered too, as they are counted off later: LIMIT 10 OFFSET
      // 5 asks for 15 rows.
      const std::uint64_t skip = *offset < 0 ? 0 : static_cast<std::uint64_t>(*offset);
      // The test subtracts instead of adding, so it cannot wrap; a wrapped sum would be a small
      // bound that cuts off needed rows.
      rows = skip > UINT64_MAX - rows ? UINT64_MAX : rows + skip;
    }
  }
  return rows;
}

}  // namespace orvanta::sql::select
