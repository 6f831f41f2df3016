// RowTextFormatter: a receiver of rows that turns each row into text on its
// own, so that a long read can format runs of rows on several threads and
// hand the runs' texts over in order.
//
// Layer: sql/plan.
#pragma once

#include <cstddef>
#include <string>

#include "sql/value/value.h"

namespace orvanta::sql::plan {

class RowTextFormatter {
 public:
  virtual ~RowTextFormatter() = default;
  // Appends the text of `row` as a row that is not the result's first. Called
  // on any thread, several at once: it reads only what the formatter fixed
  // before the rows began.
  virtual void format_row(const Row& row, std::string& out) const = 0;
  // Takes the text of the next `rows` rows (format_row's, one after the
  // other), in result order, one call at a time; the text may be taken
  // from. False ends the statement early, as a success.
  virtual bool take_rows(std::string& text, std::size_t rows) = 0;
};

}  // namespace orvanta::sql::plan
