// Decorrelated WHERE conjuncts: a correlated [NOT] EXISTS, [NOT] IN or
// comparison (on either side) with a COUNT, SUM, MIN or MAX or a plain column
// subquery over one catalog table, linked to the
// outer row by equalities between inner and outer columns, is answered by
// reading the inner table once (its own conjuncts as the filter) into a
// KeyedProbe keyed by the inner columns of those equalities, then probing
// it with each outer row's values, instead of running the subquery per row.
//
// Layer: sql/select. Planning is syntactic and never runs anything; a
// conjunct it cannot answer exactly like the per-row road is declined and
// stays on that road. Equality keys compare under the one collation both
// columns declare (a key whose columns differ declines). Residual conjuncts
// that read both rows are evaluated per candidate over the outer row
// followed by the fetched inner row. A select item that is such a scalar
// subquery is answered the same way for all rows at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/select/subquery/correlated_items.h"
#include "sql/select/subquery/outer_binding.h"
#include "sql/select/select_context.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// Test switch: when off, every correlated subquery runs per outer row.
// Process-wide; on by default.
void set_decorrelation_enabled(bool enabled) noexcept;
bool decorrelation_enabled() noexcept;
// How many conjuncts the keyed road has answered in this process, so tests
// can tell it from the per-row road.
std::size_t decorrelated_conjunct_count() noexcept;

// One conjunct planned for the keyed road.
struct DecorrelatedConjunct {
  enum class Form { Exists, In, ScalarCompare };
  Form form = Form::Exists;
  bool negated = false;                  // NOT EXISTS, NOT IN
  frontend::SelectStmt fetch;            // keys, then the value, then (residual) all inner columns
  std::vector<std::size_t> outer_keys;   // outer row positions, one per key
  std::vector<Collation> collations;     // one per key
  std::size_t value_offset = 0;          // fetched position of the IN value or COUNT argument
  bool has_value = false;                // IN, COUNT(column)
  std::size_t inner_offset = 0;          // fetched position of the first inner column (residual)
  std::optional<Expr> residual;          // over outer row ++ fetched row, columns as InputRefs
  std::optional<Expr> tested;            // IN: the tested value over the outer row
  std::optional<Collation> in_collation;  // IN: the comparison collation
  std::optional<std::string> aggregate;  // ScalarCompare: COUNT, SUM, MIN or MAX of the value; none: COUNT(*)
  bool grouped = false;                  // ScalarCompare: the fetch groups by the keys, its value the aggregate
  bool plain = false;                    // ScalarCompare: the one matching row's value, NULL without one;
                                         // more than one fails as the per-row road does
  std::optional<Expr> comparison;        // ScalarCompare: over outer row ++ [subquery value]; none for a select item
};

// The keyed plan of one WHERE conjunct, or none to leave it per row. Only for
// a SELECT over one FROM source whose rows are `columns` wide.
std::optional<DecorrelatedConjunct> plan_decorrelated(const BindingContext& context, const Expr& conjunct,
                                                      std::span<const TableColumn> columns);

// One planned conjunct answered for one outer row at a time: its inner
// table is read once (through `exec`, counted as answered) into a KeyedProbe
// that each outer row probes. A NULL outer key matches nothing. `plan` is
// borrowed and must outlive the probe.
class DecorrelatedProbe {
 public:
  static Result<DecorrelatedProbe, SqlError> build(const BindingContext& context, const SubqueryExecFn& exec,
                                                   const DecorrelatedConjunct& plan,
                                                   std::span<const TableColumn> columns, const SelectContext& settings);
  // The probe of an EXISTS or NOT EXISTS conjunct with one key and no
  // residual, from the non-NULL INTEGER values of its inner key column as the
  // caller read them in place of the fetch (counted as answered).
  static DecorrelatedProbe of_integer_keys(const DecorrelatedConjunct& plan, std::vector<std::int64_t> keys,
                                           std::span<const TableColumn> columns, const SelectContext& settings,
                                           const CancelFlag* cancel);
  DecorrelatedProbe(DecorrelatedProbe&&) noexcept;
  ~DecorrelatedProbe();

  // Whether the conjunct holds for `outer` (columns.size() values).
  Result<bool, SqlError> holds(std::span<const Value> outer);

  // Whether every probe's conjunct holds for `outer`, as filter_decorrelated
  // decides it: the values of plain scalar subqueries are taken first (more
  // than one matching row fails even where another conjunct turns the row
  // down), then the conjuncts are tested in order up to the first that fails.
  static Result<bool, SqlError> all_hold(std::span<DecorrelatedProbe> probes, std::span<const Value> outer);

 private:
  struct State;
  DecorrelatedProbe(const DecorrelatedConjunct& plan, std::unique_ptr<State> state);

  const DecorrelatedConjunct& plan_;
  std::unique_ptr<State> state_;
};

// Keeps the rows for which every planned conjunct holds. The inner tables
// are read (through `exec`) only when some row is left to test; a plain
// scalar subquery's values are taken for every given row before any conjunct
// drops one. Polls before rows 0, 256, 512, ...
Result<std::vector<Row>, SqlError> filter_decorrelated(const BindingContext& context, const SubqueryExecFn& exec,
                                                       std::span<const DecorrelatedConjunct> plans,
                                                       std::vector<Row> rows, std::span<const TableColumn> columns,
                                                       const SelectContext& settings);

// The plan of a select item that is a correlated scalar subquery of the
// ScalarCompare shapes, or none to leave it per row.
std::optional<DecorrelatedConjunct> plan_scalar_item(const BindingContext& context, const Expr& item,
                                                     std::span<const TableColumn> columns);

// Appends to every row the value of each planned item, in order: one read of
// each item's table for all rows. Polls before rows 0, 256, 512, ...
Result<void, SqlError> append_scalar_items(const BindingContext& context, const SubqueryExecFn& exec,
                                           std::span<const DecorrelatedConjunct> items, std::vector<Row>& rows);

}  // namespace orvanta::sql::select
