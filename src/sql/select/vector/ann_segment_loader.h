// Obtaining the ANN index of a table when the cache has none: from the
// table's persisted segment when one exists and matches, else rebuilt from
// the table's rows.
//
// Layer: sql/select.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "sql/plan/entry_source.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ReadTxn;
}
namespace orvanta::vector {
struct SegmentError;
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

// The index, or null when the table has no row with a non-NULL vector:
// the persisted segment of the table ("__annseg_" + table) when it passes
// every check, else rebuilt from the rows. A damaged segment is reported on
// standard error ("orvanta-sql: ANN segment for `t` REFUSED as corrupt
// (...)"); an outdated one (format, configuration, identity, table changed
// since) silently. Either way the reason travels in the built entry's
// refusal. Cancellation and storage errors fail the load.
Result<SharedAnnEntry, SqlError> load_sql_ann_segment(const AnnLoadRequest& request);

// The persisted segment alone: its entry when it passes every check, else
// none, with the reason when a segment was stored but refused (reported as
// load_sql_ann_segment reports it). Nothing is built.
struct PersistedAnnLoad {
  std::shared_ptr<SqlAnnCacheEntry> entry;
  std::optional<std::string> refusal;
};
Result<PersistedAnnLoad, SqlError> load_persisted_sql_ann(const AnnLoadRequest& request);

// (root page id, root page checksum) of a table in the snapshot: any
// committed change to the table gives it a new one. None when absent.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>, SqlError> read_table_root_stamp(
    ReadTxn& txn, std::string_view table);

// Cancelled -> the interruption error; OutOfMemory -> "ANN segment
// allocation failed in {place}"; else "ANN segment operation failed: {}".
SqlError ann_error_to_sql(const vector::SegmentError& e);

}  // namespace orvanta::sql::select
