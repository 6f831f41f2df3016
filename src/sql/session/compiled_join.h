// The join form of a compiled SELECT: a chain of joins over base tables, run
// with the general join and pipeline but with the inner tables (every table
// after the first) and their integer key indexes kept per snapshot
// generation, so that a rerun at the same generation reads only the outer
// table, or only its one row when the WHERE clause pins its primary key.
//
// Layer: sql/session. The rows handed to each join and to the pipeline are
// the ones the general road builds (same decoded columns, same order), so the
// answers, their order and their errors are the general road's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/catalog/scope_columns.h"
#include "sql/frontend/query.h"
#include "sql/rows/table_schema.h"
#include "sql/select/join/join_key_table.h"
#include "sql/session/connection.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class ReadTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}
namespace orvanta::sql::plan {
class EntrySource;
}
namespace orvanta::sql::select {
struct OrderedJoinInput;
}

namespace orvanta::sql::session {

// Every row of `table` in primary-key order, decoding only `columns`
// (ascending, distinct) and NULL elsewhere; "the operation was cancelled"
// when the transaction's token trips.
Result<std::vector<Row>, SqlError> index_join_probe(ReadTxn& txn, const TableSchema& table,
                                                    std::span<const std::size_t> columns);

class JoinForm {
 public:
  // The form of `query`, or none when its shape is not served: FROM and
  // every JOIN name base tables whose stored rows decode without evaluation,
  // and the statement holds no subquery.
  static std::optional<std::shared_ptr<JoinForm>> plan(const catalog::Catalog& catalog,
                                                       const frontend::SelectQuery& query);

  // The query's result over `txn`; `query` is the statement the form was
  // planned from.
  Result<QueryResult, SqlError> run(ReadTxn& txn, const frontend::SelectQuery& query) const;

 private:
  struct Step {
    select::JoinKeySpec keys;
    // The inner key column of an integer key index, when the step is one
    // key pair alone.
    std::optional<std::size_t> int_key_column;
  };
  // The outer table's one-column primary key pinned by the whole WHERE
  // clause: a literal or a 1-based parameter number.
  struct OuterKey {
    std::variant<Value, std::size_t> source;
  };
  struct InnerRows {
    std::uint64_t generation = 0;
    std::vector<std::vector<Row>> tables;                  // per inner table
    std::vector<std::optional<select::KeyIndex>> indexes;  // per step
  };

  select::OrderedJoinInput ordered_input(const frontend::SelectStmt& select, plan::EntrySource* source) const;
  // A page in the first table's key order: walked from the WHERE's key bound
  // and stopped at the LIMIT (ordered_join_walk.h); none when not served.
  Result<std::optional<QueryResult>, SqlError> walk_ordered(ReadTxn& txn, const frontend::SelectStmt& select) const;
  Result<std::shared_ptr<const InnerRows>, SqlError> inner_rows(ReadTxn& txn) const;
  Result<std::vector<Row>, SqlError> outer_rows(ReadTxn& txn) const;
  // A grouped statement whose second table is many times the first: the
  // second streams past the first's rows, neither kept; none when not served.
  // `groups_over` is set when its groups passed the statement's budget.
  Result<std::optional<QueryResult>, SqlError> stream_second(ReadTxn& txn, const frontend::SelectStmt& select,
                                                             bool& groups_over) const;

  std::vector<TableSchema> tables_;                    // FROM order
  std::vector<std::vector<std::size_t>> read_columns_;  // per table
  catalog::ColumnList scope_;                          // every table's columns, FROM order
  std::vector<std::size_t> starts_;                    // per table: its first scope position
  std::vector<Step> steps_;                            // per JOIN clause
  std::vector<const select::JoinKeySpec*> step_keys_;  // per JOIN clause: steps_[k].keys
  std::optional<OuterKey> outer_key_;
  bool ordered_ = false;  // ordered by the first table's key under a LIMIT: walk_ordered
  bool folded_ = false;  // grouped over one integer-keyed join: select::fold_int_key_join
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const InnerRows> cache_;
};

}  // namespace orvanta::sql::session
