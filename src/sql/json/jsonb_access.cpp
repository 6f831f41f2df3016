/*
 * Answers questions about one element from its bytes alone. Both the text and the counting
 * routines begin with jsonb_read_header, whose length marks the payload. Scalars turn into text
 * straight from that payload, and a container is decoded to a tree only when its text is wanted.
 * Copying and counting decode no values. The CancelPoll belongs to the caller and is passed down
 * into the longer steps.
 */
#include "sql/json/jsonb_access.h"

#include <cmath>
#include <cstring>

#include "common/endian.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/utf8.h"
#include "sql/value/value_text.h"

namespace orvanta::sql {

namespace {

constexpr std::size_t kCopyChunk = 8192;

}  // namespace

Result<std::optional<std::string>, SqlError> jsonb_element_text(std::span<const std::uint8_t> element,
                                                                CancelPoll& poll) {
  const JsonbHeader h = ORV_TRY(jsonb_read_header(element));
  const auto payload = element.subspan(h.header_len, static_cast<std::size_t>(h.payload_len));
  switch (h.type) {
    case kJsonbNull: return std::nullopt;
    case kJsonbTrue: return std::string("true");
    case kJsonbFalse: return std::string("false");
    case kJsonbInteger: return i64_to_text(static_cast<std::int64_t>(load_u64_le(payload.data())));
    case kJsonbReal: {
      const std::uint64_t bits = load_u64_le(payload.data());
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // Any 64-bit pattern can sit in the payload, so finiteness is tested before the value
      // reaches the formatter.
      if (!std::isfinite(d)) return std::unexpected(invalid_value("non-finite JSONB number"));
      return jsonb_real_text(d);
    }
    case kJsonbString: {
      if (!is_valid_utf8(payload)) return std::unexpected(invalid_value("JSONB string not UTF-8"));
      return ORV_TRY(json_string_from_bytes(
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), poll));
    }
    default: {
      // jsonb_decode wants the element to end exactly where its bytes end, so anything after
      // h.total() is cut off first.
      const JsonValue tree = ORV_TRY(jsonb_decode(element.first(h.total()), poll));
      return json_element_text(tree, poll);
    }
  }
}

Result<Value, SqlError> jsonb_element_value(std::span<const std::uint8_t> element, CancelPoll& poll) {
  // The header is not read here: the whole span becomes the value, so it must end where the
  // element ends. With a token, 20,000 bytes go in pieces of 8,192, 8,192 and 3,616.
  if (poll.token == nullptr) return Value::jsonb(Bytes(element.begin(), element.end()));
  Bytes out;
  out.reserve(element.size());
  for (std::size_t at = 0; at < element.size(); at += kCopyChunk) {
    ORV_CHECK(poll.check());
    const auto piece = element.subspan(at, std::min(kCopyChunk, element.size() - at));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return Value::jsonb(std::move(out));
}

const char* jsonb_type_name(std::uint8_t type) {
  static constexpr const char* kNames[] = {"null", "boolean", "boolean", "number",
                                           "number", "string", "array", "object"};
  return type < 8 ? kNames[type] : "null";
}

const char* json_kind_name(JsonValue::Kind kind) {
  static constexpr const char* kNames[] = {"null", "boolean", "number", "string", "array", "object"};
  // The enumerator is the index, so the table must keep the order in which JsonValue::Kind
  // declares its values.
  return kNames[static_cast<std::size_t>(kind)];
}

Result<std::int64_t, SqlError> jsonb_child_count(std::span<const std::uint8_t> element, CancelPoll& poll) {
  const JsonbHeader top = ORV_TRY(jsonb_read_header(element));
  const auto payload = element.subspan(top.header_len, static_cast<std::size_t>(top.payload_len));
  const bool object = top.type == kJsonbObject;
  std::int64_t count = 0;
  for (std::size_t at = 0; at < payload.size(); ++count) {
    ORV_CHECK(poll.poll());
    at += ORV_TRY(jsonb_read_header(payload.subspan(at))).total();
    // A member is two elements, so an object steps twice per count. For 73 51 61 00 the payload is
    // three bytes: the key moves `at` to 2, the null to 3, and the count is 1.
    if (object) at += ORV_TRY(jsonb_read_header(payload.subspan(at))).total();
  }
  return count;
}

}  // namespace orvanta::sql
