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

  // Sorts `entries` into a new run written to the transaction, and empties
  // them (their bytes are freed; the entry list keeps its room).
  Result<void, SqlError> write_run(WriteTxn& txn, PackedEntries& entries);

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

  // One piece of a run: an overflow chain, or (for a short tail) its bytes.
  struct Chunk {
    PageId first_page = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> inline_bytes;  // when first_page is 0
  };
  std::vector<std::vector<Chunk>> runs_;
};

}  // namespace orvanta::sql::catalog
