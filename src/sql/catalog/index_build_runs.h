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
// Streaming: while every budget's entries come in strictly ascending key
// order, each above the last one before (rows whose index key follows the
// primary key), that order is already the order of one sort over all of
// them, so the entries go straight into the index instead of into runs: the
// same inserts in the same order, with no run written or read. The first
// budget out of order before anything was streamed turns streaming off
// (runs from then on); one after some entries were streamed asks the build
// to start over on runs alone (`restart_needed`), as the tree no longer
// grows in one sorted pass.
//
// While streaming, the held entries are checked at every step (a sixteenth of
// the entries a budget holds, stream_step) rather than at a full budget:
// entries in order go into the index then, so a build of a table already in
// key order holds (and first touches) the memory of one step, not of a
// budget. A step out of order before anything was streamed turns streaming
// off and the budget fills on as before; after some were streamed it asks for
// the restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/page_id.h"
#include "common/result.h"
#include "sql/rows/packed_entries.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::catalog {

// Bytes of entries a build holds before it writes a run (as
// PackedEntries::held_bytes counts them). Process-wide; tests set a few pages
// to force runs on small tables. Setting returns the previous budget.
std::size_t index_build_run_budget() noexcept;
std::size_t set_index_build_run_budget(std::size_t bytes) noexcept;

class SortedRuns {
 public:
  bool empty() const noexcept { return runs_.empty(); }

  // What a build does when entries out of order follow streamed ones.
  enum class OnBreak {
    Restart,   // asks for the restart: the tree must be one sorted pass
    Continue,  // keeps the streamed entries and goes on with runs, merged
               // into the same tree at the end (any tree shape will do)
  };

  // Streams in-order budgets into `put(key, value)` (Result<void, SqlError>),
  // which must outlive the runs; set before the first `write_run`.
  template <class Put>
  void stream_into(Put& put, OnBreak on_break = OnBreak::Restart) {
    restart_on_break_ = on_break == OnBreak::Restart;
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
  // false turns streaming off, and asks for the restart when entries were
  // streamed before.
  bool step_continues(const PackedEntries& entries);
  // Streamed entries were followed by a budget out of order: the build must
  // empty the index and start over without streaming.
  bool restart_needed() const noexcept { return restart_; }

  // Sorts `entries` into a new run written to the transaction (or streams
  // them, see above), and empties them (their bytes are freed; the entry
  // list keeps its room).
  Result<void, SqlError> write_run(WriteTxn& txn, PackedEntries& entries);

  // The entries left in memory after a streamed scan, streamed as well; false
  // (nothing put) when they do not continue the ascending order: the build
  // must start over, or under OnBreak::Continue merge them in.
  Result<bool, SqlError> finish_stream(const PackedEntries& held);

  // Hands every entry of the runs and of `held` to `put(key, value)` in
  // ascending key order (equal keys in the order their runs were written,
  // `held` last), freeing each chunk of a run once it is consumed. `put`
  // returns an error to stop.
  template <class Put>
  Result<void, SqlError> merge(WriteTxn& txn, const PackedEntries& held, Put&& put) {
    return merge(txn, held, &put, [](void* env, std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) {
      return (*static_cast<std::remove_reference_t<Put>*>(env))(k, v);
    });
  }

 private:
  using PutFn = Result<void, SqlError> (*)(void*, std::span<const std::uint8_t>, std::span<const std::uint8_t>);
  Result<void, SqlError> merge(WriteTxn& txn, const PackedEntries& held, void* env, PutFn put);
  // Whether `entries` ascend strictly, the first above the last key streamed.
  bool continues_stream(const PackedEntries& entries) const;
  Result<void, SqlError> stream(const PackedEntries& entries);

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
  bool restart_ = false;
  bool restart_on_break_ = true;
  std::vector<std::uint8_t> last_streamed_;  // the last key streamed
};

}  // namespace orvanta::sql::catalog
