// The materialized views that read a table, held to a change of that table.
//
// Layer: sql/ddl. A materialized view keeps its query as text and runs it
// again at every refresh and when a dump loads: a change to a table it reads
// (DROP TABLE, RENAME TO, DROP, RENAME or ADD COLUMN) must leave that query
// binding, reading only relations that exist, and giving as many columns as
// the view has. A reader is found by binding its query (statement_names.h),
// through the views it reads; one that does not bind now is no reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::catalog {
class Catalog;
struct MatviewDef;
}  // namespace orvanta::sql::catalog

namespace orvanta::sql::ddl {

// The names of the materialized views other than `table` whose query, bound
// against the catalog as it is, reads `table` (lower-cased), by name; one
// without its backing table (its rows never arrived) reads nothing.
std::vector<std::string> matviews_reading(const catalog::Catalog& catalog, std::string_view table);

// The names of the materialized views whose query, bound against the catalog
// as it is, reads view `view` (lower-cased), also through other views.
std::vector<std::string> matviews_reading_view(const catalog::Catalog& catalog, std::string_view view);

// Refuses with "<change>: materialized view '<m>' depends on it" the first
// of `readers` whose query, bound against the catalog as it is now, fails,
// reads a relation nothing holds or gives another number of columns than
// the view has.
Result<void, SqlError> check_matview_readers(const catalog::Catalog& catalog, const std::vector<std::string>& readers,
                                             std::string_view change);

// The views the materialized view's query reads, also through other views;
// none when it does not bind.
std::vector<std::string> views_read_by(const catalog::Catalog& catalog, const catalog::MatviewDef& matview);

// The refusal of a change that `readers` (not empty) stand in the way of.
SqlError matview_reader_refusal(std::string_view change, std::string_view reader);

}  // namespace orvanta::sql::ddl
