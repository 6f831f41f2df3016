// Fused full-text scans: SELECTs over one table whose whole WHERE clause is
// one `column @@ query` answered from the column's full-text index alone,
// without reading a table row.
//
// Layer: sql/select. Both return none (not applicable) for any shape they do
// not cover, and the statement then takes the general road with the same
// result; they run only over read snapshots.
//
// The match scan serves select lists and ORDER BY items made of primary-key
// columns, for a query that is an AND of plain lexemes (the index decides)
// or a pure phrase (the stored positions decide). Its rows go through the
// SELECT pipeline for projection, ORDER BY, LIMIT and OFFSET, so names and
// order are the general road's.
//
// The ranked top-k serves `SELECT id, ts_rank(doc, q) ... WHERE doc @@ q'
// ORDER BY <the rank> LIMIT k` over a TSVECTOR column and a one-column
// INTEGER primary key: it scores each matching document with TS_RANK's
// formula from the index's position words and keeps the k best in a heap
// (ties by ascending key, as the general road's stable sort leaves them).
#pragma once

#include <optional>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/query_result.h"
#include "sql/rows/table_schema.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

Result<std::optional<plan::QueryResult>, SqlError> fused_fts_ranked_topk(plan::EntrySource& source,
                                                                         const TableSchema& table,
                                                                         const frontend::SelectStmt& select,
                                                                         const CancelFlag* cancel);

Result<std::optional<plan::QueryResult>, SqlError> fused_fts_match_scan(plan::EntrySource& source,
                                                                        const TableSchema& table,
                                                                        const frontend::SelectStmt& select,
                                                                        const CancelFlag* cancel);

}  // namespace orvanta::sql::select
