// One window partition larger than the statement's budget, computed as it is
// read back from a run in a spill file rather than held.
//
// Layer: sql/select. The partition's records ((window keys, row with its scan
// position last), in window order) are read by a few cursors at once: one
// that gives the rows out, one that reads each peer group ahead of it, one
// more beforehand for the values of the whole partition, and one per LAG or
// LEAD at its offset. Each row then goes, with its values, to the output
// stage. The values are the window road's: the same folding states
// (window_accumulators.h), in position order.
//
// The calls that stream: ROW_NUMBER, RANK, DENSE_RANK, NTILE (a pass ahead
// finds its argument); LAG and LEAD whose offset does not depend on the row;
// SUM, AVG, COUNT, MIN, MAX, FIRST_VALUE and LAST_VALUE over the whole
// partition, up to the row's last peer (the default frame with ORDER BY),
// ROWS from the partition's start to the row, or ROWS frames whose both
// bounds are offsets of at most kLargestStreamedRowsOffset rows (the frame's
// arguments are held, and each row's frame is folded afresh). A partition of
// any other call (a RANGE frame to the partition's end, a ROWS frame to it
// from an offset) is held.
#pragma once

#include <cstddef>
#include <vector>

#include "common/result.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/spill/spill_file.h"
#include "sql/select/window/window_road.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

class SpillWindowOutput;

bool partition_streams(const WindowCalls& calls);

struct StoredPartition {
  const SpillFile& file;
  std::vector<SpillBlock> run;
  std::size_t rows = 0;
};

// The window keys: `partition_keys` PARTITION BY values, then the ORDER BY's,
// compared by `directions` and `collations`; the scan position after them.
Result<void, SqlError> stream_partition(const StoredPartition& partition, const WindowCalls& calls,
                                        const PipelineInput& input, std::size_t partition_keys,
                                        std::span<const sql::OrderByItem> directions,
                                        std::span<const std::optional<Collation>> collations,
                                        SpillWindowOutput& output);

}  // namespace orvanta::sql::select
