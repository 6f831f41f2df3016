/*
 * Sorts parsed statements into the classes that decide their transaction, gate checks and caching.
 * The tests read the statement's kind and sometimes its parts, and change nothing. The tests for
 * DDL and mutation first look through EXPLAIN ANALYZE, since it runs its inner statement; the
 * others judge the statement as given. Two tests rely on the order of StatementKind, with
 * AlterTable as the last DDL kind.
 */
#include "sql/session/statement_classes.h"

#include <algorithm>

#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/statement.h"

namespace orvanta::sql::session {
namespace {

using frontend::Statement;
using frontend::StatementKind;

// The statement EXPLAIN ANALYZE stands for; a plain EXPLAIN stands for itself.
const Statement& looked_through(const Statement& stmt) {
  const Statement* at = &stmt;
  // Nested forms unwrap one level per turn: EXPLAIN ANALYZE EXPLAIN ANALYZE INSERT ends at the
  // INSERT, while EXPLAIN ANALYZE EXPLAIN INSERT ends at the inner plain EXPLAIN. The result
  // points into the caller's statement and lives no longer than it.
  while (const auto* explain = at->as<Statement::Explain>()) {
    if (!explain->analyze) break;
    at = explain->inner.get();
  }
  return *at;
}

// A SELECT whose own body only reads still needs a write transaction when a WITH entry changes
// rows.
bool select_modifies(const frontend::SelectQuery& query) {
  for (const auto& cte : query.ctes) {
    if (catalog::is_data_modifying(cte.body.body)) return true;
  }
  return catalog::is_data_modifying(query.body);
}

class ParamCounter final : public frontend::ExprVisitor {
 public:
  std::uint64_t highest = 0;
  frontend::WalkStep visit(const Expr& expr) override {
    if (const auto* p = std::get_if<Expr::Parameter>(&expr.node)) {
      // Keeps the maximum, not a count: $1 with $3 gives 3, and $2 used twice gives 2.
      highest = std::max<std::uint64_t>(highest, p->index);
    }
    return frontend::WalkStep::Continue;
  }
};

}  // namespace

// The gate skips its health and cancel checks for these kinds, so a ROLLBACK can still end a
// transaction that has failed.
bool is_transaction_control(const Statement& stmt) {
  switch (stmt.kind()) {
    case StatementKind::Commit:
    case StatementKind::Rollback:
    case StatementKind::Savepoint:
    case StatementKind::ReleaseSavepoint:
    case StatementKind::RollbackTo: return true;
    default: return false;
  }
}

bool is_session_statement(const Statement& stmt) {
  return stmt.kind() == StatementKind::Begin || stmt.kind() == StatementKind::SetTimezone ||
         is_transaction_control(stmt);
}

bool is_ddl(const Statement& stmt) {
  // An enum comparison: a new kind placed at or before AlterTable becomes DDL here and mutating
  // below.
  return static_cast<int>(looked_through(stmt).kind()) <= static_cast<int>(StatementKind::AlterTable);
}

bool is_mutating(const Statement& stmt) {
  const Statement& s = looked_through(stmt);
  switch (s.kind()) {
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Truncate: return true;
    case StatementKind::Select: return select_modifies(*s.as<frontend::SelectQuery>());
    default: return static_cast<int>(s.kind()) <= static_cast<int>(StatementKind::AlterTable);
  }
}

bool allowed_during_recovery(const Statement& stmt) {
  switch (stmt.kind()) {
    case StatementKind::DropTable:
    case StatementKind::DropIndex:
    case StatementKind::Commit:
    case StatementKind::Rollback:
    case StatementKind::SetTimezone: return true;
    // The operation inside decides: DROP COLUMN passes, other ALTER TABLE operations are refused.
    case StatementKind::AlterTable:
      return std::holds_alternative<frontend::AlterTableOp::DropColumn>(
          stmt.as<frontend::AlterTableStmt>()->op.op);
    default: return false;
  }
}

bool is_concurrent(const Statement& stmt) {
  if (const auto* index = stmt.as<frontend::CreateIndexStmt>()) return index->concurrently;
  if (const auto* refresh = stmt.as<frontend::RefreshMatviewStmt>()) return refresh->concurrently;
  return false;
}

bool never_cached(const Statement& stmt) {
  // Kinds are listed singly, so a new DDL kind is not covered until it is added here.
  switch (stmt.kind()) {
    case StatementKind::CreateTable:
    case StatementKind::DropTable:
    case StatementKind::CreateIndex:
    case StatementKind::DropIndex:
    case StatementKind::CreateView:
    case StatementKind::DropView:
    case StatementKind::AlterTable: return true;
    default: return false;
  }
}

std::uint64_t param_count(const Statement& stmt) {
  ParamCounter counter;
  frontend::walk(stmt, counter);
  return counter.highest;
}

const char* legacy_recovery_text() {
  // legacy_refusal_error fills the single {} through fmt::runtime, which has no compile-time
  // check; a second placeholder would throw when the refusal is built.
  return "legacy catalog recovery required: {}; only DROP INDEX, DROP TABLE, or ALTER TABLE DROP "
         "COLUMN is allowed until every volatile persisted expression is removed";
}

}  // namespace orvanta::sql::session
