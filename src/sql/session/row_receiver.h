// RowReceiver: where Connection::execute_streamed hands the rows of a query.
//
// Layer: sql/session. The output names come once, then each row in order. A
// row's buffer may be reused once the call returns (keep a row by moving from
// it). False from either call ends the statement early, as a success: the
// rows not yet produced are never read.
#pragma once

#include <string>
#include <vector>

#include "sql/plan/row_text_formatter.h"
#include "sql/value/value.h"

namespace orvanta::sql::session {

class RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  virtual bool columns(const std::vector<std::string>& names) = 0;
  virtual bool row(Row& row) = 0;
  // The receiver as a formatter of rows, when it can format them on any
  // thread: a whole-table read may then hand it runs of rows formatted on
  // the pool (after columns(), in place of row()). Null: every row comes
  // through row().
  virtual plan::RowTextFormatter* text_formatter() { return nullptr; }
};

}  // namespace orvanta::sql::session
