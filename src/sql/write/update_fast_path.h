// The single-pass UPDATE: for a table where changing a row has no
// consequence beyond the row itself (no secondary index, no foreign key on
// either side, no CHECK, no trigger, no RETURNING, primary key not assigned),
// the stored row values are rewritten straight from the tree: only the cells
// the SET and generation expressions read are decoded, fixed-width cells are
// patched in place, and on a primary-key range that alone decides the WHERE
// and has no operator bound the rows are rewritten inside their leaf pages
// during the walk (a failing row then leaves the earlier ones written; every
// other road computes all rows before it writes one). A row named
// by its whole key is read and rewritten in one descent of the tree.
//
// The program is planned once per statement: the general road plans it per
// run (compute_updated_rows, which also leaves RETURNING to the row road);
// a compiled UPDATE plan keeps it with its statement and may ask for the new
// row back (update_row_by_key).
//
// Layer: sql/write. It declines rather than fails: whatever it does not take
// (and it has written nothing then), the general road does with the same
// result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/write/table_scans.h"
#include "sql/write/write_result.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct UpdateStmt;
}
namespace orvanta::sql::catalog {
class Catalog;
}
namespace orvanta::sql::plan {
struct PkRangeScan;
}

namespace orvanta::sql::write {

// How a SET value is formed from the assigned column c itself, an INTEGER
// literal k or a parameter $n. The integer forms apply only when every
// operand is an INTEGER; otherwise the expression is evaluated, so NULLs and
// other types follow the ordinary rules. Arithmetic is checked 64-bit.
enum class SetShape : std::uint8_t {
  Other = 0,           // evaluated
  PlusConst = 1,       // c + k, k + c
  MinusConst = 2,      // c - k
  TimesConst = 3,      // c * k, k * c
  Const = 4,           // k
  PlusParam = 5,       // c + $n, $n + c
  MinusParam = 6,      // c - $n
  TimesParam = 7,      // c * $n, $n * c
  Param = 8,           // $n
};

// A column written by the pass: a SET entry, or a STORED generated column
// recomputed from the new values.
struct WrittenColumn {
  const Expr* expr = nullptr;
  std::size_t position = 0;
  std::uint16_t slot = 0;
  SetShape shape = SetShape::Other;
  std::int64_t operand = 0;  // k, or the parameter number n
};

// Everything the pass decides once per statement. The expressions point into
// the statement and the schema it was planned from, which must outlive it.
struct UpdateProgram {
  std::vector<WrittenColumn> assignments;  // statement order
  std::vector<WrittenColumn> generated;    // column order
  std::vector<std::pair<std::size_t, std::size_t>> reads;  // (position, slot) decoded per row
  bool in_place = false;                   // every written column keeps its cell size
  bool reads_key = false;                  // an expression reads a primary-key column
  // Every SET entry is an integer form over a plain INTEGER column and no
  // column is generated: a row whose assigned cells all hold INTEGERs is
  // patched in its bytes, cell by cell, without decoding it.
  bool integer_patch = false;
};

// The program of an UPDATE for the pass (its RETURNING list aside), or none
// when the statement is not for it. Errors of the SET list are reported only
// once the statement qualifies.
Result<std::optional<UpdateProgram>, SqlError> plan_update_program(const catalog::Catalog& catalog,
                                                                  const frontend::UpdateStmt& stmt,
                                                                  const TableSchema& schema);

// Runs `program` over the rows the WHERE selects, choosing the access path
// for the current parameters. None when the path is not one the pass walks
// (nothing is written then).
Result<std::optional<WriteResult>, SqlError> run_update_program(WriteTxn& txn, const TableSchema& schema,
                                                                const UpdateProgram& program, const Expr* where);

// The row under one encoded primary key rewritten by `program`. Found: the
// row existed and was written; `new_row` is its decoded new row when asked.
struct KeyedUpdate {
  bool found = false;
  Row new_row;
};
Result<KeyedUpdate, SqlError> update_row_by_key(WriteTxn& txn, const TableSchema& schema,
                                                const UpdateProgram& program, std::span<const std::uint8_t> key,
                                                bool decode_new_row);

// The bound test of a primary-key range path, for scan_table_range_write.
RangeScan pk_range_scan(const TableSchema& schema, const plan::PkRangeScan& range);

// The statement's result, or none when it declines.
Result<std::optional<WriteResult>, SqlError> compute_updated_rows(WriteTxn& txn, const catalog::Catalog& catalog,
                                                                 const frontend::UpdateStmt& stmt,
                                                                 const TableSchema& schema);

// Test hook: while one is alive on a thread, compute_updated_rows declines
// every statement there, so the row-by-row road can be compared with the pass.
class SinglePassOff {
 public:
  SinglePassOff();
  ~SinglePassOff();
  SinglePassOff(const SinglePassOff&) = delete;
  SinglePassOff& operator=(const SinglePassOff&) = delete;
};

}  // namespace orvanta::sql::write
