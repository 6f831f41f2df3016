// The covering-index walk: the rows of a one-table SELECT read from the
// entries of one secondary index alone, when the index key and the primary
// key hold every column the output and the WHERE clause read.
//
// Layer: sql/plan. The walk never reads the table's own tree. The WHERE
// clause is evaluated again on each assembled row (the bounds only narrow the
// walk), so its answer is the same as a scan that fetches the rows.
#pragma once

#include <optional>

#include "common/result.h"
#include "sql/plan/access_path.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/query_result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::plan {

struct SingleTableSelect;

// The result through the index `path` walks; none (nothing read) when `path`
// is not a secondary-index walk or the index does not cover the columns.
Result<std::optional<QueryResult>, SqlError> covering_index_select(const SingleTableSelect& prepared,
                                                                   const AccessPath& path, EntrySource& source,
                                                                   const CancelFlag* interrupt);

}  // namespace orvanta::sql::plan
