// Conditions of a join that read one FROM item, applied to that item before
// the join.
//
// Layer: sql/select. A conjunct of the WHERE or of a join's ON that reads the
// columns of one named FROM item and holds no subquery, aggregate, window or
// volatile call moves into a derived table over that item (the item's name
// and alias kept, so references resolve as before), which reads it through
// its access path: the join then pairs only the rows that pass. A conjunct
// moves only where that keeps the answer:
//   - a WHERE conjunct into an item that no outer join NULL-extends;
//   - an ON conjunct of an inner or left join into the item that join
//     brings in (a left join's rows that then meet no partner are
//     NULL-extended as when the condition failed);
//   - an ON conjunct of an inner join into an earlier item that no join up
//     to it NULL-extends.
// A later item whose conjuncts fit no index, and that its join could reach
// by key lookups (an ON equality on its one-column primary key or on an
// index's leading column), keeps its conditions: reading it whole would cost
// more than the lookups save. Items must be tables, WITH relations or earlier
// derived names with known columns, under distinct reference names; an
// unqualified column must name a column of exactly one item.
#pragma once

#include <optional>

#include "sql/frontend/query.h"
#include "sql/select/named_relation.h"

namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::select {

// Test-only switch: off, every condition stays where it was written (the
// differential tests compare the two roads). On by default.
void set_one_table_conditions_enabled(bool on) noexcept;
bool one_table_conditions_enabled() noexcept;

// The statement with its one-table conditions moved; none when none moves
// or the switch is off.
std::optional<frontend::SelectStmt> push_one_table_conditions(const catalog::Catalog& catalog,
                                                              const frontend::SelectStmt& select,
                                                              const CteMap* ctes);

}  // namespace orvanta::sql::select
