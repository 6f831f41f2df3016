// Client identities: a provider name and two SHA-256 digests that name the
// wire behaviour of a client without exposing its secrets.
//
// Endpoint digest: SHA-256 over a 29-byte label and the endpoint with every
// trailing "/" removed (nothing else normalised). Wire-defaults digest:
// SHA-256 over a 34-byte label, the number of pairs as 8 bytes little-endian,
// then each key immediately followed by its value (no separators or lengths,
// so ("ab","c") and ("a","bc") hash alike; the count separates lists).
//
// Layer: llm.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "llm/completion_types.h"

namespace orvanta::llm {

using WireDefaults = std::vector<std::pair<std::string_view, std::string_view>>;

ClientIdentity make_client_identity(std::string_view provider, std::string_view endpoint,
                                    const WireDefaults& wire_defaults);

// The identity of clients that answer in the process (mock, replay, bridges).
ClientIdentity in_process_identity();

}  // namespace orvanta::llm
