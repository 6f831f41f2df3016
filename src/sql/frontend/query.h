// The lowered query records: SelectQuery (WITH list and body), QueryBody,
// CompoundSelect, SelectStmt, SelectItem, and the FROM and join records they
// hold.
//
// Layer: sql/frontend. One recursive family with Expr (an expression may hold
// a subquery) and Statement (a WITH item's body may be INSERT, UPDATE or
// DELETE). Every record exclusively owns its children; copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/value/data_type.h"
#include "sql/frontend/boxed.h"
#include "sql/frontend/expr.h"

namespace orvanta::sql::frontend {

struct SelectQuery;
struct QueryBody;
struct InsertStmt;
struct UpdateStmt;
struct DeleteStmt;
void boxed_delete(SelectQuery* p) noexcept;
SelectQuery* boxed_clone(const SelectQuery& v);
void boxed_delete(QueryBody* p) noexcept;
QueryBody* boxed_clone(const QueryBody& v);
void boxed_delete(InsertStmt* p) noexcept;
InsertStmt* boxed_clone(const InsertStmt& v);
void boxed_delete(UpdateStmt* p) noexcept;
UpdateStmt* boxed_clone(const UpdateStmt& v);
void boxed_delete(DeleteStmt* p) noexcept;
DeleteStmt* boxed_clone(const DeleteStmt& v);

// One item of a select list or of a RETURNING list.
struct SelectItem {
  struct AllColumns {};  // *
  struct AllFromNew {};  // new.*
  struct AllFromOld {};  // old.*
  struct Expression {
    Expr expr;
    std::optional<std::string> alias;  // as written, or the text of `expr` before a rewrite
    // Set with an alias that keeps a rewritten expression's text: how that
    // text answered to references (output_answer_from).
    std::optional<std::uint32_t> answer_from = std::nullopt;
  };
  std::variant<AllColumns, AllFromNew, AllFromOld, Expression> item;

  const Expression* expression() const noexcept { return std::get_if<Expression>(&item); }
  Expression* expression() noexcept { return std::get_if<Expression>(&item); }
};

// The name of an item's output column: its alias, else its expression's text.
std::string output_name(const SelectItem::Expression& e);
// Where in that name the name references answer to starts
// (TableColumn::answer_from): an alias and a column's name are taken whole, a
// qualified reference's column past its qualifier (w."x.v" is named "w.x.v"
// and answers to "x.v"), any other text past its last '.'.
std::uint32_t output_answer_from(const SelectItem::Expression& e);
// Before `e.expr` is rewritten: an item without alias keeps its name, and how
// it answers, through an alias of its present text.
void keep_output_name(SelectItem::Expression& e);
// After a rewrite: the same, for an item whose text changed from `written`,
// which answered from `answer_from`.
void keep_output_name(SelectItem::Expression& e, std::string written, std::uint32_t answer_from);

// A parenthesised query in FROM or in a join.
struct DerivedTable {
  Boxed<SelectQuery> query;
  bool lateral = false;
  std::string alias;
};

// One column of a JSON_TABLE.
struct JsonTableColumn {
  struct Named {
    std::string name;  // as written
    DataType ty;
    std::string path;
    bool exists = false;  // declared with EXISTS
  };
  struct Ordinality {
    std::string name;
  };
  struct Nested {
    std::string path;
    std::vector<JsonTableColumn> columns;
  };
  std::variant<Named, Ordinality, Nested> column;
};

struct JsonTableSpec {
  Expr source;  // the document expression
  std::string root_path;
  std::vector<JsonTableColumn> columns;
};

// A joined table or table function.
struct TableRef {
  std::string name;
  std::optional<std::string> alias;
  std::optional<std::vector<Expr>> args;  // table-function arguments
};

enum class JoinType : std::uint8_t { Inner, Cross, Left, Right, FullOuter };
const char* join_type_name(JoinType t) noexcept;

struct JoinClause {
  JoinType join_type = JoinType::Inner;
  TableRef table;
  std::optional<DerivedTable> subquery;
  std::optional<Expr> on_clause;
};

// One lowered SELECT. The five `from*` fields describe the first FROM item;
// all are absent without FROM.
struct SelectStmt {
  std::vector<SelectItem> columns;
  std::optional<std::string> from;  // table or table-function name
  std::optional<std::string> from_alias;
  std::optional<DerivedTable> from_subquery;
  std::optional<std::vector<Expr>> from_args;
  std::optional<JsonTableSpec> from_json_table;
  std::vector<JoinClause> joins;  // in FROM order
  bool distinct = false;
  std::optional<Expr> where_clause;
  std::vector<OrderByItem> order_by;  // filled by query lowering
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  // Set by the engine, never by the parser, on the query of an IN (subquery)
  // whose rows are read only as the members of a set: a row whose one value
  // has the type of an earlier row's and equals it (Value::cmp) may be left
  // out.
  bool members_only = false;
  // Set by the engine, never by the parser, on the query of an EXISTS: only
  // whether it yields a row matters, so a road may stop at its first row and
  // answer that row alone.
  bool exists_only = false;
};

enum class CompoundOperator : std::uint8_t { Union, Intersect, Except };
const char* compound_operator_name(CompoundOperator op) noexcept;

// A set operation; ORDER BY, LIMIT and OFFSET apply to its whole result.
struct CompoundSelect {
  CompoundOperator op = CompoundOperator::Union;
  bool all = false;  // UNION ALL, INTERSECT ALL, EXCEPT ALL
  Boxed<QueryBody> left;
  Boxed<QueryBody> right;
  std::vector<OrderByItem> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
};

enum class QueryBodyKind : std::uint8_t { Select, Compound, Insert, Update, Delete };

// The lowered body of a query. Insert, Update and Delete occur only as the
// bodies of WITH items.
struct QueryBody {
  using Node = std::variant<SelectStmt, CompoundSelect, Boxed<InsertStmt>, Boxed<UpdateStmt>, Boxed<DeleteStmt>>;
  Node node;

