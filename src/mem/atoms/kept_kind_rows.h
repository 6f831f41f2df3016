// The live rows of one kind in one plaintext region, as a kind fetch selects
// them (the columns of kPlainAtomColumns, ascending id, the first `limit`),
// read from the atom table's tree with the rows of every subtree an earlier
// read met unchanged taken from what it kept.
//
// Pages are kept under the subtree's committed name (kept_subtrees.h). A
// kept leaf holds its decoded rows of the region and kind, with their expiry;
// a kept branch the names of its children, so that a read of an unchanged
// tree fetches its root alone. Expiry is decided at each read's own `now`.
//
// Layer: mem. Kept pages live with the database engine (its extension
// registry) and go when it closes; past a bound they start over empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/value/value.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// The rows, or none when this read cannot stand in for the statement (the
// kind held fewer than an eighth of the table's rows when last read, or was
// never read, or the limit is below an eighth of the table's rows: the
// index serves those better; a read budget in force, a connection inside a transaction, a table or column not
// as the engine makes it, a row it cannot read the same way, more rows than
// it keeps, any storage error): the caller then runs the statement.
std::optional<std::vector<sql::Row>> kept_kind_rows(sql::session::Connection& connection,
                                                    std::string_view atom_table,
                                                    std::int64_t region_id, std::string_view kind,
                                                    std::int64_t now, std::uint64_t limit);

// Notes how many rows the statement found for the kind, which decides
// whether the next read walks the tree.
void note_kind_rows(sql::session::Connection& connection, std::string_view atom_table,
                    std::int64_t region_id, std::string_view kind, std::uint64_t rows);

}  // namespace orvanta::mem
