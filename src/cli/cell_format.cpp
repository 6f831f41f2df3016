/*
 * Turns one result value into display text or into a JSON tree, by a switch over its type tag. The
 * two forms meet where JSON has no type of its own: dates, times, intervals and text-search values
 * go through cell_text and become JSON strings. The appending functions are shortcuts that write
 * into the caller's buffer, and they have to give the same characters as the functions that build
 * a string or a tree. CSV quoting is a separate step that works on finished text.
 */
#include "cli/cell_format.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include "common/float_text.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/value_extensions.h"
#include "sql/value/value_text.h"

namespace orvanta::cli {

namespace {

using sql::JsonValue;
using sql::TypeTag;
using sql::Value;

// The decimal digits of `v`, as sql::i64_to_text writes them.
void append_integer(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), v).ptr;
  out.append(digits, end);
}

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: the byte 0x0A gives index 0 and then index 10, written "0A".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

JsonValue json_float(double x) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(x)) return JsonValue::null();
  return JsonValue::number(sql::jsonb_real_text(x));
}

JsonValue json_text_value(std::string_view text) {
  sql::CancelPoll poll;
  auto tree = sql::json_parse_text(text, poll);
  // Text the parser refuses is kept whole as a JSON string, so the cell's content still reaches
  // the output.
  if (!tree) return JsonValue::string(std::string(text));
  return std::move(*tree);
}

// Arrays nest as deep as SQL lets them; past the JSON writer's depth limit an
// element is given as its display text.
JsonValue cell_json_at(const Value& value, int depth) {
  switch (value.tag()) {
    case TypeTag::Null: return JsonValue::null();
    // The number is made from its decimal text, not through a double, which could not hold
    // 9007199254740993 exactly.
    case TypeTag::Integer: return JsonValue::number(sql::i64_to_text(value.as_integer()));
    case TypeTag::Real: return json_float(value.as_real());
    case TypeTag::Text: return JsonValue::string(std::string(value.as_text()));
    case TypeTag::Blob: {
      sql::JsonObject object;
      object.insert_or_assign("$blob", JsonValue::string(upper_hex(value.as_blob())));
      return JsonValue::object(std::move(object));
    }
    case TypeTag::Boolean: return JsonValue::boolean(value.as_boolean());
    case TypeTag::Time:
    case TypeTag::Date:
    case TypeTag::Timestamp:
    case TypeTag::Interval:
    case TypeTag::TsVector:
    case TypeTag::TsQuery:
      return JsonValue::string(cell_text(value, ""));
    case TypeTag::Json: return json_text_value(value.as_json());
    case TypeTag::Jsonb: {
      auto tree = sql::jsonb_decode(value.shared_bytes());
      // Bytes that do not decode give null here, while cell_text gives an empty string for them.
      return tree ? std::move(*tree) : JsonValue::null();
    }
    case TypeTag::Array: {
      // Bounds the recursion: the count starts at 0 in cell_json and rises by one per nested
      // array, so an array met at depth kJsonMaxDepth becomes one string.
      if (depth >= sql::kJsonMaxDepth) return JsonValue::string(value.to_display());
      JsonValue::Array items;
      items.reserve(value.as_array().size());
      for (const Value& element : value.as_array()) items.push_back(cell_json_at(element, depth + 1));
      return JsonValue::array(std::move(items));
    }
    case TypeTag::Vector: {
      JsonValue::Array items;
      items.reserve(value.as_vector().size());
      // An element that is not finite becomes null in its place, so the JSON array keeps the
      // vector's length and positions.
      for (float element : value.as_vector()) items.push_back(json_float(static_cast<double>(element)));
      return JsonValue::array(std::move(items));
    }
  }
  return JsonValue::null();
}

}  // namespace

std::string cell_text(const Value& value, std::string_view null_value) {
  switch (value.tag()) {
    case TypeTag::Null: return std::string(null_value);
    case TypeTag::Integer: return sql::i64_to_text(value.as_integer());
    case TypeTag::Real: return shortest_text(value.as_real());
    case TypeTag::Text: return std::string(value.as_text());
    case TypeTag::Json: return std::string(value.as_json());
    case TypeTag::Blob: return "X'" + upper_hex(value.as_blob()) + "'";
    case TypeTag::Boolean: return value.as_boolean() ? "true" : "false";
    case TypeTag::Time: return sql::format_time(value.as_time());
    case TypeTag::Date: return sql::format_date(value.as_date());
    case TypeTag::Timestamp: return sql::format_timestamp(value.as_timestamp());
    case TypeTag::Interval: {
      const sql::Interval& iv = value.as_interval();
      return sql::format_interval(iv.months, iv.days, iv.micros);
    }
    case TypeTag::Jsonb: {
      auto text = sql::format_jsonb(value.shared_bytes());
      return text ? std::move(*text) : std::string();
    }
    case TypeTag::TsVector: {
      auto text = sql::format_tsvector(value.shared_bytes(), nullptr);
      return text ? std::move(*text) : std::string("<invalid tsvector>");
    }
    case TypeTag::TsQuery: return sql::ext::tsquery_to_text(value.shared_bytes());
    case TypeTag::Array:
    case TypeTag::Vector:
      return value.to_display();
  }
  return std::string();
}

// The cases spelled out here must match cell_text character for character; a type without its own
// case falls back to it through a temporary string.
void append_cell_text(std::string& out, const Value& value, std::string_view null_value) {
  switch (value.tag()) {
    case TypeTag::Null: out += null_value; return;
    case TypeTag::Integer: append_integer(out, value.as_integer()); return;
    case TypeTag::Text: out += value.as_text(); return;
    default: out += cell_text(value, null_value); return;
  }
}

JsonValue cell_json(const Value& value) { return cell_json_at(value, 0); }

// Must agree with cell_json_at for the types it accepts. The `false` group returns before anything
// is appended, so a caller can go on with cell_json on the same buffer. A type added to TypeTag
// lands in `default` and is written as a string; one whose JSON form is an object or array belongs
// in the `false` group.
bool append_scalar_json(std::string& out, const Value& value) {
  switch (value.tag()) {
    case TypeTag::Null: out += "null"; return true;
    case TypeTag::Integer: append_integer(out, value.as_integer()); return true;
    case TypeTag::Real: {
      const double x = value.as_real();
      out += std::isfinite(x) ? sql::jsonb_real_text(x) : std::string("null");
      return true;
    }
    case TypeTag::Text: sql::append_json_string(out, value.as_text()); return true;
    case TypeTag::Boolean: out += value.as_boolean() ? "true" : "false"; return true;
    case TypeTag::Blob:
    case TypeTag::Json:
    case TypeTag::Jsonb:
    case TypeTag::Array:
    case TypeTag::Vector:
      return false;
    default:
      // The date, time and text-search types: a JSON string of their text,
      // as cell_json gives them.
      sql::append_json_string(out, cell_text(value, ""));
      return true;
  }
}

std::string csv_quote(std::string_view text) {
  std::string out;
  append_csv_field(out, text);
  return out;
}

void append_csv_field(std::string& out, std::string_view text) {
  // A plain loop: the fields are short, and find_first_of over a set of four
  // looks each byte up in the set through a call.
  bool quote = false;
  // The whole chain of comparisons is OR-ed into `quote`. Empty text leaves it false, so an empty
  // field is written as nothing at all, not as a pair of quotes.
  for (const char c : text) quote |= c == ',' || c == '"' || c == '\n' || c == '\r';
  if (!quote) {
    out += text;
    return;
  }
  // The 2 is for the outer quotes; doubled inner quotes can still make the buffer grow.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char c : text) {
    // a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace orvanta::cli
