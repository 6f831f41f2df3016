#include "sql/select/fused/formatted_chunks.h"

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/pool_handoff.h"
#include "sql/plan/row_text_formatter.h"
#include "sql/plan/single_table_select.h"
#include "sql/rows/decode_plan.h"
#include "sql/select/fused/fused_chunks.h"

namespace orvanta::sql::select {

namespace {

// What one run of leaves gave: the text of its rows up to the end or up to a
// failure, and the failure.
struct RunText {
  std::string text;
  std::size_t rows = 0;
  std::optional<SqlError> failure;
};

// The runs' text buffers, handed back once taken: a run's text is some
// hundred KiB, which a fresh allocation would map (and fault in) and a free
// would unmap, stopping every thread of the process to flush its mappings.
class TextBuffers {
 public:
  std::string take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::string text = std::move(free_.back());
    free_.pop_back();
    return text;
  }
  void give_back(std::string text) {
    text.clear();
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(text));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
};

}  // namespace

bool formats_in_chunks(const plan::ProjectionPlan& projection) {
  using Kind = plan::ProjectionPlan::Kind;
  switch (projection.kind) {
    case Kind::StoredCells: return true;
    case Kind::AllColumns:
    case Kind::ColumnList:
      return projection.decode != nullptr && projection.decode->virtual_columns.empty() &&
             projection.decode->requested_defaults.empty();
    case Kind::Expressions: return false;
  }
  return false;
}

Result<std::optional<std::vector<PageId>>, SqlError> leaves_to_format(ReadTxn& txn, const TableSchema& table) {
  if (tbb::this_task_arena::max_concurrency() < 2) return std::optional<std::vector<PageId>>();
  return table_leaves(txn, table, kFormatLeaves);
}

Result<void, SqlError> format_rows_in_chunks(ReadTxn& txn, const TableSchema& table,
                                             const plan::ProjectionPlan& projection,
                                             std::span<const PageId> leaves, plan::RowTextFormatter& formatter,
                                             const CancelFlag* cancel) {
  const std::size_t runs = (leaves.size() + kFormatRunLeaves - 1) / kFormatRunLeaves;
  ChunkScan scan{txn, cancel, txn.scan_counters(), {}};
  // Set by the in-order stage once a run failed or was refused: no run is
  // started after it, and the runs under way are dropped.
  std::atomic<bool> ended{false};
  std::optional<SqlError> failure;
  std::size_t next = 0;
  const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());

  // The stages run on the pool's threads: what was set here reaches them
  // through the bodies handed over, a serial stage's runs follow each other,
  // a run's text passes from its formatting thread to the taking one, and
  // what the stages did is seen here after the pipeline.
  PoolHandoff handoff;
  PoolInOrder starting;
  PoolInOrder taking;
  auto start = [&](tbb::flow_control& control) -> std::size_t {
    const PoolInOrder::Run in_order(starting);
    if (next == runs || ended.load(std::memory_order_relaxed)) {
      control.stop();
      return 0;
    }
    return next++;
  };
  TextBuffers buffers;
  auto format = [&](std::size_t run) -> PoolHandedItem<RunText> {
    RunText out;
    if (ended.load(std::memory_order_relaxed)) return PoolHandedItem<RunText>(std::move(out));
    out.text = buffers.take();
    const std::size_t first = run * kFormatRunLeaves;
    Row row;
    auto walked = walk_chunk(scan, leaves.subspan(first, std::min(kFormatRunLeaves, leaves.size() - first)),
                             [&](plan::EntryBytes key, plan::EntryBytes value) -> Result<void, SqlError> {
                               ORV_CHECK(plan::project_stored_entry_into(projection, table, key, value, cancel, row));
                               formatter.format_row(row, out.text);
                               ++out.rows;
                               return {};
                             });
    if (!walked) out.failure = std::move(walked.error());
    return PoolHandedItem<RunText>(std::move(out));
  };
  auto take = [&](PoolHandedItem<RunText> item) {
    const PoolInOrder::Run in_order(taking);
    RunText run = std::move(item).take();
    if (ended.load(std::memory_order_relaxed)) return;
    const bool more = formatter.take_rows(run.text, run.rows);
    buffers.give_back(std::move(run.text));
    if (!more) {
      ended.store(true, std::memory_order_relaxed);
      return;
    }
    if (run.failure) {
      failure = std::move(run.failure);
      ended.store(true, std::memory_order_relaxed);
    }
  };
  // The stages hold the copies of the bodies the pool threads ran: they are
  // freed after the join is stated (see PoolHandoff).
  const auto stages =
      tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order, handoff.hand(start)) &
      tbb::make_filter<std::size_t, PoolHandedItem<RunText>>(tbb::filter_mode::parallel, handoff.hand(format)) &
      tbb::make_filter<PoolHandedItem<RunText>, void>(tbb::filter_mode::serial_in_order, handoff.hand(take));
  tbb::parallel_pipeline(2 * threads, stages);
  handoff.joined();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace orvanta::sql::select