  QueryBody() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, QueryBody> && std::is_constructible_v<Node, T &&>)
  QueryBody(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  // Defined once in tree.cpp, like Expr's.
  QueryBody(const QueryBody& other);
  QueryBody(QueryBody&& other) noexcept;
  QueryBody& operator=(const QueryBody& other);
  QueryBody& operator=(QueryBody&& other) noexcept;
  ~QueryBody();

  QueryBodyKind kind() const noexcept { return static_cast<QueryBodyKind>(node.index()); }
  const SelectStmt* as_select() const noexcept { return std::get_if<SelectStmt>(&node); }
  SelectStmt* as_select() noexcept { return std::get_if<SelectStmt>(&node); }
  const CompoundSelect* as_compound() const noexcept { return std::get_if<CompoundSelect>(&node); }
  CompoundSelect* as_compound() noexcept { return std::get_if<CompoundSelect>(&node); }
  const InsertStmt* as_insert() const noexcept { return unboxed<InsertStmt>(); }
  const UpdateStmt* as_update() const noexcept { return unboxed<UpdateStmt>(); }
  const DeleteStmt* as_delete() const noexcept { return unboxed<DeleteStmt>(); }
  InsertStmt* as_insert() noexcept { return unboxed<InsertStmt>(); }
  UpdateStmt* as_update() noexcept { return unboxed<UpdateStmt>(); }
  DeleteStmt* as_delete() noexcept { return unboxed<DeleteStmt>(); }

 private:
  template <class T>
  T* unboxed() const noexcept {
    const auto* b = std::get_if<Boxed<T>>(&node);
    return b ? b->get() : nullptr;
  }
};

struct CteDefinition;

// A query statement: the source of INSERT ... SELECT, a materialized-view
// body, a derived table, a WITH item's body.
struct SelectQuery {
  std::vector<CteDefinition> ctes;  // in WITH order
  bool recursive = false;           // WITH RECURSIVE
  QueryBody body;
};

struct CteDefinition {
  std::string name;                         // ASCII-lower-cased
  std::vector<std::string> column_aliases;  // ASCII-lower-cased
  SelectQuery body;
};

}  // namespace orvanta::sql::frontend
