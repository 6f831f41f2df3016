// The key prefix of a prepared WHERE clause, taken from each run's values
// without planning the clause again.
//
// Layer: sql/plan. A WHERE that is only equalities `column = $n` or
// `column = literal` (either side), one per column, over the leading columns
// of a primary key of two or more columns and fewer than all of them, is
// planned by plan_access_path as a key prefix that decides the WHERE whenever
// every value has its column's own type. The template holds the columns'
// types and value sources from the statement's preparation; it is kept with
// the prepared statement, so it lives exactly as long as the schema copy it
// was built over.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sql/plan/access_path.h"

namespace orvanta::sql::plan {

class KeyPrefixTemplate {
 public:
  // None unless `where` has the shape above over `table`.
  static std::optional<KeyPrefixTemplate> of(const TableSchema& table, const Expr& where);

  // The encoded prefix of `params` into `prefix` (cleared first): true when
  // plan_access_path would plan exactly this prefix and find it deciding the
  // WHERE; false (`prefix` to be ignored) when a value is missing or of
  // another type than its column's, for the planner to decide.
  bool encode(std::span<const Value> params, KeyBuffer& prefix) const;

  // The same as the path plan_access_path gives.
  std::optional<PkPrefixScan> scan(std::span<const Value> params) const;

 private:
  struct Part {
    TypeTag type;                             // the column's
    std::variant<Value, std::size_t> source;  // a literal, or parameter number (from 1)
  };
  // The value of `part` in this run, or null when its parameter is missing.
  static const Value* value_of(const Part& part, std::span<const Value> params);

  std::vector<Part> parts_;  // in key order
};

}  // namespace orvanta::sql::plan
