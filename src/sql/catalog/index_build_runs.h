// The sort of an ordered index build's entries within a fixed memory budget.
//
// Layer: sql/catalog. A build gathers (key, value) entries; once the entries
// held in memory pass the budget they are sorted into a run, the run is
// written into overflow chains of the write transaction (whose pages leave
// memory through the transaction's own spill, like any other changed page)
// and memory is emptied. The runs, and the entries still held, are merged at
// the end in key order: the same order, hence the same inserts and the same
// tree, as sorting every entry at once. A build whose entries fit the budget
// never writes a run. The chains are freed as the merge consumes them; a
// failed build leaves them in the transaction for its rollback.
//
// Sorting aside: a full buffer is handed to a pool thread, which sorts it and
// lays it out as run chunks while the build fills the other buffer; the
// chunks go into the transaction (on the build's thread, the only one that
// touches it) when the next buffer is full or the build ends. Runs are
// written in the same order with the same bytes as when each is sorted in
// place.
//
// Streaming: while every budget's entries come in strictly ascending key
// order, each above the last one before (rows whose index key follows the
// primary key), that order is already the order of one sort over all of
// them, so the entries go straight into the index instead of into runs: the
// same inserts in the same order, with no run written or read. The first
// budget out of order turns streaming off for good; its entries and all
// later ones go into runs as above, and the end merges them in.
//
// While streaming, the held entries are checked at every step (a sixteenth of
// the entries a budget holds, stream_step) rather than at a full budget:
// entries in order go into the index then, so a build of a table already in
// key order holds (and first touches) the memory of one step, not of a
// budget. A step out of order turns streaming off and the budget fills on.
//
// When every entry left for the merge sorts after the last one streamed, the
// merge appends them to the streamed ones: the order of one sort. When some
// do not (keys in order but for a few late ones), a build that must write
// the tree of one sorted pass merges the streamed tree itself, read a chunk
// at a time, with the runs and the held entries into a fresh tree that then
// takes its place (merge_with_tree); an insert that only needs the entries
// merges into the index as it stands. When no run was written (the late
// entries are the few held at the end), the streamed tree's cells go into
// the fresh tree a leaf at a time, copied whole between two late entries
// (merge_leaves_with_tree), rather than decoded and inserted one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/page_id.h"
#include "common/result.h"
#include "sql/rows/packed_entries.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class Page;
class WriteTxn;
}

namespace orvanta::sql::catalog {

// Bytes of entries a build holds (as PackedEntries::held_bytes counts them).
// Process-wide; tests set a few pages to force runs on small tables. Setting
// returns the previous budget.
std::size_t index_build_run_budget() noexcept;
std::size_t set_index_build_run_budget(std::size_t bytes) noexcept;
// Bytes of entries one buffer holds before it becomes a run: half the
// budget, as a build holds two while a run is sorted (one sorting, one
// filling).
std::size_t index_build_buffer_budget() noexcept;
// Whether runs are sorted on a pool thread while the build goes on (when the
// pool has threads); off, each run is sorted where it is written. The same
// runs either way; tests switch it to compare. Setting returns the previous.
bool set_index_build_sorts_aside(bool aside) noexcept;
// Whether the merge decides most of its matches on eight key bytes kept
// beside each source (past the prefix every key of the merge shares) before
// comparing whole keys. The same order either way; tests switch it to
// compare. Setting returns the previous.
bool set_index_build_merge_words(bool words) noexcept;

// Whether a merge of the streamed tree with the held entries alone (no run
// written) copies the tree's cells a leaf at a time (merge_leaves_with_tree)
// rather than entry by entry. The same tree either way; tests switch it to
// compare. Setting returns the previous.
bool set_index_build_copies_leaves(bool copies) noexcept;
bool index_build_copies_leaves() noexcept;

class SortedRuns {
 public:
  SortedRuns();
  ~SortedRuns();
  SortedRuns(const SortedRuns&) = delete;
  SortedRuns& operator=(const SortedRuns&) = delete;

  // Whether no run was written (nor is being sorted).
  bool empty() const noexcept;

  // Streams in-order budgets into `put(key, value)` (Result<void, SqlError>),
  // which must outlive the runs; set before the first `write_run`.
  template <class Put>
  void stream_into(Put& put) {
    stream_env_ = &put;
    stream_put_ = [](void* env, std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) {
      return (*static_cast<Put*>(env))(k, v);
    };
  }
  // Whether entries went straight into the index.
  bool streamed() const noexcept { return streamed_; }
  // Entries per streaming check under a budget of `budget` bytes: about
  // 12k entries under the default budget.
  static std::size_t stream_step(std::size_t budget) noexcept;
  // Whether the held entries are checked at each step (streaming is on and
  // no run was written).
  bool checks_steps() const noexcept { return stream_put_ != nullptr && runs_.empty(); }
  // A step's check of the held entries: true when they continue the stream
  // (the caller pauses its walk and calls write_run, which streams them);
  // false turns streaming off.
  bool step_continues(const PackedEntries& entries);

  // Sorts `entries` into a new run written to the transaction (or streams
  // them, see above), and empties them (their bytes are freed; the entry
  // list keeps its room). Sorting aside, `entries` is exchanged for the
  // other buffer, empty, with the same room.
  Result<void, SqlError> write_run(WriteTxn& txn, PackedEntries& entries);

