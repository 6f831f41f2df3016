// The entry count of a named table as a read snapshot's descriptor records
// it, read without touching the table's pages (EXPLAIN and COUNT(*) use it).
//
// Layer: sql/select.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/cancel_token.h"
#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ReadTxn;
}

namespace orvanta::sql::select {

// None for a table the snapshot does not have; a tripped token (checked
// before and after the lookup) is "the operation was cancelled"; other
// storage errors pass through wrapped.
Result<std::optional<std::uint64_t>, SqlError> table_row_count(ReadTxn& txn, std::string_view table,
                                                               const CancelTokenRef& cancel);

}  // namespace orvanta::sql::select
