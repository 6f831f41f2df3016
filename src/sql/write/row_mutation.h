// Row mutation: the changes of one UPDATE or DELETE written row by row, with
// every consequence of each row change carried in the same pass: NOT NULL and
// CHECK constraints of the new row, its own foreign keys, the actions of the
// foreign keys that refer to the table, and the upkeep of every secondary
// index.
//
// Layer: sql/write. All new rows of a table are computed before its first row
// is written (prepare_table_mutation). Foreign-key actions that change child
// tables are table mutations of their own, run on an explicit work stack
// inside one apply_row_mutation call, depth first: each child table's
// mutation, its own cascades included, completes before the parent's next
// child table and next row. A chain of cascades therefore needs heap, not
// machine stack. NO ACTION keys are checked once, when the statement ends
// (check_fk_backing_index); RESTRICT fails before the parent row is written.
//
// Triggers of the event (triggers.h) fire per row: BEFORE ones before the
// row's checks (their bodies may not change the stored row being processed),
// AFTER ones once the row and its cascades are written; statement triggers
// fire when the mutation is prepared and when its last row is done, with the
// old and new rows as transition tables.
//
// A target row that a cascade or trigger deleted earlier in the statement is
// skipped and not counted; one they changed is read again and its new row
// remade from the stored row. Failures leave what was written in the transaction:
// the statement's caller rolls it back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"
#include "sql/write/dml_targets.h"
#include "sql/write/fk_referencing.h"
#include "sql/write/returning.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql {
struct Expr;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

// One SET entry resolved to its column: the value is `literal` when set (a
// foreign-key action's value), else `expr` evaluated over the old row.
struct ResolvedAssignment {
  std::size_t position = 0;
  const Expr* expr = nullptr;
  std::optional<Value> literal;
};

// Resolves a SET list against the table's columns (ASCII case-insensitive,
// first match): ColumnNotFound or CannotUpdateGeneratedColumn with the name
// as written. `exprs` must outlive the result.
Result<std::vector<ResolvedAssignment>, SqlError> resolve_assignments(
    const TableSchema& schema, std::span<const std::pair<std::string, Expr>> assignments);

// The new row of `old_row`: every SET value over the old row, converted to
// its column's type, in list order (a later entry for the same column wins);
// then every generated column recomputed over the new row in column order.
// `excluded`, when not empty, is the proposed row an upsert's SET values read
// as excluded.x.
Result<Row, SqlError> apply_assignments(const TableSchema& schema, std::span<const ResolvedAssignment> assignments,
                                        const Row& old_row, std::span<const Value> excluded = {});

// Same type and same value; REAL by its bit pattern. Two NULLs are identical.
bool values_identical(const Value& a, const Value& b);

struct RowChange {
  KeyBuffer key;  // as stored
  Row old_row;
  std::optional<Row> new_row;  // none for DELETE
};

// The new row of one old row, when SET values hold subqueries that run per
// row; none: apply_assignments. `remade`: the row is made again because a
// cascade or trigger changed it before its turn.
using RowMaker = std::function<Result<Row, SqlError>(const Row& old_row, bool remade)>;

struct TableMutation {
  const TableSchema* schema = nullptr;
  bool is_delete = false;
  std::vector<ResolvedAssignment> assignments;  // UPDATE: how new rows are made again
  RowMaker make_row;  // set: makes the new rows instead of `assignments`
  std::vector<std::string> updated_columns;     // the SET names, lower-cased
  std::vector<RowChange> pending;               // target order
  std::size_t next = 0;                         // first pending change not yet taken
  std::uint64_t rows_written = 0;
  std::vector<ReturningRow> returned_rows;
  bool recheck_rows = false;
  bool has_child_tables = false;
  bool collect_rows = false;
  bool is_statement_table = false;
  // An enabled BEFORE or AFTER trigger (either level) has the event.
  bool has_row_event_triggers = false;
  // An enabled statement trigger has the event: the rows below are kept, in
  // target order, for its transition tables.
  bool has_transition_triggers = false;
  std::vector<Row> old_transition_rows;
  std::vector<Row> new_transition_rows;
};

// Records the write (and drops a persisted ANN segment), then computes the new
// row of every target. The targets are consumed.
Result<std::unique_ptr<TableMutation>, SqlError> prepare_table_mutation(
    WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema, bool is_delete,
    std::vector<ResolvedAssignment> assignments, std::vector<std::string> updated_columns, bool collect_rows,
    UpdateTargets targets, bool is_statement_table, RowMaker make_row = {});

struct MutationOutcome {
  std::vector<ReturningRow> returned_rows;
  std::uint64_t rows_written = 0;
};

// Writes the mutation and every cascade it causes; NO ACTION checks are
// appended to `deferred` for the caller to run at the statement's end.
Result<MutationOutcome, SqlError> apply_row_mutation(WriteTxn& txn, catalog::Catalog& catalog,
                                                     std::unique_ptr<TableMutation> mutation,
                                                     std::vector<DeferredFkCheck>& deferred);

}  // namespace orvanta::sql::write
