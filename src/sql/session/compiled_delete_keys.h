// The keys of a compiled DELETE whose WHERE names the whole primary key:
// every key column equal to a literal or parameter, except one that is
// `IN (SELECT ...)` over a one-table SELECT reading no column of the target
// row.
//
// Layer: sql/session. The subquery runs once per statement, before any row
// goes, as on the general road; its NULLs match nothing (a row is taken
// only when IN is true). The SELECT evaluates columns, literals, parameters
// and operators only, so running it again on the general road changes
// nothing. Whatever a run cannot bind exactly to the key columns sends the
// statement to the general road, which answers or refuses it.
#pragma once

#include <optional>
#include <vector>

#include "sql/frontend/expr.h"
#include "sql/plan/single_table_select.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_schema.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::session {

class SubqueryKeyProgram {
 public:
  // None for any other WHERE, and for key columns whose stored bytes do not
  // decide equality (TEXT under a collation, INTERVAL by length).
  static std::optional<SubqueryKeyProgram> plan(const catalog::Catalog& catalog, const TableSchema& target,
                                                const Expr& where);

  // This run's encoded keys, ascending and each once, read in `txn` with the
  // statement's parameters; none when the general road must run the
  // statement (a value without an exact key, the subquery failed).
  std::optional<std::vector<KeyBuffer>> keys(WriteTxn& txn) const;

 private:
  // One key column: a literal, parameter $n, or the subquery's value.
  struct Part {
    DataType type;
    std::optional<Value> literal;
    std::size_t parameter = 0;
    bool from_subquery = false;
  };
  std::vector<Part> parts_;  // in primary-key order
  plan::SingleTableSelect select_;
};

}  // namespace orvanta::sql::session
