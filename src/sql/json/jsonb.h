// JSONB: the binary form of one JSON document, stored in table rows.
//
// Layer: sql (JSON kernels). A document is exactly one element; an element is
// a header and a payload, depth first, self-delimiting, so any element can be
// skipped by reading its header alone. No version byte, magic or checksum.
//
// Header, first byte:
//
//   BITS  DESCRIPTION
//   7     always 0 (a set bit is an invalid header)
//   6-4   element type (below)
//   3-0   size code: 0-11 the size itself (1-byte header); 12, 13, 14, 15: the
//         size follows as an unsigned little-endian integer of 1, 2, 4 or 8
//         bytes (header of 2, 3, 5 or 9 bytes)
//
//   TYPE  ELEMENT  PAYLOAD
//   0     null     none
//   1     true     none
//   2     false    none
//   3     integer  8 bytes: signed 64-bit two's complement, little-endian
//   4     real     8 bytes: IEEE 754 binary64, little-endian, always finite
//   5     string   size bytes of UTF-8, no terminator
//   6     array    size bytes: the elements back to back
//   7     object   size bytes: per member a string element (the key) then the
//                  value element; members in ascending byte order of key
//
// Types 0-4 carry no meaningful size: the writer uses size code 0 (headers 00,
// 10, 20, 30, 40) and a reader ignores the value but consumes any size bytes.
// Types 5-7: the size is the payload length, written in the shortest header.
// Example: {"a":null} is 73 51 61 00.
//
// Depth: documents nested more than kJsonMaxDepth containers deep are refused
// by the encoder and the decoder alike ("recursion limit exceeded").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/value/value.h"

namespace orvanta::sql {

enum JsonbType : std::uint8_t {
  kJsonbNull = 0,
  kJsonbTrue = 1,
  kJsonbFalse = 2,
  kJsonbInteger = 3,
  kJsonbReal = 4,
  kJsonbString = 5,
  kJsonbArray = 6,
  kJsonbObject = 7,
};

struct JsonbHeader {
  std::size_t header_len;    // 1, 2, 3, 5 or 9
  std::uint8_t type;         // JsonbType
  std::uint64_t payload_len; // bytes after the header
  std::size_t total() const { return header_len + static_cast<std::size_t>(payload_len); }
};

// A byte range inside the input: offset and length.
struct JsonbRange {
  std::size_t offset;
  std::size_t length;
};

// Appends a shortest-form header.
void jsonb_write_header(std::uint8_t type, std::uint64_t size, Bytes& out);
// Reads the header at the start of `bytes` and checks that the payload fits.
// The one-byte headers of short strings and containers and of every scalar
// are read inline: in-place readers step over many of them.
Result<JsonbHeader, SqlError> jsonb_read_header_general(std::span<const std::uint8_t> bytes);
inline Result<JsonbHeader, SqlError> jsonb_read_header(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && bytes[0] < 0x80 && (bytes[0] & 0x0F) < 12) {
    const auto type = static_cast<std::uint8_t>(bytes[0] >> 4);
    const std::uint64_t payload = type <= kJsonbFalse ? 0 : type <= kJsonbReal ? 8 : bytes[0] & 0x0Fu;
    if (payload < bytes.size()) return JsonbHeader{1, type, payload};
  }
  return jsonb_read_header_general(bytes);
}

// Appends the encoding of a tree. Fails on a number JSONB cannot hold
// ("unsupported number: {}"), on excessive depth, or on cancellation.
Result<void, SqlError> jsonb_encode(const JsonValue& tree, Bytes& out, CancelPoll& poll);
// The document parse_jsonb_literal gives for the tree's compact JSON text,
// encoded from the tree itself. None when that text would not read back as
// this very tree or would be refused: a number whose text is outside JSON's
// number grammar, a string or key that is not well-formed UTF-8 or holds
// U+0000, containers nested beyond kJsonMaxDepth, a number the encoder
// refuses. The caller then takes the text road, and its answer.
std::optional<Bytes> jsonb_of_compact_text(const JsonValue& tree);
// Decodes the element at `pos` (within `bytes`) and advances `pos` past it.
Result<JsonValue, SqlError> jsonb_decode_tree(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                              CancelPoll& poll);
// A whole document: one element ending exactly at the end of the bytes.
Result<JsonValue, SqlError> jsonb_decode(std::span<const std::uint8_t> bytes);
Result<JsonValue, SqlError> jsonb_decode(std::span<const std::uint8_t> bytes, CancelPoll& poll);

// The element at `index` of a top-level array (negative counts from the end);
// none when out of range or not an array.
Result<std::optional<JsonbRange>, SqlError> jsonb_array_element(std::span<const std::uint8_t> bytes,
                                                                std::int64_t index, CancelPoll& poll);
// The value element of the first member named `key` of a top-level object;
// none when absent or not an object.
Result<std::optional<JsonbRange>, SqlError> jsonb_object_field(std::span<const std::uint8_t> bytes,
                                                               std::string_view key, CancelPoll& poll);

// Refuses U+0000 in any string or key ("unsupported Unicode escape sequence \u0000").
Result<void, SqlError> jsonb_check_no_nul(const JsonValue& tree, CancelPoll& poll);
Result<void, SqlError> json_check_no_nul(const JsonValue& tree);
// Refuses what a JSONB document cannot hold, worded as its encoding and casts
// word it: U+0000 in a string or key, or a number beyond the 64-bit float
// range ("unsupported number: {}"). Walks the tree without encoding it.
Result<void, SqlError> jsonb_check_encodable(const JsonValue& tree);

// The decoded text of a real element: '100.0', '0.001234', '1e21', '-0.0'.
std::string jsonb_real_text(double x);

// The text a number of text `text` reads back as from a JSONB document: an
// integer within 64 bits as its plain decimal digits ('-0' as '0'), any other
// number as jsonb_real_text of the nearest double ('1e15' as
// '1000000000000000.0', '2E3' as '2000.0'); none for a text the encoder
// refuses. Reads measure what they decode, so a write that measures the
// value it stores measures these texts.
std::optional<std::string> jsonb_number_text(std::string_view text);

}  // namespace orvanta::sql
