// Reading one element of a JSONB document in place: its text, a copy of its
// bytes, its type name and the number of its children, without building a
// tree of the document around it.
//
// Layer: sql (JSON kernels). `element` is one element's bytes (header and
// payload), as jsonb_array_element and jsonb_object_field locate them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// The text `->>` gives: none for null; "true", "false"; an integer's decimal
// text; a real's decoded text ("non-finite JSONB number" for NaN and
// infinities); a string's content ("JSONB string not UTF-8" when invalid); the
// compact JSON text of an array or object, which must use exactly its bytes.
Result<std::optional<std::string>, SqlError> jsonb_element_text(std::span<const std::uint8_t> element,
                                                                CancelPoll& poll);

// A JSONB value holding a copy of the element's bytes; with a flag, copied in
// chunks of 8,192 bytes with a test before each.
Result<Value, SqlError> jsonb_element_value(std::span<const std::uint8_t> element, CancelPoll& poll);

// "null", "boolean", "number", "string", "array" or "object" for the element
// type of a header.
const char* jsonb_type_name(std::uint8_t type);
const char* json_kind_name(JsonValue::Kind kind);

// The number of elements of an array or members of an object payload, found
// by stepping over them header by header; polls once per step.
Result<std::int64_t, SqlError> jsonb_child_count(std::span<const std::uint8_t> element, CancelPoll& poll);

}  // namespace orvanta::sql
