// Queries that change data: WITH items whose bodies are INSERT, UPDATE or
// DELETE (their RETURNING rows become the item's rows), and a main body that
// is one of them.
//
// Layer: sql/write. The items run in list order inside the caller's write
// transaction, each exactly once whether or not anything reads it; later
// items and the main body read the tables as the earlier items left them.
// The query source of an INSERT body sees the WITH items before it; the
// query of that source may not hold data-modifying items of its own.
#pragma once

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/write/write_result.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct SelectQuery;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

// The query's rows as `returned` (affected 0) for a SELECT or set-operation
// body; a data-modifying main body gives its own count and RETURNING rows.
Result<WriteResult, SqlError> run_modifying_query(WriteTxn& txn, catalog::Catalog& catalog,
                                                  const frontend::SelectQuery& query);

}  // namespace orvanta::sql::write
