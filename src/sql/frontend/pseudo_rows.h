// The qualified-reference check: after lowering, every table-qualified column
// reference is resolved against the FROM items visible where it stands and
// rewritten to the item's canonical qualifier (its lower-cased name or alias).
// A qualifier that matches nothing is refused unless it is a pseudo-row
// qualifier in force (old and new in trigger bodies and RETURNING lists); one
// that matches two items of one FROM clause is ambiguous. ON CONFLICT DO
// UPDATE sees the target and the pseudo-table excluded. Unqualified columns
// are not looked at.
//
// Layer: sql/frontend.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/frontend/statement.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

// One FROM item (or DML target) as qualifiers see it.
struct ScopeEntry {
  // The alias if any, else the name, ASCII-lower-cased; and, when that holds a
  // '.', also the part after the last '.' (s.t is selected by t too).
  std::vector<std::string> qualifiers;
  std::string canonical;  // the first of `qualifiers`

  // The alias, when present, replaces the name entirely.
  static ScopeEntry make(std::string_view name, const std::optional<std::string>& alias);
};

struct QualifierScopes {
  std::vector<std::vector<ScopeEntry>> scopes;  // innermost last
  std::vector<std::string> pseudo_qualifiers;   // accepted as they are when nothing matches
  // Keep unresolved and ambiguous references instead of refusing them, and
  // skip the re-check of CREATE VIEW bodies.
  bool allow_unresolved = false;
};

// SqlError::ColumnNotFound or AmbiguousColumn carrying "qualifier.column";
// a CREATE VIEW body that does not parse strictly gives that parse's error.
Result<void, SqlError> rewrite_pseudo_rows(QualifierScopes& scopes, Statement& statement);

}  // namespace orvanta::sql::frontend
