// .dump [TABLE]: the open database's tables (or one of them) as SQL text that
// creates them again, one INSERT per row and then the table's indexes (with
// their kinds, expressions, collations and predicates), between BEGIN
// TRANSACTION and COMMIT; and sql_literal, the SQL literal of a value. A
// table comes after the tables its foreign keys reference, and a row after
// the row of its own table it references; TEMP tables belong to their
// session and are left out.
//
// Layer: cli. Views and triggers are not dumped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::cli {

// Writes the dump to `fd`. True when every table was dumped; false when one
// was missing or its rows could not be read (a comment line says which); the
// error of a failed write, after which nothing more is written.
Result<bool, std::error_code> dump_command(sql::session::Connection& connection,
                                           std::optional<std::string_view> table, int fd);

// Why the dump of the database (or of `table`) would not load, as an error
// line, or none: a materialized view that reads a view, which the dump does
// not write, or a table an older version let take the empty name. Asked
// before anything is written.
std::optional<std::string> dump_refusal(const sql::session::Connection& connection,
                                        std::optional<std::string_view> table);

// One literal per value, in order, that reads back as the same value.
std::vector<std::string> sql_literal(std::span<const sql::Value> values);

// How names are written: as stored (the listings), or as the dump writes
// them (dump_identifier).
enum class NameStyle : std::uint8_t { AsStored, Quoted };

// "CREATE TABLE name (\n  col TYPE[ NOT NULL] <clauses>,...[,\n  PRIMARY KEY (...)]\n);\n"
// with `table` written as given: each column's COLLATE, DEFAULT, GENERATED
// and CHECK, then the table's CHECK and FOREIGN KEY constraints; in the Quoted
// style also the UNIQUE constraints that made unnamed indexes.
std::string create_table_text(std::string_view table, const sql::TableSchema& schema,
                              NameStyle style);
// The index's key parts joined with ", ": a column's name, an expression's
// text in parentheses; in the Quoted style a column part compared under
// another collation than its column's with its COLLATE.
std::string index_key_list(const sql::IndexSchema& index, const sql::TableSchema& schema,
                           NameStyle style);

// The name bare when it is a plain identifier that the grammar reads as that
// name wherever the dump writes one, else in double quotes with inner double
// quotes doubled.
std::string dump_identifier(std::string_view name);

}  // namespace orvanta::cli
