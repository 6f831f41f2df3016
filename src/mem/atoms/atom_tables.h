// Atom tables: one SQL table per region shape (dimension, metric,
// encryption), shared by every region of that shape and told apart by
// region_id. Plaintext tables hold embedding, payload and text in clear with
// an ANN and a GIN index; encrypted tables hold one sealed blob per atom with
// its key binding, and a (region_id, id) cursor index for keyset paging.
//
// Layer: mem. Both operations run on the caller's connection, inside
// whatever transaction it has open.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "mem/embedding_metric.h"
#include "mem/memory_error.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// Creates the shape's table and indexes when missing. An existing plaintext
// table is accepted as it is; an existing encrypted one must have key_slot
// and key_gen columns and then gets the cursor-index check.
Result<void, MemoryError> ensure_atom_table(sql::session::Connection& connection, std::uint16_t dim,
                                            EmbeddingMetric metric, bool encrypted);
// Creates "{table}_ri" on (region_id, id) when missing and checks that the
// index has exactly that shape: an ordinary index, no predicate, two plain
// column keys region_id then id with the Binary collation (UNIQUE allowed).
Result<void, MemoryError> ensure_atom_cursor_index(sql::session::Connection& connection,
                                                   std::string_view table);

}  // namespace orvanta::mem
