// The AtomInput every writer of the agent runtime starts from.
//
// Layer: ai.
#pragma once

#include <string_view>

#include "mem/atoms/atom_rows.h"

namespace orvanta::ai {

// `kind` and `text` copied; no embedding (the region's embedder embeds the
// text), payload null, no creation or expiry time (the engine's clock, no
// expiry), importance 0.0, confidence 1.0, mutable.
mem::AtomInput atom_input_for_kind(std::string_view kind, std::string_view text);

}  // namespace orvanta::ai
