// The part of a WHERE clause that a scan narrowed to listed keys still has to
// test on the rows it finds.
//
// Layer: sql/plan. A row found under a key of `key IN (c1, c2, ...)` makes
// that conjunct TRUE: its key equals one of the constants exactly (NULL items
// are dropped and cannot make the conjunct NULL once an item matched). The
// row then passes the whole clause exactly when it passes every other
// conjunct, which is all the narrowed scan tests; the list itself, a hash
// probe per row, is not tested again. Errors cannot differ either: the
// lookups are taken only when every conjunct cannot fail.
#pragma once

#include <optional>
#include <span>

#include "sql/frontend/expr.h"

namespace orvanta::sql::plan {

// `where` without the conjuncts in `decided` (pointers into `where`), as one
// AND of copies of the others in their order; none when nothing is left.
std::optional<Expr> filter_beyond_decided(const Expr& where, std::span<const Expr* const> decided);

}  // namespace orvanta::sql::plan
