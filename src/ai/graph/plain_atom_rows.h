// Reading a plaintext region's atom rows with payloads read in place where
// they can be (payload_views.h), as a fetch would decode them.
//
// Layer: ai. Every row's cells are checked in the fetch's order, so a bad
// row fails the same way. A payload that is not JSONB, or that the in-place
// reader leaves, is decoded whole and returned with its row's position for
// the caller's member rules to read after every row: a fetch reads records
// only once all atoms are decoded.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "ai/graph/graph_error.h"
#include "common/result.h"
#include "mem/atoms/stored_columns.h"
#include "mem/atoms/unsealed_atom.h"

namespace orvanta::ai {

using DecodedPayloads = std::vector<std::pair<std::size_t, mem::AtomTextFields>>;

// `in_place(row index, JSONB bytes)` answers whether it read the payload;
// `cells(row index, cells)` takes each row's other cells.
template <class InPlace, class Cells>
Result<DecodedPayloads, GraphError> read_plain_atom_rows(std::span<const sql::Row> rows,
                                                         InPlace&& in_place, Cells&& cells) {
  DecodedPayloads decoded;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const mem::AtomRowCells read = ORV_TRY(mem::read_atom_row(
        rows[i],
        [&](const sql::Value& payload) -> Result<void, mem::MemoryError> {
          if (payload.is(sql::TypeTag::Jsonb) && in_place(i, payload.shared_bytes())) return {};
          decoded.emplace_back(i, mem::AtomTextFields());
          decoded.back().second.payload = ORV_TRY(mem::decode_stored_payload(payload));
          return {};
        },
        [](std::string_view, std::string_view) -> Result<void, mem::MemoryError> { return {}; }));
    cells(i, read);
  }
  return decoded;
}

}  // namespace orvanta::ai
