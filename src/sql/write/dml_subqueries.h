// The subqueries of an UPDATE or DELETE on a table.
//
// Layer: sql/write. A subquery that reads no column of the target row runs
// once, in the write transaction, before any target is read, and its value
// takes its place (run_once). What is left reads the row, or sits inside
// CASE or COALESCE where it must stay lazy: such a WHERE reads the table's
// rows through key tables for the conjuncts a SELECT's WHERE would answer by
// one (collect_dml_targets) and filters row by row for the rest
// (filter_per_row); such a SET value is evaluated per row when the new rows
// are computed (eval_set), before any row changes, so every run sees the
// table as it stood before the statement (a row remade later reads it
// through a snapshot). Subqueries see no WITH relations of their own statement
// (UPDATE and DELETE have none), only those of a WITH whose body the
// statement is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/frontend/expr.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/table_schema.h"
#include "sql/select/subquery/correlated_items.h"
#include "sql/select/subquery/decorrelation.h"
#include "sql/select/from_source.h"
#include "sql/select/subquery/outer_binding.h"
#include "sql/select/scan_predicate.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"
#include "sql/write/dml_targets.h"

namespace orvanta {
class WriteTxn;
struct Savepoint;
}

namespace orvanta::sql::write {

bool holds_subquery(const Expr& expr);

class DmlSubqueries {
 public:
  // `written_name` is the table's name as the statement wrote it; it and the
  // catalog name both resolve to the target row inside subqueries. `ctes`:
  // the WITH relations in scope (borrowed), or none.
  DmlSubqueries(WriteTxn& txn, const catalog::Catalog& catalog, const TableSchema& schema,
                std::string_view written_name, const select::CteMap* ctes);
  ~DmlSubqueries();
  DmlSubqueries(const DmlSubqueries&) = delete;
  DmlSubqueries& operator=(const DmlSubqueries&) = delete;

  // A copy of `expr` whose subqueries that read no target column have been
  // run and replaced by their values; one with a subquery inside CASE or
  // COALESCE is copied unchanged.
  Result<Expr, SqlError> run_once(const Expr& expr);

  // A WHERE split for collecting targets: the conjuncts a key table answers
  // (EXISTS, IN and comparisons with an aggregate or plain scalar subquery
  // over one table correlated through equalities with target columns, as a
  // SELECT's WHERE answers them), those
  // without subqueries, and those left to be evaluated per row, each in
  // written order.
  struct WriteWhere {
    std::vector<select::DecorrelatedConjunct> keyed;
    std::optional<Expr> plain;
    std::optional<Expr> per_row;
  };
  WriteWhere analyze_write_where(const Expr& where) const;

  // The key tables of the keyed conjuncts, each inner table read once.
  // Cancellation is tested before the first and after the last.
  Result<std::vector<select::DecorrelatedProbe>, SqlError> eval_subquery_in_write(const WriteWhere& split);

  // The targets `where` selects, in scan order: the subquery-free conjuncts
  // choose the access path and filter, each row read is probed in the key
  // tables as it is read (a NULL key matches nothing; with a plain scalar
  // subquery among them, once the subquery-free filter kept it), and the
  // rest is evaluated per row.
  Result<UpdateTargets, SqlError> collect_dml_targets(const Expr& where);

  // Deletes the targets `where` selects, when key tables alone decide it (no
  // subquery-free conjunct, nothing left per row, no plain scalar subquery)
  // and the table keeps nothing beside its rows: every row is read once and
  // probed as collect_dml_targets probes it, and those kept go in the same
  // walk (delete_dml_targets). The number deleted; none, with nothing run,
  // for any other WHERE.
  Result<std::optional<std::uint64_t>, SqlError> delete_keyed_targets(const Expr& where);

  // Keeps, in order, the targets whose row makes `where` select, its
  // subqueries bound to each row. Cancellation is polled every 256 rows and
  // after the walk.
  Result<void, SqlError> filter_per_row(const Expr& where, UpdateTargets& targets);

  // A copy of a SET value whose subqueries became slots for eval_set. A
  // slot keeps its answer per the row values it reads, so a subquery that
  // reads none answers every row, and a row made again after a trigger
  // changed it, from the table as it stood before the statement.
  Result<Expr, SqlError> slot_set_value(const Expr& value);

  // Whether a slotted SET subquery reads a column of the target row.
  bool set_reads_row() const;

  // A slotted SET value over one row of the table; through the snapshot
  // when one was taken.
  Result<Value, SqlError> eval_set(const Expr& slotted, std::span<const Value> row);

  // Keeps the transaction's tables as they stand now, before the first row
  // changes, for the SET subqueries of rows a trigger or cascade makes again
  // later: a subquery first run for such a row reads that state, never the
  // rows written since. Taken once; the transaction must be usable and its
  // token untripped (checked before and after).
  Result<void, SqlError> snapshot_for_set_subqueries();

 private:
  // A target column a key-only collection reads, and where it is stored.
  struct ProbedColumn {
    std::size_t position = 0;
    select::PredicatePlace place;
  };
  // The columns the keyed conjuncts of `split` read of a target row, when
  // they read only their outer keys and each key is read from the stored
  // entry; none otherwise (the whole row is decoded).
  std::optional<std::vector<ProbedColumn>> probed_columns(const WriteWhere& split) const;

  // The non-NULL values of the one inner key column of an EXISTS conjunct
  // that needs nothing else of its inner rows, read straight from the inner
  // table's tree in place of the fetch; none when the shape differs or a
  // value is not an INTEGER (the fetch then runs).
  Result<std::optional<std::vector<std::int64_t>>, SqlError> inner_integer_keys(
      const select::DecorrelatedConjunct& plan);

  WriteTxn& txn_;
  const TableSchema& schema_;
  plan::WriteSource source_;
  select::SelectEnv env_;
  const select::CteMap no_ctes_;
  std::vector<select::FromSource> scope_;
  select::BindingContext binding_;
  select::SubqueryExecFn exec_;
  std::vector<select::CorrelatedItem> set_items_;
  std::unique_ptr<Savepoint> snapshot_;
};

}  // namespace orvanta::sql::write
