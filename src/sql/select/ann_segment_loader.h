// Obtaining the ANN index of a table when the cache has none: from the
// table's persisted segment when one exists and matches, else rebuilt from
// the table's rows.
//
// Layer: sql/select.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "sql/plan/entry_source.h"
#include "sql/select/ann_cache.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ReadTxn;
}

namespace orvanta::sql::select {

struct AnnLoadRequest {
  plan::EntrySource& source;  // reads `txn`
  ReadTxn& txn;
  const TableSchema& table;
  const SqlAnnIndexSpec& spec;
  std::uint64_t generation;   // of the entry when built here
  const CancelFlag* cancel;
};

// The index, or null when the table has no row with a non-NULL vector.
Result<SharedAnnEntry, SqlError> load_sql_ann_segment(const AnnLoadRequest& request);

}  // namespace orvanta::sql::select
