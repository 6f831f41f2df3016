// The helpers of remembering shared by the plain and the keyed remember
// paths: validation, the embedding step that runs before any lock, the
// derived_from edges of a new atom, and what follows a committed write.
//
// Layer: mem. Embedding calls run with no database lock held and no
// transaction open; the cancel token is checked before and after each.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/atoms/atom_rows.h"
#include "mem/memory_error.h"

namespace orvanta::sql {
class JsonValue;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class Memory;
class PendingAtomKeys;
struct KeptWindowAppend;
struct RegionAttachment;

// "atom importance must be finite", "atom confidence must be finite",
// "atom confidence must be between 0 and 1", in that order.
Result<void, MemoryError> validate_score_confidence(float score, float confidence);

// The checks of one atom that every remember path makes before anything is
// embedded or stored: score and confidence as above; its kind, text and
// payload within the per-item read limit in force (ReadLimitExceeded), so
// that what is stored can be read back under the same limit; and on a
// plaintext region a payload that JSONB can hold.
Result<void, MemoryError> validate_atom_input(const RegionAttachment& attachment,
                                              const AtomInput& input);

// One atom before its transaction: validated, embedded when it came without
// a vector, its payload written as compact JSON and its times resolved.
Result<PreparedAtomRow, MemoryError> prepare_atom_row(const std::string& region,
                                                      const RegionAttachment& attachment,
                                                      const AtomInput& input,
                                                      const CancelTokenRef& cancel);

// The vectors of a batch: one view per atom, in input order, of the vector
// the caller supplied (not copied) or of one the embedder computed.
struct BatchVectors {
  std::vector<std::vector<float>> computed;
  std::vector<std::span<const float>> views;
};

// Whether a caller has already validated every atom and every vector the
// atoms supply (validate_atom_input, validate_embedding).
enum class InputsChecked : std::uint8_t { No, Yes };

// One validated vector per atom: every atom is validated first, then all
// texts without a vector go to the embedder in one call. The views of
// supplied vectors point into `atoms`, which must outlive the result. With
// InputsChecked::Yes only the computed vectors are validated here.
Result<BatchVectors, MemoryError> embed_inputs(const std::string& region,
                                               const RegionAttachment& attachment,
                                               AtomRefs atoms, const CancelTokenRef& cancel,
                                               InputsChecked checked = InputsChecked::No);

// The derived_from edges from the new atom to each source (ascending,
// without repeats), weight 1.0, inside the caller's transaction.
Result<void, MemoryError> link_atom_sources(sql::session::Connection& connection,
                                            std::int64_t atom_id,
                                            std::span<const std::int64_t> sources,
                                            const sql::JsonValue* evidence_ref);

// Raises the attachment's largest atom id to `id` (an atomic maximum).
void raise_max_atom_id(const RegionAttachment& attachment, std::int64_t id);

// After a committed write to an encrypted region's atom table: advances the
// sealed write counter and keeps a cached ANN index current when this write
// is the only one since it was brought up to date: the index was made for
// the table as `pending` found it before the write, and exactly one commit
// (this write's) lies between that and the table's state now. A change the
// engine did not make (SQL run on the table directly) therefore leaves the
// index behind, to be reloaded or rebuilt. On a plaintext region the same
// rule carries the kept window over the atoms `kept` read (none: nothing).
void note_atom_table_write(Memory& memory, const RegionAttachment& attachment,
                           const PendingAtomKeys& pending, KeptWindowAppend* kept = nullptr);

}  // namespace orvanta::mem
