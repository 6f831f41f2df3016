// Containment of one JSON document in another, the test behind `@>` and `<@`
// and the scans' recheck of JSONB containment conditions.
//
// Layer: sql (JSON kernels). A container holds a candidate when: objects hold
// every member of the candidate under the same key with a value of the same
// kind that holds the candidate's value; arrays hold every element of a
// candidate array somewhere (order and repetition ignored) and a scalar that
// is one of their elements, never an object; scalars are equal. An integer
// never matches a real: in JSONB the element types differ, in trees the
// decimal texts ("1" and "1.0").
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {

// Over two encoded JSONB elements, read in place without decoding. Polls once
// per element pair and per member or element visited; byte comparisons test
// the flag before every 8,192 bytes. Header errors pass through; containers
// nested deeper than kJsonMaxDepth are refused as the decoder refuses them.
Result<bool, SqlError> jsonb_contains(std::span<const std::uint8_t> container,
                                      std::span<const std::uint8_t> candidate, CancelPoll& poll);

// The same rule over trees. Polls once per node pair and per element or member
// visited.
Result<bool, SqlError> json_contains(const JsonValue& container, const JsonValue& candidate,
                                     CancelPoll& poll);

}  // namespace orvanta::sql
