// Values of the byte-string storage codes (BLOB, TEXT, JSON, JSONB, TSVECTOR,
// TSQUERY) from their stored bytes: the one rule the key decoder and the row
// decoder share. BLOB keeps the bytes; TEXT and JSON must be well-formed UTF-8;
// JSONB, TSVECTOR and TSQUERY take the bytes unchecked as a new shared payload
// (their own subsystems check them when they read them).
//
// Layer: sql (encoding).
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// The refusal texts of invalid UTF-8, which keys and rows word differently.
struct Utf8Refusals {
  const char* text;  // TEXT
  const char* json;  // JSON
};

bool is_byte_string_code(std::uint8_t code) noexcept;

// `code` must be a byte-string code.
Result<Value, SqlError> byte_string_value(std::uint8_t code, std::span<const std::uint8_t> bytes,
                                          const Utf8Refusals& refusals);

}  // namespace orvanta::sql
