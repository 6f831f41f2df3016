// execute_compound.
#include "sql/select/set_operation.h"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>

#include "common/identifier.h"
#include "sql/catalog/scope_columns.h"
#include "sql/rows/column_map.h"
#include "sql/frontend/query.h"
#include "sql/select/distinct.h"
#include "sql/select/row_set.h"
#include "sql/select/order_by_sort.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/window/row_window.h"
#include "sql/select/select_context.h"
#include "sql/select/static_type.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select {
namespace {

using frontend::CompoundOperator;
using Rows = std::vector<Row>;

// Keeps the rows for which `keep` holds, in order, polling before every
// 256th row.
template <class Keep>
Result<Rows, SqlError> filter_rows(Rows& input, const CancelFlag* cancel, Keep keep) {
  Rows out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    ORV_CHECK(poll_cancel(cancel, i));
    if (keep(input[i])) out.push_back(std::move(input[i]));
  }
  return out;
}

Result<void, SqlError> fill_set(RowSet& set, const Rows& rows, const CancelFlag* cancel) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ORV_CHECK(poll_cancel(cancel, i));
    set.insert(rows[i]);
  }
  return {};
}

Result<Rows, SqlError> combine(CompoundOperator op, bool all, Rows left, Rows right,
                               const std::vector<Collation>& collations, const CancelFlag* cancel) {
  if (op == CompoundOperator::Union && all) {
    left.reserve(left.size() + right.size());
    if (cancel == nullptr) {
      std::move(right.begin(), right.end(), std::back_inserter(left));
      return left;
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
      ORV_CHECK(poll_cancel(cancel, i));
      left.push_back(std::move(right[i]));
    }
    return left;
  }
  if (op == CompoundOperator::Union) {
    RowSet seen(collations, left.size() + right.size());
    Rows out = ORV_TRY(filter_rows(left, cancel, [&](const Row& r) { return seen.insert(r); }));
    Rows more = ORV_TRY(filter_rows(right, cancel, [&](const Row& r) { return seen.insert(r); }));
    std::move(more.begin(), more.end(), std::back_inserter(out));
    return out;
  }
  if (all) {
    RowCounts counts(collations, right.size());
    for (std::size_t i = 0; i < right.size(); ++i) {
      ORV_CHECK(poll_cancel(cancel, i));
      counts.add(right[i]);
    }
    const bool intersect = op == CompoundOperator::Intersect;
    return filter_rows(left, cancel, [&](const Row& r) { return counts.take(r) == intersect; });
  }
  RowSet matching(collations, right.size());
  ORV_CHECK(fill_set(matching, right, cancel));
  RowSet kept(collations, left.size());
  if (op == CompoundOperator::Intersect) {
    return filter_rows(left, cancel, [&](const Row& r) { return matching.contains(r) && kept.insert(r); });
  }
  return filter_rows(left, cancel, [&](const Row& r) { return !matching.contains(r) && kept.insert(r); });
}

// One answer form per output column of a select list over the FROM columns
// `from`: an item's own, a star's columns' as they answer in FROM.
std::vector<std::uint32_t> select_list_answers(std::span<const frontend::SelectItem> items,
                                               std::span<const TableColumn> from) {
  std::vector<std::uint32_t> out;
  for (const frontend::SelectItem& item : items) {
    if (const auto* e = item.expression()) {
      out.push_back(frontend::output_answer_from(*e));
      continue;
    }
    for (const TableColumn& c : from) out.push_back(c.answer_from);
  }
  return out;
}

// Whether column `i` of `body` is a string literal or a parameter, whose type
// PostgreSQL takes from the other operand ("unknown"); here its value stays
// as written.
bool untyped_output(const frontend::QueryBody& body, std::size_t i) {
  const frontend::SelectStmt* select = body.as_select();
  if (select == nullptr || i >= select->columns.size()) return false;
  const auto* item = select->columns[i].expression();
  if (item == nullptr) return false;
  if (item->expr.as<Expr::Parameter>() != nullptr) return true;
  const auto* literal = item->expr.as<Expr::Literal>();
  return literal != nullptr && literal->value.data_type().tag() == TypeTag::Text;
}

// Per column, a bit for each type its non-NULL values have (one bit per
// TypeTag, of which there are 16).
Result<std::vector<std::uint32_t>, SqlError> column_types(const Rows& rows, std::size_t width,
                                                          const CancelFlag* cancel) {
  std::vector<std::uint32_t> out(width, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ORV_CHECK(poll_cancel(cancel, r));
    const Row& row = rows[r];
    for (std::size_t i = 0; i < width && i < row.size(); ++i) {
      if (!row[i].is_null()) out[i] |= std::uint32_t{1} << static_cast<unsigned>(row[i].data_type().tag());
    }
  }
  return out;
}

