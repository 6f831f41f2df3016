// The creation of an index's tree, under the name index_tree_name gives it.
//
// Layer: sql/catalog. "__idx_<table>_<index>" joins two names with "_", so two
// indexes can meet on one tree name (index "b_c" of table "a" and index "c"
// of table "a_b"); the second is refused naming the first.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::catalog {

class Catalog;

// Creates the tree of index `index` of table `table` (stored names). A tree
// of that name already there: Unsupported "cannot store index '<index>' of
// '<table>': its storage name '<tree>' is that of index '<other>' of
// '<owner>'" (or "... is taken" when no index of the catalog has it).
Result<void, SqlError> create_index_tree(WriteTxn& txn, const Catalog& catalog, std::string_view table,
                                         std::string_view index);

// The same refusal for `tree`, the name index `index` of `table` would take.
SqlError index_tree_taken(const Catalog& catalog, std::string_view table, std::string_view index,
                          std::string_view tree);

}  // namespace orvanta::sql::catalog
