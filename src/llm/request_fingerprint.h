// The canonical JSON text of a completion request and its fingerprint, the key
// under which recorded calls are found again.
//
// Canonical text: compact JSON, every object's members in ascending byte order
// of their keys at every depth; all nine top-level members always present
// ("effort", "max_tokens", "messages", "output_schema", "seed", "stop",
// "temperature", "tool_choice", "tools"), absent values as null; the tools
// sorted by name (stably), everything else in request order. The temperature
// is the shortest text of the 32-bit float ("0.7", "1.0", "1e-7"), null when
// not finite.
//
// Fingerprint: plain BLAKE3 over the model id, one 0x00 byte and the canonical
// text, as 64 lowercase hex digits.
//
// Layer: llm.
#pragma once

#include <string>
#include <string_view>

#include "llm/completion_types.h"

namespace orvanta::llm {

std::string canonical_request_json(const CompletionRequest& request);
std::string request_hash(std::string_view model_id, const CompletionRequest& request);

}  // namespace orvanta::llm
