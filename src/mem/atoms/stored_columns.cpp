/*
 * Turns SQL values read from storage into engine values, testing a value's type tag before reading
 * it and answering a mismatch with an error that shows the value. The decoders keep no state. Row
 * decoding builds on the single-value ones: decode_atom_row starts an empty atom,
 * decode_atom_row_into fills it through two callbacks given to read_atom_row, and that template
 * fixes the order of the checks. The expect_ functions refuse NULL, while several decode_
 * functions give it a meaning of their own. Text and blob views borrow from the value, which must
 * outlive them.
 */
#include "mem/atoms/stored_columns.h"

#include <fmt/core.h>

#include <cmath>

#include "common/float_text.h"
#include "mem/recall/read_limits.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"
#include "sql/json/jsonb.h"
#include "sql/value/value_debug.h"

namespace orvanta::mem {
namespace {

using sql::TypeTag;
using sql::Value;

MemoryError unexpected(std::string_view what, const Value& value) {
  return invalid(fmt::format("{}{}", what, sql::value_debug_string(value)));
}

Result<sql::JsonValue, sql::SqlError> parse_json(std::string_view text) {
  // No caller's cancel token reaches this parse; the poll is a local one made to satisfy the
  // parser's signature.
  sql::CancelPoll no_poll;
  return sql::json_parse_text(text, no_poll);
}

}  // namespace

std::string json_parse_message(const sql::SqlError& error) {
  // Callers add their own context, so the bare text is preferred where the error carries one;
  // other kinds of error fall back to the full message.
  if (const auto* invalid_value = error.get_if<sql::SqlError::InvalidValue>())
    return invalid_value->text;
  return error.message();
}

Result<std::int64_t, MemoryError> expect_integer(const Value& value) {
  if (!value.is(TypeTag::Integer))
    return std::unexpected(unexpected("expected integer, got ", value));
  return value.as_integer();
}

Result<std::string_view, MemoryError> expect_text(const Value& value) {
  if (!value.is(TypeTag::Text)) return std::unexpected(unexpected("expected text, got ", value));
  return value.as_text();
}

Result<std::span<const std::uint8_t>, MemoryError> expect_blob(const Value& value) {
  if (!value.is(TypeTag::Blob)) return std::unexpected(unexpected("expected blob, got ", value));
  return value.as_blob();
}

Result<sql::JsonValue, MemoryError> decode_stored_payload(const Value& value) {
  // SQL NULL and a stored JSON null come out the same, so a caller cannot tell them apart
  // afterwards.
  if (value.is_null()) return sql::JsonValue::null();
  if (value.is(TypeTag::Jsonb)) {
    // The stored form read as it is: the tree its text would parse to,
    // without writing and re-reading that text.
    Result<sql::JsonValue, sql::SqlError> decoded = sql::jsonb_decode(value.shared_bytes());
    if (!decoded)
      return std::unexpected(invalid(
          fmt::format("stored payload is invalid JSON: {}", json_parse_message(decoded.error()))));
    // The result type changes its error from SqlError to MemoryError, so the tree is moved out
    // explicitly instead of being copied.
    return std::move(*decoded);
  }
  if (!value.is(TypeTag::Text))
    return std::unexpected(unexpected("stored payload has unexpected type: ", value));
  Result<sql::JsonValue, sql::SqlError> parsed = parse_json(value.as_text());
  if (!parsed)
    return std::unexpected(invalid(
        fmt::format("stored payload is invalid JSON: {}", json_parse_message(parsed.error()))));
  return std::move(*parsed);
}

Result<std::string_view, MemoryError> stored_text_view(const Value& value) {
  // After this, NULL and empty text are indistinguishable.
  if (value.is_null()) return std::string_view();
  if (!value.is(TypeTag::Text))
    return std::unexpected(unexpected("stored text has unexpected type: ", value));
  return std::string_view(value.as_text());
}

Result<std::string, MemoryError> decode_stored_text(const Value& value) {
  // The copy detaches the text from the value, so it stays valid once the row is released.
  return std::string(ORV_TRY(stored_text_view(value)));
}

Result<float, MemoryError> decode_stored_f32(const Value& value) {
  if (value.is_null()) return 0.0f;
  // Above 2^24 neighbouring integers share a float: 16777217 reads as 16777216. No range test is
  // needed, since every 64-bit integer lies far inside the float range.
  if (value.is(TypeTag::Integer)) return static_cast<float>(value.as_integer());
  if (!value.is(TypeTag::Real))
    return std::unexpected(unexpected("stored number has unexpected type: ", value));
  double x = value.as_real();
  float narrowed = static_cast<float>(x);
  // Both forms are tested because 1e39 is finite as a double but not as a float. A tiny value such
  // as 1e-50 narrows to 0 and passes.
  if (!std::isfinite(x) || !std::isfinite(narrowed))
    return std::unexpected(invalid(
        fmt::format("stored number is outside the finite f32 range: {}", shortest_text(x))));
  return narrowed;
}

Result<std::optional<float>, MemoryError> decode_nullable_f32(const Value& value) {
  // Tested first, because decode_stored_f32 would turn NULL into 0, which looks like a real
  // measurement.
  if (value.is_null()) return std::optional<float>();
  return std::optional<float>(ORV_TRY(decode_stored_f32(value)));
}

Result<std::int64_t, MemoryError> decode_stored_timestamp(const Value& value) {
  if (value.is_null()) return std::int64_t{0};
  // Both tags yield the stored count unchanged; no unit conversion happens here.
  if (value.is(TypeTag::Integer)) return value.as_integer();
  if (value.is(TypeTag::Timestamp)) return value.as_timestamp();
  return std::unexpected(unexpected("stored timestamp has unexpected type: ", value));
}

Result<std::optional<std::int64_t>, MemoryError> decode_nullable_timestamp(const Value& value) {
  // NULL stays absent here; as 0 it would read as a moment in 1970.
  if (value.is_null()) return std::optional<std::int64_t>();
  if (value.is(TypeTag::Integer)) return std::optional<std::int64_t>(value.as_integer());
  if (value.is(TypeTag::Timestamp)) return std::optional<std::int64_t>(value.as_timestamp());
  return std::unexpected(unexpected("expected nullable stored timestamp, got ", value));
}

Result<bool, MemoryError> decode_stored_flag(const Value& value) {
  // Other integers are refused, not taken as true: 2 is an error, and so is NULL.
  if (value.is(TypeTag::Integer) && (value.as_integer() == 0 || value.as_integer() == 1))
    return value.as_integer() == 1;
  return std::unexpected(unexpected("stored boolean must be INTEGER 0 or 1, got ", value));
}

Result<bool, MemoryError> expect_flag(const Value& value, std::string_view column) {
  // Accepts the same values as decode_stored_flag; only the message differs, naming the column.
  if (value.is(TypeTag::Integer) && (value.as_integer() == 0 || value.as_integer() == 1))
    return value.as_integer() == 1;
  return std::unexpected(invalid(fmt::format("stored {} must be INTEGER 0 or 1, got {}", column,
                                             sql::value_debug_string(value))));
}

Result<EmbeddingMetric, MemoryError> parse_stored_metric(std::string_view text) {
  // An unknown name is an error, with no default metric to fall back on.
  if (std::optional<EmbeddingMetric> metric = metric_from_name(text)) return *metric;
  return std::unexpected(invalid(fmt::format("unknown stored metric '{}'", text)));
}

Result<sql::JsonObject, MemoryError> parse_region_metadata(std::optional<std::string_view> text) {
  if (!text) return sql::JsonObject();
  Result<sql::JsonValue, sql::SqlError> parsed = parse_json(*text);
  if (!parsed)
    return std::unexpected(invalid(fmt::format("memory region metadata is malformed JSON: {}",
                                               json_parse_message(parsed.error()))));
  // Well-formed JSON can still be the wrong shape: an array like [1] parses but is refused here.
  if (parsed->kind() != sql::JsonValue::Kind::Object)
    return std::unexpected(invalid("memory region metadata must be a JSON object"));
  return std::move(parsed->as_object());
}

// The numeric and flag fields are assigned only after the whole row has passed, so a failed row
// leaves them as they were. The fields relevance, distance and graph_depth are never touched, so
// an atom reused for another row keeps its earlier values there.
Result<void, MemoryError> decode_atom_row_into(std::span<const Value> row, UnsealedAtom& atom) {
  const Result<AtomRowCells, MemoryError> cells = read_atom_row(
      row,
      [&](const Value& payload) -> Result<void, MemoryError> {
        atom.payload = ORV_TRY(decode_stored_payload(payload));
        return {};
      },
      [&](std::string_view kind, std::string_view text) {
        atom.kind.assign(kind);
        atom.text.assign(text);
        // read_atom_row runs the payload step before this one, so atom.payload already holds this
        // row's tree when it is charged.
        return read_limits::charge_atom(BudgetStack::Rows, atom.kind.size(), atom.text.size(),
                                        atom.payload);
      });
  if (!cells) {
    // Covers every failure, even a row too short to decode, so a reused atom does not keep the
    // previous row's text either.
    atom.wipe();
    return std::unexpected(cells.error());
  }
  atom.id = cells->id;
  atom.importance = cells->importance;
  atom.confidence = cells->confidence;
  atom.created_at = cells->created_at;
  atom.expires_at = cells->expires_at;
  atom.immutable = cells->immutable;
  return {};
}

Result<UnsealedAtom, MemoryError> decode_atom_row(std::span<const Value> row) {
  UnsealedAtom atom;  // wipes whatever it holds on every exit
  ORV_CHECK(decode_atom_row_into(row, atom));
  return atom;
}

}  // namespace orvanta::mem
