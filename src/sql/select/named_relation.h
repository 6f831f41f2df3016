// The names bound to materialised relations for one statement (CteMap): the
// rows of a derived table, a system relation or (later) a WITH item.
//
// Layer: sql/select. A relation (NamedRelation, row_set_relation.h) is built
// once and then shared read-only. Map keys are ASCII-lower-cased names and
// are matched byte for byte.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "sql/select/row_set_relation.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::select {

using CteMap = std::map<std::string, SharedRelation, std::less<>>;

// The relation bound to `lowered`, or null.
SharedRelation find_relation(const CteMap& ctes, std::string_view lowered);

// The name a derived table in FROM is bound under: "__orvanta_from_" + k
// (0 for the first FROM item, k for the k-th join).
std::string synthetic_from_name(std::size_t k);

// The system relation `lowered` names (when no table or view hides it), read
// now with every column Binary; null when there is none.
Result<SharedRelation, SqlError> system_relation(const catalog::Catalog& catalog,
                                                 std::string_view lowered,
                                                 const CancelTokenRef& cancel);

}  // namespace orvanta::sql::select
