// Statement name binding: every column reference of a statement is resolved
// against the FROM items visible where it stands before the statement reads
// or writes anything, so that a misspelt or ambiguous name refuses the whole
// statement even where no row would ever reach it (an aggregate over no
// rows, a subquery whose WHERE matches nothing, an ON CONFLICT branch that
// no conflict takes).
//
// Layer: sql/select. Binding is syntactic: it reads the catalog for tables
// and views (a view's stored query is bound in turn), the WITH items and the
// derived tables for their output columns, and never a row. It refuses only
// what evaluation would refuse: a FROM item whose columns cannot be known
// before it runs (a table function whose columns depend on its arguments, a
// relation the catalog does not hold) makes every name it might hold pass,
// and a qualifier that names no FROM item (a pseudo row's: old, new) is left
// to the qualified-reference check of lowering and to evaluation.
//
// Resolution, innermost scope first:
//   - a bare name: the columns of the scope's items that answer to it (the
//     name after its item's qualifier, a query's text "b.id" answering to
//     "id"); two are ambiguous, one binds, none goes to the enclosing scope.
//     After its input columns, HAVING also sees the output names of its
//     SELECT outside aggregate calls, and a GROUP BY or ORDER BY key that is
//     one bare name does too (inside a key's expression it does not);
//   - q.c: the first scope with an item named q; two of its columns that
//     answer to c are ambiguous, none is "not found".
// In ON CONFLICT DO UPDATE a bare name reads the target row; the proposed
// row is reached as excluded.c. RETURNING reads the target row and, under
// old and new, its two versions.
//
// Messages: "column '{}' not found" and "column '{}' is ambiguous", with the
// name as written (bare) or "qualifier.column".
//
// A statement's binding also types it statically (static_type.h): a CASE
// whose results, or a set operation whose operands' columns, have types that
// cannot be matched refuse it ("CASE types text and integer cannot be
// matched"), whether or not a row would reach them. A stored view's query,
// bound for its reader, is not judged again.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {
struct Expr;
struct TableSchema;
}  // namespace orvanta::sql
namespace orvanta::sql::catalog {
class Catalog;
}
namespace orvanta::sql::frontend {
struct Statement;
struct SelectQuery;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

// Binds every column reference of a SELECT, INSERT, UPDATE or DELETE (also
// under EXPLAIN); other statements bind nothing here.
Result<void, SqlError> bind_statement_names(const catalog::Catalog& catalog, const frontend::Statement& statement);

// Judges the types of a query, as a view or materialized view about to be
// created, as a statement's are; a name that does not bind is left to the
// query's readers.
Result<void, SqlError> bind_query_types(const catalog::Catalog& catalog, const frontend::SelectQuery& query);

// The same for expressions over the columns of `table` (its DEFAULT, CHECK
// and generated expressions, about to be stored with it); null entries are
// skipped.
Result<void, SqlError> bind_expression_types(const catalog::Catalog& catalog, const TableSchema& table,
                                             std::span<const Expr* const> exprs);

// The same for a trigger's WHEN (null: none) and body statements, with the
// rows of `table` (null for a view) under new and old.
Result<void, SqlError> bind_trigger_types(const catalog::Catalog& catalog, const TableSchema* table, const Expr* when,
                                          std::span<const frontend::Statement> body);

// Gives the string literals of `query` the types their CASE results or
// set-operation operands resolve to (static_type.h), as the binding of a
// statement does, for a stored query about to run on its own (a view's, a
// materialized view's); refuses nothing.
void settle_query_literals(const catalog::Catalog& catalog, const frontend::SelectQuery& query);

// The names the output columns of `query` answer to, in order, after binding
// it (names only: its types are not judged); none when some output column
// cannot be known before it runs.
Result<std::optional<std::vector<std::string>>, SqlError> bound_output_names(const catalog::Catalog& catalog,
                                                                            const frontend::SelectQuery& query);

// What a query reads by name, lower-cased, each name once: the tables
// (materialized views and TEMP tables among them), the views, also those
// read inside a view it reads, and the names that nothing holds; WITH items
// and system relations are none of them.
struct RelationsRead {
  std::vector<std::string> tables;
  std::vector<std::string> views;
  std::vector<std::string> missing;
  std::optional<std::size_t> output_count;  // none when not known before it runs
};

// The relations `query` reads, after binding it (its errors as
// bind_statement_names gives them).
Result<RelationsRead, SqlError> bound_relations(const catalog::Catalog& catalog, const frontend::SelectQuery& query);

}  // namespace orvanta::sql::select
