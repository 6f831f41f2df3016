// The large tables the SQL benchmarks read, written straight into the table
// tree of a write transaction (the SQLite peer's side: sqlite_fill in
// bench_peer.h).
#pragma once

#include <cstdint>

#include "sql/catalog/stored_row.h"
#include "sql/rows/table_row.h"
#include "sql/rows/table_schema.h"
#include "txn/write_txn.h"

namespace orvanta::bench {

// Stores row_of(i) for i in [first, end) in table `schema.name`, keyed by
// the schema's primary key. False at the first row that fails.
template <class RowOf>
bool fill_table(WriteTxn& txn, const sql::TableSchema& schema, std::int64_t first, std::int64_t end,
                RowOf&& row_of) {
  sql::KeyBuffer key;
  sql::Bytes value;
  for (std::int64_t i = first; i < end; ++i) {
    const sql::Row row = row_of(i);
    value.clear();
    sql::catalog::encode_row_key(schema.primary_key, row, key);
    if (!sql::encode_table_row(schema, row, value) || !txn.table_insert(schema.name, key, value)) return false;
  }
  return true;
}

}  // namespace orvanta::bench