  // Waits for the run being sorted aside and writes it, and frees the second
  // buffer; after the last write_run and before follows_stream (the merges
  // call it themselves).
  Result<void, SqlError> finish_runs(WriteTxn& txn);

  // The entries left in memory after a streamed scan, streamed as well; false
  // (nothing put, streaming off) when they do not continue the ascending
  // order: they go to the merge.
  Result<bool, SqlError> finish_stream(const PackedEntries& held);

  // Whether every entry of the runs and of `held` sorts after the last
  // entry streamed (true when nothing was streamed).
  bool follows_stream(const PackedEntries& held) const;

  // Hands every entry of the runs and of `held` to `put(key, value)` in
  // ascending key order (equal keys in the order their runs were written,
  // `held` last), freeing each chunk of a run once it is consumed. `put`
  // returns an error to stop.
  template <class Put>
  Result<void, SqlError> merge(WriteTxn& txn, const PackedEntries& held, Put&& put) {
    return merge(txn, std::nullopt, held, &put, put_fn<Put>());
  }

  // The same with the entries of `tree` (the streamed ones) first among
  // equal keys, read a chunk at a time while no walk is open; `put` writes
  // to another tree. `tree` is left as it was.
  template <class Put>
  Result<void, SqlError> merge_with_tree(WriteTxn& txn, std::string_view tree, const PackedEntries& held, Put&& put) {
    return merge(txn, tree, held, &put, put_fn<Put>());
  }

  // merge_with_tree when no run was written (empty()): the streamed tree is
  // read a batch of leaves at a time, and the cells of a leaf that sort
  // between two held entries go on as they are, through `append(leaf, from,
  // to)` (Result<std::size_t, SqlError>: how many of the cells [from, to) of
  // `leaf` went in at the other tree's right edge, see
  // WriteTxn::table_append_cells); the cell that stopped it, and the held
  // entries, go through `put`. The same order, hence the same tree, as
  // merge_with_tree; most entries are neither decoded nor inserted one by one.
  template <class Put, class Append>
  Result<void, SqlError> merge_leaves_with_tree(WriteTxn& txn, std::string_view tree, const PackedEntries& held,
                                                Put&& put, Append&& append) {
    using A = std::remove_reference_t<Append>;
    return merge_leaves(txn, tree, held, &put, put_fn<Put>(), &append,
                        [](void* env, const Page& leaf, std::size_t from, std::size_t to) {
                          return (*static_cast<A*>(env))(leaf, from, to);
                        });
  }

 private:
  using PutFn = Result<void, SqlError> (*)(void*, std::span<const std::uint8_t>, std::span<const std::uint8_t>);
  template <class Put>
  static PutFn put_fn() {
    return [](void* env, std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) {
      return (*static_cast<std::remove_reference_t<Put>*>(env))(k, v);
    };
  }
  Result<void, SqlError> merge(WriteTxn& txn, std::optional<std::string_view> tree, const PackedEntries& held,
                               void* env, PutFn put);
  using AppendFn = Result<std::size_t, SqlError> (*)(void*, const Page&, std::size_t, std::size_t);
  Result<void, SqlError> merge_leaves(WriteTxn& txn, std::string_view tree, const PackedEntries& held, void* env,
                                      PutFn put, void* append_env, AppendFn append);
  // The length of the prefix that the least and the greatest key of the
  // merge's sources share (the streamed tree's when `with_tree`), or
  // kNoPrefix when they hold nothing.
  static constexpr std::size_t kNoPrefix = static_cast<std::size_t>(-1);
  std::size_t merge_prefix(bool with_tree, const PackedEntries& held, std::span<const std::size_t> held_order) const;
  // Whether `entries` ascend strictly, the first above the last key streamed.
  bool continues_stream(const PackedEntries& entries) const;
  Result<void, SqlError> stream(const PackedEntries& entries);
  // Writes the chunks of the run sorted aside, if any, as the next run.
  Result<void, SqlError> write_sorted(WriteTxn& txn);
  struct Chunk;
  // Writes `bytes` (entries as the chunk format keeps them, see the .cpp) as
  // the next chunk of `run`.
  Result<void, SqlError> write_chunk(WriteTxn& txn, std::span<const std::uint8_t> bytes, std::vector<Chunk>& run);
  struct LaidOut;
  // Sorts `entries` and lays them out as the chunks of one run.
  static void lay_out(const PackedEntries& entries, LaidOut& out);
  // Writes a laid-out run into the transaction as the last run.
  Result<void, SqlError> add_run(WriteTxn& txn, const LaidOut& run);

  // One piece of a run: an overflow chain, or (for a short tail) its bytes.
  struct Chunk {
    PageId first_page = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> inline_bytes;  // when first_page is 0
  };
  std::vector<std::vector<Chunk>> runs_;
  void* stream_env_ = nullptr;
  PutFn stream_put_ = nullptr;  // null: streaming is off
  bool streamed_ = false;
  std::vector<std::uint8_t> first_streamed_;  // the first key streamed
  std::vector<std::uint8_t> last_streamed_;   // the last key streamed
  std::optional<std::vector<std::uint8_t>> least_run_key_;     // the least key of the runs written
  std::optional<std::vector<std::uint8_t>> greatest_run_key_;  // and their greatest
  struct Aside;
  std::unique_ptr<Aside> aside_;  // the buffer being sorted and its chunks
};

}  // namespace orvanta::sql::catalog
