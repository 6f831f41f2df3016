// What a statement that changed a table's rows leaves behind: the catalog's
// record of written tables, and the dropped persisted ANN segment.
//
// Layer: sql/write. The catalog keeps, per transaction, the tables changed in
// any way, and for tables that so far only received plain INSERTs of INTEGER
// keys the smallest key inserted (stored as the key's two's-complement bits),
// and for tables that so far only lost rows the INTEGER keys of those rows;
// its commit flush hands them to the engine's ANN bookkeeping.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}
namespace orvanta::sql {
class TableSchema;
}

namespace orvanta::sql::write {

struct InsertSummary {
  bool had_on_conflict = false;
  bool single_integer_key = false;
  bool integer_key_seen = false;
  std::int64_t smallest_key = 0;  // meaningful when integer_key_seen
  std::uint64_t rows = 0;
};

// The bookkeeping at the end of a plain INSERT.
void note_table_insert(catalog::Catalog& catalog, std::string_view table, const InsertSummary& s);

// After the row stored under `key` was deleted from `schema`'s table, noted
// by Catalog::note_table_delete: its INTEGER key goes on the commit's record
// of deleted rows; a table keyed otherwise is noted as written.
void note_row_deleted(catalog::Catalog& catalog, const TableSchema& schema, std::span<const std::uint8_t> key);

// Drops the table "__annseg_" + table (name as given, no case folding); a
// missing one is no error.
Result<void, SqlError> drop_ann_segment_table(WriteTxn& txn, std::string_view table);

}  // namespace orvanta::sql::write
