// The candidate window of a plaintext recall served from memory: what the
// window statement reads of each atom of a region (kind, payload, text, the
// stored numbers and the vector) is kept in the region's cache cell, and a
// recall asks the ANN index for the window's ids alone, which reads no row.
//
// The answer is the window statement's: the same index search under the
// same region and kind filter gives the same ids in the same order, and the
// distance is computed from the kept vector with the SQL operator's own
// arithmetic. The kept atoms are used only while the atom table and the edge
// table are in the state they were read in (every write rewrites a table's
// root), or in the state the engine's own writes carried them to (appends,
// keyed ones too, and the deletes of a replacing keyed write); a window
// holding an expired or superseded atom, a payload filter or a request for
// the stored vectors go the statement's way. The atoms are read by the
// first recall of a cell that holds nothing; after a write they were not
// carried over, once a table state has been seen by two recalls in a row,
// so a region written behind the engine's back between its recalls is
// never scanned for them.
//
// Under read budgets a kept window is charged what the statement's road is:
// the SQL budget the stored sizes of the values the region's revalidation
// and the window statement return (the latter's rows hold the kept values
// and the distance), the row budget what decoding each row charges. When
// that does not fit (or an atom is above the per-item limit) nothing is
// charged and the statement answers, so a budget refuses a recall exactly
// where it refused it before.
//
// Layer: mem. The kept texts and payloads are wiped when the state is
// dropped: by forget, eviction and payload updates (which empty the cell),
// by erasure listeners, at detach and close, and when a newer state
// replaces it. So are the words of the kept texts, counted once when the
// atoms are read, from which the keyword leg scores a kept window. Atoms read
// while the region's ANN column keeps its exact copy (the index being built)
// share that copy's rows for their vectors rather than holding them again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/memory_error.h"
#include "mem/recall/fusion.h"
#include "mem/recall/keyword_leg.h"
#include "mem/recall/recall_records.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class Memory;
struct RegionAttachment;

// The window's candidates read from the kept atoms, keyword-scored for
// `terms` (from the words counted when the atoms were kept), or none when
// this recall must run the window statement instead. `now` (µs) judges
// expiry as the statement does. An error is the region's revalidation
// failure or an interruption.
Result<std::optional<std::vector<RecallCandidate>>, MemoryError> kept_plaintext_window(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, std::int64_t now,
    const KeywordTerms& terms, const CancelTokenRef& cancel);

// The same window ranked by `rank` while the kept atoms are held: the
// candidates go to it without their kind, text and payload, and only the
// hits it keeps take theirs. None when the kept road does not serve.
Result<std::optional<std::vector<UnsealedAtom>>, MemoryError> kept_plaintext_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, std::int64_t now,
    const KeywordTerms& terms, const HitRanker& rank, const CancelTokenRef& cancel);

// What a write of the engine's own appends to a region's kept window.
struct KeptWindowAppend {
  virtual ~KeptWindowAppend() = default;
};

// Inside the engine's write transaction on `connection`, after it inserted
// atoms of ids `first`..`last` into a plaintext region (above every id the
// region held) and no supersedes edge, and deleted the region's atoms of ids
// `removed` with every edge naming them: the inserted atoms as the window
// statement reads them, the deleted ids, and the tables' committed states
// the transaction began from. `last` below `first` inserts nothing (a delete
// alone). Null when the region's cell keeps no window of those states, so
// there is nothing to carry.
Result<std::shared_ptr<KeptWindowAppend>, MemoryError> read_kept_window_append(
    Memory& memory, sql::session::Connection& connection, const RegionAttachment& attachment,
    std::int64_t first, std::int64_t last, std::span<const std::int64_t> removed = {});

// After that write committed: adds its atoms to the kept window, and drops
// the deleted ones from it, when the cell still keeps the window of the
// states the write began from and exactly one commit, this write's, lies
// between those states and the tables' states read now, which the window
// then describes. Otherwise the cell is left as it is: its window no longer
// matches the tables (a change made behind the engine's back, or another
// write), and the next recall replaces it. True when carried.
bool carry_kept_window(Memory& memory, const RegionAttachment& attachment,
                       KeptWindowAppend& append);

}  // namespace orvanta::mem
