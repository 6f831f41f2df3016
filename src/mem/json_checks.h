// The check every JSON value bound for a JSONB column passes before the
// memory engine writes or matches with it: a plaintext region's payloads and
// their filters and eviction predicates, and the evidence of every edge.
// Encrypted regions seal payloads as JSON text and test their filters after
// opening them, so their payloads and predicates do not pass through here.
//
// Layer: mem.
#pragma once

#include <string_view>

#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mem {

// "{what} cannot be represented as JSONB: {reason}" for a string or key
// holding U+0000 or a number beyond the 64-bit float range, the reason as
// the JSONB layer words it; an Invalid error, so nothing is written.
Result<void, MemoryError> check_jsonb_representable(const sql::JsonValue& value,
                                                    std::string_view what);

}  // namespace orvanta::mem
