// Whole queries: the WITH list, the query body, and the entry points through
// which the session (read snapshot or write transaction) and INSERT ...
// SELECT run a query.
//
// Layer: sql/select. A lone simple WITH item is folded into the query that
// reads it (prepare_ctes) and runs as one SELECT; set operations run both
// sides (left first) and combine them (set_operation.h); any other WITH list
// is materialised first (cte_evaluation.h). Data-modifying bodies (INSERT,
// UPDATE, DELETE, in a WITH item or as the main body) run in the write
// transaction through the DmlBodyRunner the write layer hands in, and are
// refused without one. The entry points install nothing on the thread:
// the caller has installed the statement's parameters, clock and zone (a
// caller holding its own parameter list installs it together with the
// thread's current clock and zone, which an install would otherwise clear).
// Rows are materialised in full before the entry returns, so a caller may
// write to the tables it read afterwards.
#pragma once

#include <optional>
#include <span>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/select/named_relation.h"
#include "sql/select/query_result.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class ReadTxn;
class WriteTxn;
}  // namespace orvanta
namespace orvanta::sql::frontend {
struct QueryBody;
struct SelectQuery;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

// Runs a data-modifying body with its RETURNING list in the write
// transaction of `env`, the WITH results in `ctes` visible to its query
// source; a body without RETURNING gives no columns and no rows.
class DmlBodyRunner {
 public:
  virtual ~DmlBodyRunner() = default;
  virtual Result<QueryResult, SqlError> run(const SelectEnv& env, const frontend::QueryBody& body,
                                            const CteMap& ctes) const = 0;
};

Result<QueryResult, SqlError> execute_query(const SelectEnv& env, const frontend::SelectQuery& query,
                                            const CteMap& ctes);

Result<QueryResult, SqlError> execute_query_body(const SelectEnv& env, const frontend::QueryBody& body,
                                                 const CteMap& ctes);

// The query with its single simple WITH item folded in, or none when the WITH
// list must be evaluated.
std::optional<frontend::QueryBody> prepare_ctes(const frontend::SelectQuery& query);

// A lone derived table of that simple kind (bare columns of one table under a
// WHERE, read through its alias) folded into the statement the same way, so
// that its rows stream into the statement's scan instead of being held; none
// when it does not fold.
std::optional<frontend::SelectStmt> fold_lone_derived_table(const frontend::SelectStmt& select);

// The runs below poll the flag of the transaction's cancel token (none
// without a token) in their loops, and check the token once more at the end.

// A query on a read snapshot (data-modifying WITH bodies are refused with
// "DML CTE bodies require an active write transaction").
Result<QueryResult, SqlError> run_read_query(ReadTxn& txn, const catalog::Catalog& catalog,
                                             const frontend::SelectQuery& query);

// A query in the write transaction; it sees the transaction's own changes
// (those of its data-modifying WITH items too, which run in list order).
Result<QueryResult, SqlError> run_write_query(WriteTxn& txn, const catalog::Catalog& catalog,
                                              const frontend::SelectQuery& query,
                                              const DmlBodyRunner* dml = nullptr);

// The same for a caller holding its own $1..$n (the query of INSERT ...
// SELECT): `params` are installed for the query's duration together with the
// thread's current clock and zone; empty `params` keep the installed ones.
Result<QueryResult, SqlError> run_write_query_with_params(WriteTxn& txn, const catalog::Catalog& catalog,
                                                          const frontend::SelectQuery& query,
                                                          std::span<const Value> params);

}  // namespace orvanta::sql::select
