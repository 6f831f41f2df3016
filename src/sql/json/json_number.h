// JSON numbers to and from binary values outside SQL: numbers made from 32-bit
// floats (sampling temperatures, scores), and counts read back as unsigned
// integers.
//
// Layer: sql (JSON kernels).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql/json/json_value.h"

namespace orvanta::sql {

// The shortest text that reads back as the same float, in the exponent layout
// of common/float_text.h ("0.7", "1.0", "1e-7"); a NaN or infinite float has
// no JSON number and becomes null.
JsonValue json_number_f32(float x);
// Appends the same text (or "null").
void append_json_f32(std::string& out, float x);

// A number whose text is a non-negative integer (digits only) that fits in 64
// bits; nothing for every other value.
std::optional<std::uint64_t> json_number_u64(const JsonValue& v);
// A number whose text is an integer (digits, with an optional leading "-")
// within the signed 64-bit range; nothing for every other value.
std::optional<std::int64_t> json_number_i64(const JsonValue& v);

}  // namespace orvanta::sql
