/*
 * Plans and runs compounds whose two arms are plain scans of one table each. CompoundForm::plan
 * accepts or refuses the shape and keeps only the output collations; run reads both arms through
 * read_arm, keeps their rows with the snapshot's generation, and hands them to the set operation.
 * Planning and reading both go through arm_table, which rests on whole_table_source, so an arm is
 * judged by the same tests at both times. The kept arms are shared between runs under a mutex.
 */
#include "sql/session/compiled_compound.h"

#include "common/cancel_token.h"
#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/plan/cacheability.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/single_table_select.h"
#include "sql/select/from_source.h"
#include "sql/select/set_operation.h"
#include "sql/session/statement_road.h"
#include "txn/read_txn.h"

namespace orvanta::sql::session {
namespace {

// The base table an arm reads whole: a SELECT of `*` and plain column names,
// all of them the table's, with no other clause.
const TableSchema* arm_table(const catalog::Catalog& catalog, const frontend::QueryBody& body) {
  const frontend::SelectStmt* s = body.as_select();
  if (s == nullptr || s->columns.empty()) return nullptr;
  for (const frontend::SelectItem& item : s->columns) {
    if (std::holds_alternative<frontend::SelectItem::AllColumns>(item.item)) continue;
    const auto* expression = std::get_if<frontend::SelectItem::Expression>(&item.item);
    if (expression == nullptr ||
        !(expression->expr.is<Expr::Column>() || expression->expr.is<Expr::QualifiedColumn>())) {
      return nullptr;
    }
  }
  return whole_table_source(catalog, *s);
}

Result<std::optional<plan::QueryResult>, SqlError> read_arm(const catalog::Catalog& catalog,
                                                            plan::EntrySource& source,
                                                            const frontend::QueryBody& body,
                                                            const CancelFlag* cancel) {
  const TableSchema* table = arm_table(catalog, body);
  // An empty optional means the arm is not served, which is no error. A non-null table also proves
  // that as_select() below is not null.
  if (table == nullptr) return std::optional<plan::QueryResult>();
  return plan::plain_projection_scan(*body.as_select(), *table, source, cancel);
}

}  // namespace

bool select_names_resolve(const frontend::SelectStmt& select, const TableSchema& table) {
  frontend::ReferencesOnly names;
  // An alias replaces the table name as qualifier: in `FROM t AS a`, `a.x` resolves and `t.x` does
  // not.
  names.table = select.from_alias ? *select.from_alias : select.from.value_or(table.name);
  names.names.emplace();
  for (const TableColumn& column : table.columns) names.names->push_back(column.name);
  if (select.where_clause) frontend::references_only(*select.where_clause, names);
  for (const frontend::SelectItem& item : select.columns) {
    if (const auto* expression = std::get_if<frontend::SelectItem::Expression>(&item.item)) {
      frontend::references_only(expression->expr, names);
    }
  }
  return names.result;
}

const TableSchema* whole_table_source(const catalog::Catalog& catalog, const frontend::SelectStmt& s) {
  if (!s.from || s.where_clause || !s.joins.empty() || !s.group_by.empty() || s.having || s.distinct ||
      !s.order_by.empty() || s.limit || s.offset || s.from_args || s.from_subquery || s.from_json_table) {
    return nullptr;
  }
  const std::string lowered = ascii_lowercase(*s.from).to_string();
  if (catalog.lookup_view(lowered) != nullptr || catalog.lookup_matview(lowered) != nullptr) return nullptr;
  const TableSchema* table = catalog.lookup_table(lowered);
  if (table == nullptr || !plan::columns_allow_direct_read(catalog, table->columns)) return nullptr;
  return select_names_resolve(s, *table) ? table : nullptr;
}

std::optional<std::shared_ptr<CompoundForm>> CompoundForm::plan(const catalog::Catalog& catalog,
                                                               const frontend::SelectQuery& query) {
  const frontend::CompoundSelect* compound = query.body.as_compound();
  // A CTE could give an arm's table name another meaning, and arm_table looks names up in the
  // catalog only.
  if (!query.ctes.empty() || compound == nullptr || !compound->order_by.empty() || compound->limit ||
      compound->offset) {
    return std::nullopt;
  }
  const TableSchema* left = arm_table(catalog, *compound->left);
  if (left == nullptr || arm_table(catalog, *compound->right) == nullptr) return std::nullopt;
  // The number of output columns, with `*` counted as the columns it stands for; the collations
  // are worked out for this width.
  const std::size_t width = plan::select_output_names(compound->left->as_select()->columns, *left).size();
  auto form = std::make_shared<CompoundForm>();
  form->collations_ = select::query_output_collations_scoped(catalog, select::CteMap{}, query, width);
  return form;
}

Result<std::optional<QueryResult>, SqlError> CompoundForm::run(ReadTxn& txn, const catalog::Catalog& catalog,
                                                               const frontend::SelectQuery& query) const {
  // Tested up front, since a run served from kept arms makes no table scan that could notice the
  // cancel.
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  const CancelFlag* const cancel = token_flag(txn.cancel_token);
  const frontend::CompoundSelect& compound = *query.body.as_compound();
  std::shared_ptr<const Arms> arms;
  {
    // The lock covers only the copy of the pointer. A run holding its copy keeps those arms alive
    // even when another run replaces arms_, and two runs that both miss each read the tables, the
    // later store winning.
    const std::lock_guard lock(mutex_);
    if (arms_ && arms_->generation == txn.generation()) arms = arms_;
  }
  if (!arms) {
    plan::ReadSource source(txn);
    // The arm is tested again against the catalog of this run, because the table may have changed
    // since the form was planned.
    auto left = ORV_TRY(read_arm(catalog, source, *compound.left, cancel));
    if (!left) return std::optional<QueryResult>();
    auto right = ORV_TRY(read_arm(catalog, source, *compound.right, cancel));
    if (!right) return std::optional<QueryResult>();
    arms = std::make_shared<const Arms>(Arms{txn.generation(), std::move(*left), std::move(*right)});
    const std::lock_guard lock(mutex_);
    arms_ = arms;
  }
  // The kept arms are const and stay as they were read, so the next run at this generation can
  // combine them again.
  plan::QueryResult combined =
      ORV_TRY(select::execute_compound(compound, arms->left, arms->right, cancel, select::OutputForms{collations_, {}}));
  return std::optional<QueryResult>(QueryResult{std::move(combined.columns), std::move(combined.rows)});
}

}  // namespace orvanta::sql::session
