// Out-of-line parts of the engine's trees: the boxes' delete and clone, the
// operator and kind name tables, and the InSet member hash.
#include <array>

#include "sql/frontend/expr.h"
#include "sql/frontend/expr_placement.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/value/value_equals.h"
#include "sql/value/value_extensions.h"
#include "sql/value/value_hash.h"

namespace orvanta::sql {
ORV_BOXED_DEFINE(Expr)

Expr::Expr(const Expr& other) = default;
Expr::Expr(Expr&& other) noexcept = default;
Expr& Expr::operator=(const Expr& other) = default;
Expr& Expr::operator=(Expr&& other) noexcept = default;
Expr::~Expr() = default;
}  // namespace orvanta::sql

namespace orvanta::sql::frontend {
namespace {

// Every program that destroys an Expr links this file (boxed_delete above), so
// the value layer's schema writer gets the real runtime-bound check wherever
// an expression tree can exist.
const bool g_runtime_bound_check_installed = [] {
  ext::install_runtime_bound_check(&has_runtime_bound_columns);
  return true;
}();

}  // namespace
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::frontend {

ORV_BOXED_DEFINE(SelectStmt)
ORV_BOXED_DEFINE(SelectQuery)
ORV_BOXED_DEFINE(QueryBody)
ORV_BOXED_DEFINE(InsertStmt)
ORV_BOXED_DEFINE(UpdateStmt)
ORV_BOXED_DEFINE(DeleteStmt)
ORV_BOXED_DEFINE(Statement)
ORV_BOXED_DEFINE(CreateMatviewStmt)
ORV_BOXED_DEFINE(CreateTriggerStmt)
ORV_BOXED_DEFINE(AlterTableStmt)

QueryBody::QueryBody(const QueryBody& other) = default;
QueryBody::QueryBody(QueryBody&& other) noexcept = default;
QueryBody& QueryBody::operator=(const QueryBody& other) = default;
QueryBody& QueryBody::operator=(QueryBody&& other) noexcept = default;
QueryBody::~QueryBody() = default;

Statement::Statement(const Statement& other) = default;
Statement::Statement(Statement&& other) noexcept = default;
Statement& Statement::operator=(const Statement& other) = default;
Statement& Statement::operator=(Statement&& other) noexcept = default;
Statement::~Statement() = default;

namespace {

struct OperatorNames {
  const char* name;
  const char* sql;
};

constexpr std::array<OperatorNames, kBinaryOperatorCount> kBinaryOperators = {{
    {"Add", "+"}, {"Sub", "-"}, {"Mul", "*"}, {"Div", "/"}, {"Mod", "%"}, {"Eq", "="},
    {"NotEq", "<>"}, {"Lt", "<"}, {"Gt", ">"}, {"LtEq", "<="}, {"GtEq", ">="}, {"And", "AND"},
    {"Or", "OR"}, {"Concat", "||"}, {"JsonGet", "->"}, {"JsonGetText", "->>"}, {"JsonPath", "#>"},
    {"JsonPathText", "#>>"}, {"JsonContains", "@>"}, {"JsonContainedBy", "<@"}, {"JsonHasKey", "?"},
    {"JsonHasAnyKey", "?|"}, {"JsonHasAllKeys", "?&"}, {"JsonDeletePath", "#-"},
    {"JsonPathExists", "@?"}, {"JsonPathMatch", "@@"}, {"JsonPathExistsTz", "@?_tz"},
    {"JsonPathMatchTz", "@@_tz"}, {"VectorL2", "<->"}, {"VectorInner", "<#>"}, {"VectorCosine", "<=>"},
}};

constexpr std::array<const char*, kStatementKindCount> kStatementKinds = {
    "CreateTable", "DropTable", "CreateIndex", "DropIndex", "CreateView", "DropView",
    "CreateMaterializedView", "RefreshMaterializedView", "DropMaterializedView", "Reindex",
    "CreateTrigger", "DropTrigger", "AlterTable", "Insert", "Select", "Update", "Delete", "Truncate",
    "Begin", "Commit", "Rollback", "Savepoint", "ReleaseSavepoint", "RollbackTo", "SetTimezone", "Explain",
};

}  // namespace

const char* binary_operator_name(BinaryOperator op) noexcept {
  return kBinaryOperators[static_cast<std::size_t>(op)].name;
}

const char* binary_operator_sql(BinaryOperator op) noexcept {
  return kBinaryOperators[static_cast<std::size_t>(op)].sql;
}

const char* unary_operator_name(UnaryOperator op) noexcept {
  return op == UnaryOperator::Neg ? "Neg" : "Not";
}

const char* join_type_name(JoinType t) noexcept {
  switch (t) {
    case JoinType::Inner: return "Inner";
    case JoinType::Cross: return "Cross";
    case JoinType::Left: return "Left";
    case JoinType::Right: return "Right";
    case JoinType::FullOuter: return "FullOuter";
  }
  return "?";
}

const char* compound_operator_name(CompoundOperator op) noexcept {
  switch (op) {
    case CompoundOperator::Union: return "Union";
    case CompoundOperator::Intersect: return "Intersect";
    case CompoundOperator::Except: return "Except";
  }
  return "?";
}

const char* statement_kind_name(StatementKind kind) noexcept {
  return kStatementKinds[static_cast<std::size_t>(kind)];
}

std::size_t ValueSetHash::operator()(const Value& v) const noexcept { return hash_value(v); }

bool ValueSetEqual::operator()(const Value& a, const Value& b) const noexcept { return value_equals(a, b); }

Expr make_binary(Expr left, BinaryOperator op, Expr right) {
  return Expr::BinaryOp{boxed(std::move(left)), op, boxed(std::move(right))};
}

Expr make_unary(UnaryOperator op, Expr operand) {
  return Expr::UnaryOp{op, boxed(std::move(operand))};
}

}  // namespace orvanta::sql::frontend
