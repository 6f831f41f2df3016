// Schema-level edits behind ALTER TABLE, kept apart from the executor so that
// each works on plain values.
//
// Layer: sql/ddl. No edit rewrites stored rows: a removed column's physical
// slot joins the dropped slots and every other column keeps its slot; an
// appended column takes the next slot after all live and dropped ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/rows/table_schema.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::ddl {

// `schema` without the non-key column at logical position `position`: later
// positions move down by one in columns, primary key, index keys, ANN filter
// columns and foreign keys; a table CHECK whose lower-cased text contains the
// column's name is left out. A key column is a broken invariant.
TableSchema without_column(const TableSchema& schema, std::size_t position);

// The schema derived again from its own parts (after columns, indexes or
// foreign keys were appended); the `strict` setting is kept.
TableSchema rebuild(TableSchema schema);

// ASCII-lower-cased copies.
std::vector<std::string> lowercased_names(const std::vector<std::string>& names);

// The pending deferred foreign-key checks follow a renamed column or table
// (all names lower-cased): each check that names it is followed, at the end
// of the list, by a renamed copy; the originals then match no constraint.
void rename_column_in_deferred_checks(WriteTxn& txn, std::string_view table, std::string_view old_name,
                                      std::string_view new_name);
void rename_table_in_deferred_checks(WriteTxn& txn, std::string_view old_name, std::string_view new_name);

}  // namespace orvanta::sql::ddl
