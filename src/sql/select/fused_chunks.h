// Parallel leaf chunks of the fused roads: a read snapshot's table split into
// runs of 32 leaf pages, each walked on the pool (oneTBB), the results kept
// in chunk order so that merging them in that order is the key order of one
// sequential walk.
//
// Layer: sql/select (internal to the fused roads). Only a read snapshot
// walks in chunks: its pages never change. Each chunk counts its cells in the
// transaction's scan counters, charges inline values to the read budget, and
// polls the statement's flag and the transaction's token before each leaf;
// overflow chains are read one at a time (the transaction reads them through
// one cursor).
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/read_budget.h"
#include "common/storage_error.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "sql/rows/read_tally.h"
#include "sql/rows/table_schema.h"
#include "sql/select/fused_scans.h"
#include "txn/read_txn.h"

namespace orvanta::sql::select {

inline constexpr std::size_t kChunkLeaves = 32;
inline constexpr std::size_t kParallelLeaves = 256;

// What the chunks of one parallel walk share.
struct ChunkScan {
  ReadTxn& txn;
  const CancelFlag* cancel;
  std::vector<ScanCounterRef> counters;  // gathered on the statement's thread
  std::mutex overflow_mutex;             // the transaction reads one chain at a time
};

// Hands every live entry of `leaves`, in order, to `step`
// (Result<void, SqlError>(EntryBytes key, EntryBytes value)).
template <class F>
Result<void, SqlError> walk_chunk(ChunkScan& scan, std::span<const SharedPage> leaves, F&& step) {
  ReadTally tally(scan.txn.manager(), scan.counters);
  for (const SharedPage& leaf : leaves) {
    if (is_cancelled(scan.cancel) || cancel_requested(scan.txn.cancel_token)) {
      return std::unexpected(scan_interrupted());
    }
    for (std::size_t slot = 0; slot < leaf->cell_count(); ++slot) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(*leaf, slot);
      tally.count();
      if (cell.value_type == ValueType::Tombstone) continue;
      if (cell.value_type == ValueType::Overflow) {
        if (cell.value.size() < kOverflowRefSize) return std::unexpected(SqlError(StorageError::DatabaseCorrupted{}));
        const OverflowRef ref = OverflowRef::decode(cell.value);
        std::unique_lock lock(scan.overflow_mutex);
        auto value = scan.txn.read_overflow(ref.first_page, ref.total_length);
        lock.unlock();
        if (!value) return std::unexpected(SqlError(std::move(value.error())));
        ORV_CHECK(step(plan::EntryBytes(cell.key), plan::EntryBytes(value->data(), value->size())));
        continue;
      }
      auto charged = charge_read_budget(scan.txn.read_budget, cell.value.size());
      if (!charged) return std::unexpected(SqlError(std::move(charged.error())));
      ORV_CHECK(step(plan::EntryBytes(cell.key), plan::EntryBytes(cell.value)));
    }
  }
  return {};
}

// The table's leaf pages when a parallel walk pays: the arena has at least 2
// threads and the table at least 256 leaves; none otherwise.
inline Result<std::optional<std::vector<SharedPage>>, SqlError> parallel_leaves(ReadTxn& txn,
                                                                               const TableSchema& table) {
  using None = std::optional<std::vector<SharedPage>>;
  if (tbb::this_task_arena::max_concurrency() < 2) return None();
  auto leaves = txn.leaf_pages(table.name);
  if (!leaves) return std::unexpected(SqlError(std::move(leaves.error())));
  if (leaves->size() < kParallelLeaves) return None();
  return None(std::move(*leaves));
}

// Runs `chunk` (Result<R, SqlError>(ChunkScan&, std::span<const SharedPage>))
// over every run of kChunkLeaves leaves on the pool; the results in chunk
// order.
template <class R, class F>
std::vector<Result<R, SqlError>> run_chunks(ReadTxn& txn, const CancelFlag* cancel,
                                            std::span<const SharedPage> leaves, F&& chunk) {
  const std::size_t chunks = (leaves.size() + kChunkLeaves - 1) / kChunkLeaves;
  ChunkScan scan{txn, cancel, txn.scan_counters(), {}};
  std::vector<std::optional<Result<R, SqlError>>> results(chunks);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      const std::size_t first = c * kChunkLeaves;
      results[c].emplace(chunk(scan, leaves.subspan(first, std::min(kChunkLeaves, leaves.size() - first))));
    }
  });
  std::vector<Result<R, SqlError>> out;
  out.reserve(chunks);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace orvanta::sql::select
