// RowReceiver: where Connection::execute_streamed hands the rows of a query.
//
// Layer: sql/session. The output names come once, then each row in order. A
// row's buffer may be reused once the call returns (keep a row by moving from
// it). False from either call ends the statement early, as a success: the
// rows not yet produced are never read.
#pragma once

#include <string>
#include <vector>

#include "sql/value/value.h"

namespace orvanta::sql::session {

class RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  virtual bool columns(const std::vector<std::string>& names) = 0;
  virtual bool row(Row& row) = 0;
};

}  // namespace orvanta::sql::session
