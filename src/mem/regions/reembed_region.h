// Re-embedding a region under another embedding model. Every atom's vector
// is computed again from its stored text, in batches of 256 atoms with one
// embedder call and one write transaction each, and written in place (same
// dimension and metric) or into the atom table of the new shape. The
// region's re-embed mark (reembed_mark.h) makes the run resumable: its
// cursor advances in each batch's transaction, one statement switches the
// region row to the new provenance together with the mark's phase, and the
// mark is removed only once the region's similarity web is re-woven.
//
// Layer: mem. Memory::reembed_region (engine.h) is the entry point; the
// steps here run on the caller's connection under the locks it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/result.h"
#include "crypto/secret_key.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

struct ReembedMark;

// What one Memory::reembed_region call did.
struct ReembedReport {
  std::uint64_t atoms_migrated = 0;            // atoms of the batches this call committed
  std::string model_id;                        // the new model id, trimmed
  bool ann_rebuilt = false;                    // a plaintext region's SQL ANN index was persisted
  std::uint64_t similarity_edges_rewoven = 0;  // policy similar_to edges inserted
  std::uint64_t similarity_edges_cleared = 0;  // policy similar_to edges removed

  friend bool operator==(const ReembedReport&, const ReembedReport&) = default;
};

// The region's atoms in `atom_table` stored with a vector but no text (NULL
// or empty), which no new model can embed; sealed rows are opened under
// `atom_wrap_key` when given (atoms whose key is erased do not count).
Result<std::uint64_t, MemoryError> count_textless_atoms(
    DatabaseCore& core, sql::session::Connection& connection, std::string_view atom_table,
    std::int64_t region_id, std::optional<KeyView> atom_wrap_key, const CancelTokenRef& cancel);

// One statement: the region row takes the mark's model, dimension and
// metric, and the mark (its phase forced to repair) replaces the stored one.
Result<void, MemoryError> finish_reembed(sql::session::Connection& connection,
                                         std::int64_t region_id, ReembedMark mark);

}  // namespace orvanta::mem
