// A materialized view's `*` fixed to the columns it stood for at creation.
//
// Layer: sql/ddl. Stored as written, `SELECT * FROM t` would widen with every
// column added to t, and a refresh or a dump's load would then give rows of
// another width than the view's. The one `*` (or `q.*`) of the select list
// of a query that is one SELECT (with or without WITH) is replaced by the
// names of the columns it gave, in double quotes (`q."a", q."b"` for
// `q.*`). A query whose column count is not known from its text (a set
// operation, two wildcards) keeps its text; a change that widens what it
// reads is refused instead (matview_readers.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::sql::ddl {

// The query with its wildcard expanded to `columns` (the names of all the
// query's output columns, in order), or none when the text is kept.
std::optional<std::string> expand_select_star(std::string_view select_sql, const std::vector<std::string>& columns);

}  // namespace orvanta::sql::ddl
