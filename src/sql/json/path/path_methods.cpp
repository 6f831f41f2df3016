// The item methods: inspection, numbers, conversions, keyvalue, and the
// date/time methods, which hand strings to the datetime code.
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "sql/json/path/path_decimal.h"
#include "sql/json/path/path_eval_internal.h"

namespace orvanta::sql::jsonpath::detail {
namespace {

using K = JsonPathError::Kind;
using Kind = JsonValue::Kind;
using MK = ItemMethod::Kind;

// Strips these six ASCII characters from both ends, so an all-blank string becomes empty. The
// double and decimal methods trim before they look for words such as "inf"; method_boolean does
// not, so " true" is refused there.
std::string_view trim_ascii(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

std::string lower_ascii(std::string_view t) {
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view unsigned_part(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  return t;
}

bool is_inf_word(std::string_view t) {
  const std::string l = lower_ascii(unsigned_part(t));
  return l == "inf" || l == "infinity";
}

// "nan" or "nan(chars)" after an optional sign, any case.
bool is_nan_word(std::string_view t) {
  const std::string l = lower_ascii(unsigned_part(t));
  if (l == "nan") return true;
  if (!l.starts_with("nan(") || !l.ends_with(")")) return false;
  // Index 4 is the first character after "nan(" and the last character is the closing parenthesis,
  // so the loop tests just what lies between. "nan()" has size 5, runs no iteration and counts as
  // a NaN.
  for (std::size_t i = 4; i + 1 < l.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(l[i])) && l[i] != '_') return false;
  }
  return true;
}

SeqResult number_item(std::string text) { return Seq{owned(JsonValue::number(std::move(text)))}; }

// The shortest decimal form of a finite double as plain decimal text.
std::string double_text(double v) {
  // std::to_chars may choose exponent notation, as in "1e+22", so its output goes through the
  // decimal code rather than straight into an item. 64 bytes hold the shortest form of any double.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  const auto d = decimal_from_text(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  return d ? decimal_to_text(*d) : "0";
}

std::string canonical(const std::string& number) {
  const auto d = decimal_from_text(number);
  return d ? decimal_to_text(*d) : number;
}

// A number that converts to a double is returned as the same item with its text untouched; strings
// are rewritten through double_text. A failed conversion reports the input as it was spelled,
// untrimmed.
SeqResult method_double(const PathItem& x) {
  const JsonValue& v = *x.value;
  if (v.kind() == Kind::Number) {
    if (text_to_double(v.number_text())) return Seq{x};
    return std::unexpected(err(K::InvalidItemMethodArgument, v.number_text(), "double", "double precision"));
  }
  if (v.kind() != Kind::String) return std::unexpected(err(K::ItemMethodNeedsStringOrNumber, "double"));
  const std::string_view t = trim_ascii(v.as_string());
  if (is_inf_word(t) || is_nan_word(t)) return std::unexpected(err(K::NanOrInfinityNotAllowed, "double"));
  const auto d = text_to_double(t);
  if (!d) return std::unexpected(err(K::InvalidItemMethodArgument, v.as_string(), "double", "double precision"));
  return number_item(double_text(*d));
}

// Numbers and strings take different routes: a number goes through numeric_text_to_i64 and a range
// check here, a string through the integer text reader with the limits passed in. For bigint, lo
// and hi span the whole int64 range, so only a failed read refuses a number; for integer,
// 2147483647 passes and 2147483648 is refused.
SeqResult method_integer(const PathItem& x, bool bigint) {
  const JsonValue& v = *x.value;
  const char* name = bigint ? "bigint" : "integer";
  const std::int64_t lo = bigint ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int32_t>::min();
  const std::int64_t hi = bigint ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int32_t>::max();
  if (v.kind() == Kind::Number) {
    const auto n = numeric_text_to_i64(v.number_text());
    if (!n || *n < lo || *n > hi) {
      return std::unexpected(err(K::InvalidItemMethodArgument, canonical(v.number_text()), name, name));
    }
    return number_item(std::to_string(*n));
  }
  if (v.kind() != Kind::String) return std::unexpected(err(K::ItemMethodNeedsStringOrNumber, name));
  const auto n = bigint ? pg_integer_from_text(v.as_string(), kI64Positive, kI64Negative)
                        : pg_integer_from_text(v.as_string(), kI32Positive, kI32Negative);
  // Overflow is reported by a flag on a result that is otherwise present, so both the missing
  // result and the flag must be tested before the value is used.
  if (!n || n->overflow) return std::unexpected(err(K::InvalidItemMethodArgument, v.as_string(), name, name));
  return number_item(std::to_string(pg_integer_value(*n)));
}

// Serves .number() and .decimal(). The input is first checked as a decimal; .number(), and
// .decimal() without a precision, stop there, and otherwise the text is fitted to the precision
// and scale.
SeqResult method_decimal(const PathItem& x, const ItemMethod& m) {
  const JsonValue& v = *x.value;
  const char* name = m.kind == MK::Number ? "number" : "decimal";
  std::string text;
  if (v.kind() == Kind::Number) {
    text = v.number_text();
  } else if (v.kind() == Kind::String) {
    const std::string_view t = trim_ascii(v.as_string());
    if (is_inf_word(t) || lower_ascii(t) == "nan") return std::unexpected(err(K::NanOrInfinityNotAllowed, name));
    text = std::string(t);
  } else {
    return std::unexpected(err(K::ItemMethodNeedsStringOrNumber, name));
  }
  const auto d = decimal_from_text(text);
  if (!d) return std::unexpected(err(K::InvalidItemMethodArgument, text, name, "numeric"));
  if (m.kind == MK::Number || !m.precision) return number_item(decimal_to_text(*d));
  const std::int64_t p = *m.precision;
  // A missing scale counts as 0, so .decimal(5) means the same as .decimal(5,0).
  const std::int64_t s = m.scale.value_or(0);
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // There are two layers of limits with different errors: a precision of 3000000000 does not fit
  // 32 bits and is refused here, while 1001 fits and is refused below with the value carried in
  // the error. Each layer tests precision before scale. The casts to int32 further down rely on
  // these tests.
  if (p < kMin || p > kMax) return std::unexpected(err(K::DecimalPrecisionOutOfRange));
  if (s < kMin || s > kMax) return std::unexpected(err(K::DecimalScaleOutOfRange));
  if (p < 1 || p > 1000) {
    JsonPathError e = err(K::NumericPrecisionOutOfRange);
    e.number = p;
    return std::unexpected(e);
  }
  if (s < -1000 || s > 1000) {
    JsonPathError e = err(K::NumericScaleOutOfRange);
    e.number = s;
    return std::unexpected(e);
  }
  const auto fitted = decimal_with_precision(text, static_cast<std::int32_t>(p), static_cast<std::int32_t>(s));
  if (!fitted) return std::unexpected(err(K::InvalidItemMethodArgument, text, "decimal", "numeric"));
  return number_item(*fitted);
}

// Booleans pass through, a number is true unless it is zero, and a string is matched against
// words; null, arrays and objects are errors. A number must also read as a 32-bit integer, so
// 3000000000 is an error rather than true.
SeqResult method_boolean(const PathItem& x) {
  const JsonValue& v = *x.value;
  switch (v.kind()) {
    case Kind::Bool: return Seq{x};
    case Kind::Number: {
      const std::string text = canonical(v.number_text());
      const auto n = pg_integer_from_text(text, kI32Positive, kI32Negative);
      if (!n || n->overflow) return std::unexpected(err(K::InvalidItemMethodArgument, text, "boolean", "boolean"));
      return Seq{owned(JsonValue::boolean(n->magnitude != 0))};
    }
    case Kind::String: {
      const std::string l = lower_ascii(v.as_string());
      // Any leading part of the words tested with this is enough, so "t", "tr" and "tru" are true.
      // The empty string is a prefix of every word and must be ruled out, or it would read as
      // false.
      auto prefix_of = [&](std::string_view word) { return !l.empty() && std::string_view(word).starts_with(l); };
      std::optional<bool> r;
      if (l == "0") r = false;
      else if (l == "1") r = true;
      else if (prefix_of("false") || prefix_of("no")) r = false;
      else if (prefix_of("true") || prefix_of("yes")) r = true;
      else if (l == "on") r = true;
      else if (l == "off" || l == "of") r = false;
      // "o" arrives here with no answer, since it could begin either "on" or "off"; "of" is
      // already enough for false.
      if (!r) return std::unexpected(err(K::InvalidItemMethodArgument, v.as_string(), "boolean", "boolean"));
      return Seq{owned(JsonValue::boolean(*r))};
    }
    default: return std::unexpected(err(K::BooleanMethodInvalidInput));
  }
}

SeqResult method_keyvalue(Evaluator& ev, const PathItem& x) {
  if (x.value->kind() != Kind::Object) return std::unexpected(err(K::KeyValueOnNonObject));
  // Ids are keyed by the object's address and kept in the evaluator, so all members of one object
  // share an id and a later call on that object repeats it. The counter is raised before use,
  // which makes the first id 1.
  auto [it, fresh] = ev.keyvalue_ids.try_emplace(x.value, 0);
  if (fresh) it->second = ++ev.next_keyvalue_id;
  const std::string id = std::to_string(it->second);
  Seq out;
  for (const JsonMember& m : x.value->as_object()) {
    // Counts a step for each member, so cancellation can be noticed inside one large object. An
    // empty object runs no iteration and gives an empty sequence.
    if (auto s = ev.step(); !s) return std::unexpected(s.error());
    JsonObject o;
    o.insert_or_assign("id", JsonValue::number(id));
    o.insert_or_assign("key", JsonValue::string(m.key));
    o.insert_or_assign("value", m.value);
    out.push_back(owned(JsonValue::object(std::move(o))));
  }
  return out;
}

// A datetime item: a scalar that only .type(), .size() and .string() accept.
SeqResult datetime_item_method(Evaluator& ev, const JsonPathDatetime& d, const ItemMethod& m) {
  // The refusals use the error kinds that apply_item_method gives an ordinary item of the wrong
  // kind, so .date() on a datetime reports that a string is needed, although the item's value is a
  // JSON string.
  switch (m.kind) {
    case MK::Type: return Seq{owned(JsonValue::string(datetime_type_name(d.kind)))};
    case MK::Size:
      // Lax mode treats a scalar as an array of one element, while strict mode demands a real
      // array. The same rule stands in apply_item_method.
      if (ev.strict()) return std::unexpected(err(K::SizeOnNonArray));
      return number_item("1");
    case MK::String: return Seq{owned(JsonValue::string(d.text))};
    case MK::Double:
    case MK::Bigint:
    case MK::Integer:
    case MK::Number:
    case MK::Decimal: return std::unexpected(err(K::ItemMethodNeedsStringOrNumber, method_name(m.kind)));
    case MK::Ceiling:
    case MK::Floor:
    case MK::Abs: return std::unexpected(err(K::ItemMethodNeedsNumber, method_name(m.kind)));
    case MK::KeyValue: return std::unexpected(err(K::KeyValueOnNonObject));
    case MK::Boolean: return std::unexpected(err(K::BooleanMethodInvalidInput));
    case MK::Datetime: return std::unexpected(err(K::DatetimeOnNonString));
    case MK::Date:
    case MK::Time:
    case MK::TimeTz:
    case MK::Timestamp:
    case MK::TimestampTz: return std::unexpected(err(K::ItemMethodNeedsString, method_name(m.kind)));
  }
  return Seq{};
}

SeqResult datetime_result(DatetimeResult r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Seq{datetime_item(std::move(*r))};
}

}  // namespace

SeqResult apply_item_method(Evaluator& ev, const Ctx&, const PathItem& x, const ItemMethod& m) {
  // This must come first: a datetime item's value is a JSON string, so the switch below would
  // otherwise let .double() or .boolean() parse its text and .type() call it "string".
  if (x.datetime) return datetime_item_method(ev, *x.datetime, m);
  const JsonValue& v = *x.value;
  switch (m.kind) {
    case MK::Type: {
      // Indexed by the numeric value of JsonValue::Kind, so the names must stay in the order of
      // that enum.
      static constexpr const char* kNames[] = {"null", "boolean", "number", "string", "array", "object"};
      return Seq{owned(JsonValue::string(kNames[static_cast<int>(v.kind())]))};
    }
    case MK::Size:
      if (v.kind() == Kind::Array) return number_item(std::to_string(v.as_array().size()));
      if (ev.strict()) return std::unexpected(err(K::SizeOnNonArray));
      return number_item("1");
    case MK::Double: return method_double(x);
    case MK::Ceiling:
    case MK::Floor:
    case MK::Abs: {
      if (v.kind() != Kind::Number) return std::unexpected(err(K::ItemMethodNeedsNumber, method_name(m.kind)));
      NumericResult r = m.kind == MK::Abs ? numeric_abs(v.number_text())
                                          : numeric_ceil_floor(v.number_text(), m.kind == MK::Ceiling);
      if (!r.value) return std::unexpected(err(K::ValueOverflowsNumericFormat));
      return number_item(std::move(*r.value));
    }
    case MK::KeyValue: return method_keyvalue(ev, x);
    case MK::Bigint: return method_integer(x, true);
    case MK::Integer: return method_integer(x, false);
    case MK::Number:
    case MK::Decimal: return method_decimal(x, m);
    case MK::Boolean: return method_boolean(x);
    case MK::String:
      switch (v.kind()) {
        case Kind::String: return Seq{x};
        case Kind::Number: return Seq{owned(JsonValue::string(canonical(v.number_text())))};
        case Kind::Bool: return Seq{owned(JsonValue::string(v.as_bool() ? "true" : "false"))};
        default: return std::unexpected(err(K::StringMethodInvalidInput));
      }
    case MK::Datetime:
      if (v.kind() != Kind::String) return std::unexpected(err(K::DatetimeOnNonString));
      if (m.datetime_template) return datetime_result(jsonpath_template_parse(v.as_string(), *m.datetime_template));
      return datetime_result(recognize_iso_datetime(v.as_string()));
    case MK::Date:
    case MK::Time:
    case MK::TimeTz:
    case MK::Timestamp:
    case MK::TimestampTz:
      if (v.kind() != Kind::String) return std::unexpected(err(K::ItemMethodNeedsString, method_name(m.kind)));
      return datetime_result(typed_datetime_method(v.as_string(), m.kind, m.precision, ev.datetime_context()));
  }
  return Seq{};
}

}  // namespace orvanta::sql::jsonpath::detail
