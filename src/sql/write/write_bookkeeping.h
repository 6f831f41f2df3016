// What a statement that changed a table's rows leaves behind: the catalog's
// record of written tables, and the dropped persisted ANN segment.
//
// Layer: sql/write. The catalog keeps, per transaction, the tables changed in
// any way, and for tables that so far only received plain INSERTs of INTEGER
// keys the smallest key inserted (stored as the key's two's-complement bits);
// its commit flush hands both to the engine's ANN bookkeeping.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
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

// Drops the table "__annseg_" + table (name as given, no case folding); a
// missing one is no error.
Result<void, SqlError> drop_ann_segment_table(WriteTxn& txn, std::string_view table);

}  // namespace orvanta::sql::write
