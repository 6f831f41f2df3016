// Key lookups for a WHERE clause that lists its rows' keys: with a top-level
// conjunct `key IN (c1, c2, ...)` or `key = ANY(array)` over a primary-key
// column of INTEGER (or binary TEXT) whose earlier key columns each have a
// top-level `column = constant`, a scan that would walk the table fetches
// the listed keys instead: whole keys by one lookup each, or, when later key
// columns stay open, each listed leading part of the key as one key range.
//
// Layer: sql/plan. An execution choice, not a plan: the access path and
// EXPLAIN stay what the planner chose. The scan applies the rest of the WHERE
// clause to every row it finds (the listing conjunct the keys come from is
// true on each, listed_keys_filter.h), and the keys are visited in ascending
// key order, so the rows are those of the walk they
// replace, in the same order; only rows actually read are charged to the read
// budget. As the walk would evaluate the WHERE clause on rows outside the
// list too, every other conjunct must be one that cannot fail on any row
// (a comparison of a column with a constant of its type, IS [NOT] NULL, or
// another key list): the error the walk would raise is never skipped.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "sql/frontend/expr.h"
#include "sql/plan/access_path.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::plan {

// The keys a walk may be narrowed to, and the order the walk gives its rows.
struct ListedKeys {
  std::vector<KeyBuffer> keys;         // encoded primary keys, ascending, distinct
  const IndexSchema* index = nullptr;  // rows in this index's entry order; none: key order
  // The keys are the encodings of the leading key columns only: every row
  // whose key starts with one of them is listed (one key range each; the
  // key encoding is prefix-free per column, so the ranges do not overlap
  // and stand in the keys' order).
  bool prefixes = false;
  // The WHERE conjuncts the keys come from: true on every row found under
  // them, so a scan may leave them untested (listed_keys_filter.h). Only the
  // listing of the listed column: the `column = constant` conjuncts that fix
  // other key columns are still tested.
  std::vector<const Expr*> decided;
};

// The values a conjunct lists for one column: `column IN (items)` (not
// negated) or `column = ANY(array)`; `constant` is false when an item or the
// array is not a constant the key lookups may read (the conjunct then lists
// no keys). NULL items and elements are dropped, and a NULL array lists
// nothing: they match no row.
struct ColumnListing {
  std::size_t column = 0;
  std::vector<Value> values;
  bool constant = true;
};

// The listing of `conjunct` over `table`; none for another shape or a
// column the table lacks. Reads the statement's bound parameters.
std::optional<ColumnListing> column_listing(const Expr& conjunct, const TableSchema& table);

// The keys that a walk along `path` under `where` may be narrowed to; none
// when the path is not such a walk (a full scan, a key prefix or range, a
// walk of an index on plain columns) or no conjunct qualifies. A qualifying
// conjunct is `column IN (items)`, not negated, whose every item is a
// constant (literal or bound parameter), or `column = ANY(array)` over a
// constant array (a bound parameter or ARRAY[...] of constants), on a key
// column whose earlier key columns are each fixed by a `column = constant`
// conjunct; every item (element) and fixed value must be one the `=` key
// lookup would convert exactly to its column's type. NULL items are dropped
// (they match nothing), as is a NULL array. Key columns after the listed one
// that are fixed too narrow the keys further. One item without an exact key,
// or another conjunct that might fail, declines the lookups, leaving the
// statement to the walk. Reads the statement's bound parameters from the
// calling thread.
std::optional<ListedKeys> in_list_keys(const TableSchema& table, const Expr* where, const AccessPath& path);

// Whether `clause` cannot fail on any row of `table`: a comparison of a
// column with a constant its type takes, a column IS [NOT] NULL, or an AND /
// OR of such terms (as `expires_at IS NULL OR expires_at > $2`). A walk may
// then test rows beyond the ones a narrower road reaches without meeting an
// error that road would not.
bool clause_cannot_fail(const Expr& clause, const TableSchema& table);

// Whether every term of an AND / OR tree (any other node is one term)
// answers true to `term_cannot_fail`, so that the tree cannot fail either.
// Walked with an explicit stack: the nesting is the statement's.
template <class TermCannotFail>
bool and_or_cannot_fail(const Expr& clause, TermCannotFail&& term_cannot_fail) {
  std::vector<const Expr*> stack{&clause};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* b = e->as<Expr::BinaryOp>();
        b != nullptr && (b->op == frontend::BinaryOperator::And || b->op == frontend::BinaryOperator::Or)) {
      stack.push_back(b->left.get());
      stack.push_back(b->right.get());
    } else if (!term_cannot_fail(*e)) {
      return false;
    }
  }
  return true;
}

// Hands `step` the live entry stored under each listed key, in the order
// the replaced walk would meet them (an index's order: every found row is
// read first, then handed on); false from the step ends the visit. The
// source's interruption is polled before each key.
Result<void, SqlError> visit_keys(EntrySource& source, const TableSchema& table, const ListedKeys& listed,
                                  EntryStep& step);

template <class F>
Result<void, SqlError> visit_keys_with(EntrySource& source, const TableSchema& table, const ListedKeys& listed,
                                       F&& f) {
  struct Adapter final : EntryStep {
    std::remove_reference_t<F>& fn;
    explicit Adapter(std::remove_reference_t<F>& g) : fn(g) {}
    Result<bool, SqlError> entry(EntryBytes k, EntryBytes v) override { return fn(k, v); }
  } adapter(f);
  return visit_keys(source, table, listed, adapter);
}

// Turns the lookups off (process-wide) so that tests can hold them against
// the walks they replace; on by default.
void set_in_list_keys_enabled(bool on) noexcept;
bool in_list_keys_enabled() noexcept;

}  // namespace orvanta::sql::plan
