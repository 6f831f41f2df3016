/*
 * Turns a view's SQL text into an in-memory relation: the text is parsed, its literals are
 * settled, a row cap may be added, and the query is executed and its columns renamed. A per-thread
 * depth count, raised for the length of each run, ends chains of views that lead back to
 * themselves. The rows and names come from the execution, the collations and answers from a
 * separate look at the same parsed query.
 */
#include "sql/select/view_relation.h"

#include <algorithm>
#include <cstdint>

#include "sql/catalog/catalog.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/select/from_source.h"
#include "sql/select/query_execution.h"
#include "sql/select/statement_names.h"

namespace orvanta::sql::select {
namespace {

constexpr std::uint32_t kViewNestingLimit = 32;

// View materialisations in progress on this thread.
thread_local std::uint32_t view_depth = 0;

// The destructor lowers the count on the early error returns too; a copy would lower it twice.
class ViewDepthGuard {
 public:
  ViewDepthGuard() noexcept { ++view_depth; }
  ~ViewDepthGuard() { --view_depth; }
  ViewDepthGuard(const ViewDepthGuard&) = delete;
  ViewDepthGuard& operator=(const ViewDepthGuard&) = delete;
};

}  // namespace

Result<SharedRelation, SqlError> run_view_query(const SelectEnv& env, const catalog::ViewDef& view,
                                                std::optional<std::uint64_t> wanted) {
  if (view_depth >= kViewNestingLimit) return std::unexpected(SqlError::CircularViewReference{view.name});
  const ViewDepthGuard guard;
  frontend::Statement parsed = ORV_TRY(frontend::parse_statement(view.sql, true));
  auto* query = parsed.as<frontend::SelectQuery>();
  if (query == nullptr) return std::unexpected(invalid_value("view body is not a SELECT"));
  // Only a query with a string literal has one to settle.
  if (view.sql.find('\'') != std::string::npos) settle_query_literals(env.catalog, *query);
  if (frontend::SelectStmt* body = query->body.as_select();
      wanted && query->recursive && body != nullptr && !body->limit && !body->offset) {
    // The literal is a signed integer, so a larger count is clamped first: cast directly it could
    // turn negative, and a negative LIMIT counts as 0.
    const std::uint64_t capped = std::min<std::uint64_t>(*wanted, INT64_MAX);
    body->limit = Expr(Expr::Literal{Value::integer(static_cast<std::int64_t>(capped))});
  }
  QueryResult result = ORV_TRY(execute_query(env, *query, {}));
  for (std::size_t i = 0; i < view.column_aliases.size() && i < result.columns.size(); ++i) {
    result.columns[i] = view.column_aliases[i];
  }
  auto relation = std::make_shared<NamedRelation>();
  // Uses the result's column count, so it must run before result.columns is moved out below.
  OutputForms forms = query_output_forms_scoped(env.catalog, {}, *query, result.columns.size());
  relation->collations = std::move(forms.collations);
  relation->answers = std::move(forms.answers);
  // A column list names the leading columns whole.
  for (std::size_t i = 0; i < view.column_aliases.size() && i < relation->answers.size(); ++i) relation->answers[i] = 0;
  relation->columns = std::move(result.columns);
  relation->rows = std::move(result.rows);
  return SharedRelation(std::move(relation));
}

}  // namespace orvanta::sql::select
