#include "sql/select/subquery/cte_stop_rule.h"

#include <string_view>

#include "common/identifier.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/select_context.h"
#include "sql/select/statement_walk.h"
#include "sql/select/window/row_window.h"

namespace orvanta::sql::select {

namespace {

using frontend::JoinClause;
using frontend::JoinType;
using frontend::SelectStmt;

bool names(const std::optional<std::string>& from, std::string_view item) {
  return from && eq_ignore_ascii_case(*from, item);
}

// Joins that give each row of the item its joined rows whatever the other
// rows of the item are: inner, cross and left joins of stored tables other
// than the item.
bool streaming_joins(const SelectStmt& s, std::string_view item) {
  for (const JoinClause& j : s.joins) {
    if (j.subquery || j.table.args || eq_ignore_ascii_case(j.table.name, item)) return false;
    if (j.join_type != JoinType::Inner && j.join_type != JoinType::Cross && j.join_type != JoinType::Left) {
      return false;
    }
  }
  return true;
}

// A SELECT of the item that streams its rows, whatever its LIMIT.
bool streams_item(const SelectStmt& s, std::string_view item) {
  if (!names(s.from, item) || s.from_subquery || s.from_args || s.from_json_table) return false;
  if (!s.group_by.empty() || s.having || s.distinct || !s.order_by.empty() || select_has_subquery(s)) return false;
  return choose_pipeline_road(s) == PipelineRoad::Plain && streaming_joins(s, item);
}

// The SELECT of `body` that reads the item: the body itself, or its only
// FROM item when that is a derived table.
const SelectStmt* reader_of(const SelectStmt& body, std::string_view item) {
  if (streams_item(body, item)) return &body;
  if (!body.from_subquery || body.from_subquery->lateral || !body.joins.empty() || select_has_subquery(body)) {
    return nullptr;
  }
  const frontend::SelectQuery& derived = *body.from_subquery->query;
  const SelectStmt* inner = derived.body.as_select();
  if (!derived.ctes.empty() || inner == nullptr || !streams_item(*inner, item)) return nullptr;
  return inner;
}

}  // namespace

std::optional<CteStopRule> cte_stop_rule(const SelectEnv& env, const frontend::SelectQuery& query, std::size_t item) {
  if (item + 1 != query.ctes.size()) return std::nullopt;
  const SelectStmt* body = query.body.as_select();
  if (body == nullptr) return std::nullopt;
  const SelectStmt* reader = reader_of(*body, query.ctes[item].name);
  if (reader == nullptr || !reader->limit) return std::nullopt;
  SelectContext context;
  context.cancel = env.cancel;
  const auto window = eval_row_window(*reader, context);
  if (!window) return std::nullopt;  // the reader reports the error
  const std::optional<std::size_t> wanted = window->ordered_rows();
  if (!wanted) return std::nullopt;
  CteStopRule rule{*wanted, std::nullopt};
  if (reader->where_clause || !reader->joins.empty()) {
    SelectStmt counter = *reader;
    counter.offset.reset();
    counter.limit = Expr(Expr::Literal{Value::integer(static_cast<std::int64_t>(*wanted))});
    rule.counter.emplace(std::move(counter));
  }
  return rule;
}

}  // namespace orvanta::sql::select