// Refuses a column whose two operands give values of types that do not
// resolve to one ("UNION types text and integer cannot be matched"): the
// values' judgement, for the columns whose types the statement's binding
// could not tell before it ran (static_type.h).
Result<void, SqlError> check_operand_types(const frontend::CompoundSelect& compound, const Rows& left,
                                           const Rows& right, std::size_t width, const CancelFlag* cancel) {
  const std::vector<std::uint32_t> left_types = ORV_TRY(column_types(left, width, cancel));
  const std::vector<std::uint32_t> right_types = ORV_TRY(column_types(right, width, cancel));
  for (std::size_t i = 0; i < width; ++i) {
    if (untyped_output(*compound.left, i) || untyped_output(*compound.right, i)) continue;
    for (int l = 0; l < kTypeTagCount; ++l) {
      if ((left_types[i] >> l & 1) == 0) continue;
      for (int r = 0; r < kTypeTagCount; ++r) {
        if ((right_types[i] >> r & 1) == 0 || types_match(TypeTag(l), TypeTag(r))) continue;
        return std::unexpected(unmatched_types(set_operation_keyword(compound.op), TypeTag(l), TypeTag(r)));
      }
    }
  }
  return {};
}

// A LIMIT or OFFSET count; negative values count as 0.
std::uint64_t count_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

OutputForms query_output_forms(const frontend::QueryBody& body, std::size_t width,
                               const FromColumnsFn& from_columns) {
  const frontend::QueryBody* at = &body;
  // A compound's columns are its left operand's; bounded by the tree's
  // height, which the parser caps.
  while (const frontend::CompoundSelect* c = at->as_compound()) at = c->left.get();
  OutputForms out;
  if (const frontend::SelectStmt* select = at->as_select()) {
    std::optional<std::vector<TableColumn>> columns;
    if (select->from || select->from_subquery || select->from_json_table) {
      if (from_columns) columns = from_columns(*select);
    } else {
      columns.emplace();
    }
    if (columns) {
      out.collations = select_list_collations(select->columns, ColumnMap(*columns));
      out.answers = select_list_answers(select->columns, *columns);
    } else if (auto written = catalog::written_answer_forms(*at)) {
      // Without the FROM columns only a list without a star is known.
      out.answers = std::move(*written);
    }
  }
  if (out.collations.size() != width) out.collations.assign(width, Collation::Binary);
  if (out.answers.size() != width) out.answers.assign(width, kAnswerPastLastDot);
  return out;
}

std::vector<Collation> query_output_collations(const frontend::QueryBody& body, std::size_t width,
                                               const FromColumnsFn& from_columns) {
  return query_output_forms(body, width, from_columns).collations;
}

Result<QueryResult, SqlError> execute_compound(const frontend::CompoundSelect& compound, QueryResult left,
                                               QueryResult right, const CancelFlag* cancel,
                                               const OutputForms& left_forms) {
  ORV_CHECK(check_cancel(cancel));
  SelectContext context;
  context.cancel = cancel;
  const std::size_t width = left.columns.size();
  if (width != right.columns.size()) {
    return std::unexpected(SqlError(SqlError::CompoundColumnCountMismatch{width, right.columns.size()}));
  }
  std::vector<Collation> collations(width, Collation::Binary);
  const std::vector<Collation>& left_collations = left_forms.collations;
  if (left_collations.size() == width) collations.assign(left_collations.begin(), left_collations.end());
  const bool answers_known = left_forms.answers.size() == width;

  ORV_CHECK(check_operand_types(compound, left.rows, right.rows, width, cancel));
  QueryResult out;
  out.columns = std::move(left.columns);
  out.rows = ORV_TRY(combine(compound.op, compound.all, std::move(left.rows), std::move(right.rows),
                             collations, cancel));
  if (!compound.order_by.empty()) {
    std::vector<TableColumn> outputs(width);
    for (std::size_t i = 0; i < width; ++i) {
      outputs[i].name = out.columns[i];
      outputs[i].position = static_cast<std::uint16_t>(i);
      outputs[i].collation = collations[i];
      // "d.t.v" of d."t.v" answers to "t.v", as the select list gave it.
      if (answers_known) outputs[i].answer_from = left_forms.answers[i];
    }
    ORV_CHECK(select_top_rows(out.rows, compound.order_by, outputs, context));
  }
  RowWindow window;
  if (compound.offset) window.offset = count_of(ORV_TRY(eval_constant_integer(*compound.offset, context)));
  if (compound.limit) window.limit = count_of(ORV_TRY(eval_constant_integer(*compound.limit, context)));
  window.apply(out.rows);
  ORV_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace orvanta::sql::select
