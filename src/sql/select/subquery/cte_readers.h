// The SELECTs of a statement that name one WITH item as a FROM or joined
// table, and how the statement takes each one's answer.
//
// Layer: sql/select. The walk covers the main body (a SELECT, a set
// operation, or INSERT, UPDATE and DELETE with their sources, SET values,
// conditions and RETURNING lists), the bodies of the WITH items after the
// named one, derived tables, and the subqueries of every expression.
// Recursion follows the tree's height, which the parser caps.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/frontend/query.h"

namespace orvanta::sql::select {

enum class ReaderSite : std::uint8_t {
  Once,        // run once without an outer row: a main body, a non-lateral derived table, a WITH body
  Expression,  // an expression's subquery: run per outer row, maybe reading its columns
  Other,       // anywhere else (a lateral derived table, a recursive WITH term)
};

struct CteReader {
  const frontend::SelectStmt* select = nullptr;
  ReaderSite site = ReaderSite::Once;
};

struct CteReaders {
  std::vector<CteReader> readers;
  // Every WITH name declared in the walked trees, lower-cased: a joined
  // table of that name may not be the stored table.
  std::set<std::string, std::less<>> with_names;
  // A WITH list in the walked trees declares the item's name again.
  bool shadowed = false;
};

// The readers of item `item` of `query` (its name lower-cased).
CteReaders find_cte_readers(const frontend::SelectQuery& query, std::size_t item);

}  // namespace orvanta::sql::select
