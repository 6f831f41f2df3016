// Parallel leaf chunks of the fused roads: a read snapshot's table split into
// subtrees (single leaves mostly), runs of 32 of them walked on the pool
// (oneTBB), the results kept in chunk order so that merging them in that
// order is the key order of one sequential walk.
//
// Layer: sql/select (internal to the fused roads). Only a read snapshot
// walks in chunks: its pages never change. The subtrees are found from the
// upper branch pages alone (leaves may lie at different depths), and each
// chunk fetches its own pages one at a time (the transaction's held pages
// first, as a cursor does), holding none after it: the table is never in
// memory at once. Each chunk counts its
// cells in the transaction's scan counters, charges inline values to the
// read budget, and polls the statement's flag and the transaction's token
// before each leaf; overflow chains are read one at a time (the transaction
// reads them through one cursor).
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/pool_handoff.h"
#include "common/read_budget.h"
#include "common/storage_error.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/read_tally.h"
#include "sql/rows/table_schema.h"
#include "sql/select/fused/fused_scans.h"
#include "txn/read_txn.h"

namespace orvanta::sql::select {

inline constexpr std::size_t kChunkLeaves = 32;
inline constexpr std::size_t kParallelLeaves = 256;
// Deeper than any tree of 2^32 pages: a deeper walk is a cycle.
inline constexpr std::size_t kMaxTreeDepth = 64;

// What the chunks of one parallel walk share.
struct ChunkScan {
  ReadTxn& txn;
  const CancelFlag* cancel;
  std::vector<ScanCounterRef> counters;  // gathered on the statement's thread
  std::mutex overflow_mutex;             // the transaction reads one chain at a time
};

// A page the transaction holds, else a checked fetch for a scan that is not
// kept.
inline Result<SharedPage, SqlError> chunk_page(ReadTxn& txn, PageId id) {
  if (SharedPage held = txn.pages().shared(id)) return held;
  auto fetched = txn.fetch_for_scan(id);
  if (!fetched) return std::unexpected(SqlError(std::move(fetched.error())));
  return std::move(*fetched);
}

// Hands every live entry of the subtrees `roots`, in key order, to `step`
// (Result<void, SqlError>(EntryBytes key, EntryBytes value)).
template <class F>
Result<void, SqlError> walk_chunk(ChunkScan& scan, std::span<const PageId> roots, F&& step) {
  ReadTally tally(scan.txn.manager(), scan.counters);
  std::vector<std::pair<PageId, std::size_t>> stack;  // page and depth below its subtree root
  for (auto root = roots.rbegin(); root != roots.rend(); ++root) stack.emplace_back(*root, 0);
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    if (is_cancelled(scan.cancel) || cancel_requested(scan.txn.cancel_token)) {
      return std::unexpected(scan_interrupted());
    }
    const SharedPage leaf = ORV_TRY(chunk_page(scan.txn, id));
    if (leaf->page_type() == PageType::Branch) {
      if (depth >= kMaxTreeDepth) return std::unexpected(SqlError(StorageError::DatabaseCorrupted{}));
      const std::size_t children = leaf->cell_count() + (leaf->right_child() != kInvalidPageId ? 1 : 0);
      for (std::size_t i = children; i-- > 0;) stack.emplace_back(branch_node::child_at(*leaf, i), depth + 1);
      continue;
    }
    if (leaf->page_type() != PageType::Leaf) {
      return std::unexpected(SqlError(StorageError::InvalidPageType{id, static_cast<std::uint16_t>(leaf->page_type())}));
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

// Stored keys from `lower` to `upper` (inclusive, none: unbounded), as a
// primary-key range reaches them.
struct KeySpan {
  std::optional<KeyBuffer> lower;
  std::optional<KeyBuffer> upper;
};

// The table cut into at least 256 subtrees in key order: the branch pages
// from the root down are opened level by level until the cut has 256
// pages (each leaf staying a part of its own); none when the table has
// fewer than 256 leaves. Subtrees that the separators around them place
// wholly outside `range` are left out (and then 256 must remain).
Result<std::optional<std::vector<PageId>>, SqlError> table_subtrees(ReadTxn& txn, const TableSchema& table,
                                                                   const KeySpan& range = {});

// The table cut down to its leaves (the depth of its first leaf: a deeper
// leaf elsewhere stays inside its subtree), at least `at_least` of them;
// none for a smaller table. Only branch pages are read.
Result<std::optional<std::vector<PageId>>, SqlError> table_leaves(ReadTxn& txn, const TableSchema& table,
                                                                 std::size_t at_least);

// The table's subtrees when a parallel walk pays: the arena has at least 2
// threads and the table at least 256 leaves; none otherwise.
inline Result<std::optional<std::vector<PageId>>, SqlError> parallel_leaves(ReadTxn& txn,
                                                                           const TableSchema& table,
                                                                           const KeySpan& range = {}) {
  if (tbb::this_task_arena::max_concurrency() < 2) return std::optional<std::vector<PageId>>();
  return table_subtrees(txn, table, range);
}

// Runs `chunk` (Result<R, SqlError>(ChunkScan&, std::span<const PageId>))
// over every run of `per_chunk` subtrees on the pool; the results in chunk
// order.
template <class R, class F>
std::vector<Result<R, SqlError>> run_chunks(ReadTxn& txn, const CancelFlag* cancel,
                                            std::span<const PageId> leaves, F&& chunk,
                                            std::size_t per_chunk = kChunkLeaves) {
  const std::size_t chunks = (leaves.size() + per_chunk - 1) / per_chunk;
  ChunkScan scan{txn, cancel, txn.scan_counters(), {}};
  std::vector<std::optional<Result<R, SqlError>>> results(chunks);
  PoolHandoff handoff;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                    handoff.hand([&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t c = r.begin(); c != r.end(); ++c) {
                        const std::size_t first = c * per_chunk;
                        results[c].emplace(
                            chunk(scan, leaves.subspan(first, std::min(per_chunk, leaves.size() - first))));
                      }
                    }));
  handoff.joined();
  std::vector<Result<R, SqlError>> out;
  out.reserve(chunks);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace orvanta::sql::select
