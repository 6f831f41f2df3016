/*
 * Turns stored bytes into a value according to their storage code, copying them so that the result
 * does not depend on the input buffer. Malformed TEXT or JSON comes back as an error in the
 * caller's wording, whereas a code outside the byte-string group is an internal error.
 */
#include "sql/value/byte_string_value.h"

#include "common/internal_error.h"
#include "sql/value/utf8.h"

namespace orvanta::sql {

// Takes any byte, including one that names no storage code, which falls to the default. The codes
// accepted here must match the cases of byte_string_value, so that a true result means the call
// meets its precondition.
bool is_byte_string_code(std::uint8_t code) noexcept {
  switch (static_cast<StorageTypeCode>(code)) {
    case StorageTypeCode::Blob:
    case StorageTypeCode::Text:
    case StorageTypeCode::Json:
    case StorageTypeCode::Jsonb:
    case StorageTypeCode::TsVector:
    case StorageTypeCode::TsQuery: return true;
    default: return false;
  }
}

Result<Value, SqlError> byte_string_value(std::uint8_t code, std::span<const std::uint8_t> bytes,
                                          const Utf8Refusals& refusals) {
  const auto text = [&] {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  switch (static_cast<StorageTypeCode>(code)) {
    case StorageTypeCode::Blob: return Value::blob(Bytes(bytes.begin(), bytes.end()));
    case StorageTypeCode::Text:
      if (!is_valid_utf8(bytes)) return std::unexpected(invalid_value(refusals.text));
      return Value::text(text());
    case StorageTypeCode::Json:
      if (!is_valid_utf8(bytes)) return std::unexpected(invalid_value(refusals.json));
      return Value::json(text());
    case StorageTypeCode::Jsonb: return Value::jsonb(Bytes(bytes.begin(), bytes.end()));
    case StorageTypeCode::TsVector: return Value::tsvector(Bytes(bytes.begin(), bytes.end()));
    case StorageTypeCode::TsQuery: return Value::tsquery(Bytes(bytes.begin(), bytes.end()));
    default: unreachable("byte_string_value called on a fixed-width or composite code");
  }
}

}  // namespace orvanta::sql
