// eval_cast and eval_cast_with_interrupt over the shared conversion helpers
// of value_cast.h.
#include "sql/eval/cast.h"

#include <fmt/core.h>

#include <charconv>
#include <string>

#include "sql/fts/text_form_read.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/value_cast.h"
#include "sql/value/value_extensions.h"
#include "sql/value/value_text.h"

namespace orvanta::sql::eval {

namespace {

SqlError cannot_cast_type(const Value& v, const char* target) {
  return invalid_value(fmt::format("cannot cast {} to {}", v.data_type().to_string(), target));
}

SqlError cannot_cast_text(std::string_view text, const char* target) {
  return invalid_value(fmt::format("cannot cast '{}' to {}", text, target));
}

// An optional sign and decimal digits only, within the 64-bit range.
std::optional<std::int64_t> exact_integer(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so one plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: digits out of range set `ec`, while '12abc' parses as 12 and shows only
  // in `ptr` stopping before the end.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<Value, SqlError> to_integer(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Integer: return v;
    case TypeTag::Real:
      // An empty answer is reported as out of range, not as a "cannot cast" message.
      if (const auto i = real_to_integer(v.as_real())) return Value::integer(*i);
      return std::unexpected(integer_out_of_range());
    case TypeTag::Boolean: return Value::integer(v.as_boolean() ? 1 : 0);
    case TypeTag::Text: {
      // Plain digits are read directly as 64-bit integers. Only text that fails this, such as
      // '1.5' or a number out of range, goes to cast_text_to_integer, and when that has no answer
      // the message quotes the text untrimmed.
      if (auto i = exact_integer(trim_unicode_space(v.as_text()))) return Value::integer(*i);
      if (auto i = cast_text_to_integer(v.as_text())) return std::move(*i);
      return std::unexpected(cannot_cast_text(v.as_text(), "INTEGER"));
    }
    default: return std::unexpected(cannot_cast_type(v, "INTEGER"));
  }
}

Result<Value, SqlError> to_real(const Value& v) {
  switch (v.tag()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case TypeTag::Integer: return Value::real(static_cast<double>(v.as_integer()));
    case TypeTag::Real: return v;
    case TypeTag::Boolean: return Value::real(v.as_boolean() ? 1.0 : 0.0);
    case TypeTag::Text:
      if (auto x = parse_binary64(trim_unicode_space(v.as_text()))) return Value::real(*x);
      return std::unexpected(cannot_cast_text(v.as_text(), "REAL"));
    default: return std::unexpected(cannot_cast_type(v, "REAL"));
  }
}

// Only these eight words count, in any ASCII case. 'TRUE' and 'On' are read, while 't' and '2'
// give none.
std::optional<bool> boolean_word(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::nullopt;
}

// Text is stricter than INTEGER: the number 2 is TRUE, but the text '2' is refused. REAL has no
// conversion, so 1.0 is refused as well.
Result<Value, SqlError> to_boolean(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Integer: return Value::boolean(v.as_integer() != 0);
    case TypeTag::Boolean: return v;
    case TypeTag::Text:
      if (auto b = boolean_word(trim_unicode_space(v.as_text()))) return Value::boolean(*b);
      return std::unexpected(cannot_cast_text(v.as_text(), "BOOLEAN"));
    default: return std::unexpected(cannot_cast_type(v, "BOOLEAN"));
  }
}

Result<Value, SqlError> to_blob(const Value& v) {
  if (v.is(TypeTag::Blob)) return v;
  if (v.is(TypeTag::Text)) {
    const std::string_view s = v.as_text();
    // The bytes of the text are taken as they are, with no hex or escape decoding: 'x41' gives
    // three bytes.
    return Value::blob(Bytes(s.begin(), s.end()));
  }
  return std::unexpected(cannot_cast_type(v, "BLOB"));
}

// The dimension is never adjusted: a vector of 3 elements cast to VECTOR(4) is refused, not
// padded. For text, the expected dimension is handed to the literal parser.
Result<Value, SqlError> to_vector(const Value& v, std::uint16_t dim) {
  if (v.is(TypeTag::Text)) return parse_vector_literal(v.as_text(), dim);
  if (v.is(TypeTag::Vector)) {
    if (v.as_vector().size() == dim) return v;
    return std::unexpected(invalid_value(
        fmt::format("cannot cast {} to VECTOR({}) (dim mismatch)", v.data_type().to_string(), dim)));
  }
  return std::unexpected(
      invalid_value(fmt::format("cannot cast {} to VECTOR({})", v.data_type().to_string(), dim)));
}

// Cancellation is recognised by its Storage tag, so any Storage error from a conversion is passed
// on unchanged.
bool is_interrupted(const SqlError& e) { return e.is<SqlError::Storage>(); }

// A failure of an interruptible conversion: the cancellation passes through,
// anything else becomes "cannot cast {source} to {target}".
SqlError conversion_failure(SqlError e, TypeTag source, TypeTag target) {
  if (is_interrupted(e)) return e;
  return invalid_value(fmt::format("cannot cast {} to {}", type_tag_name(source), type_tag_name(target)));
}

// TEXT read as the text form of a tsvector (a malformed one names the offset
// of its fault) or a tsquery (the literals a dump writes); none for other
// pairs. Not a conversion of Value::cast, so a TEXT stored into such a
// column stays a type mismatch.
std::optional<Result<Value, SqlError>> read_text_form(const Value& v, TypeTag target, const CancelFlag* interrupt) {
  // None means "not this pair" and lets the caller try another conversion; a text that cannot be
  // read comes back as an error inside the optional, which ends the cast.
  if (!v.is(TypeTag::Text) || (target != TypeTag::TsVector && target != TypeTag::TsQuery)) return std::nullopt;
  if (target == TypeTag::TsVector) return fts::read_tsvector_text(v.as_text(), interrupt);
  auto read = fts::read_tsquery_text(v.as_text(), interrupt);
  if (!read) return std::unexpected(std::move(read).error());
  // The tsquery reader has a third outcome, success without a value, which becomes the ordinary
  // cast error.
  if (!*read) return std::unexpected(cast_error(v.data_type(), target));
  return std::move(**read);
}

// The interruptible conversions; none for pairs that take the plain path.
std::optional<Result<Value, SqlError>> interruptible(const Value& v, TypeTag target,
                                                     const CancelFlag* interrupt) {
  CancelPoll poll(interrupt);
  const TypeTag source = v.tag();
  const bool to_text_like = target == TypeTag::Text || target == TypeTag::Json;
  auto fail = [&](SqlError e) -> Result<Value, SqlError> {
    return std::unexpected(conversion_failure(std::move(e), source, target));
  };
  // Returned without going through `fail`, which would replace the reader's message, and the fault
  // offset in it, with the general one.
  if (auto read = read_text_form(v, target, interrupt)) return read;
  if (source == TypeTag::Text && target == TypeTag::Json) {
    // The tree serves only to prove that the text is valid JSON. The value keeps the original
    // text, so spacing and key order survive a cast to JSON.
    auto tree = json_parse_text(v.as_text(), poll);
    if (!tree) return fail(std::move(tree).error());
    auto copy = json_string_from_bytes(v.as_text(), poll);
    if (!copy) return fail(std::move(copy).error());
    return Value::json(*copy);
  }
  if (source == TypeTag::Text && target == TypeTag::Jsonb) {
    auto tree = json_parse_text(v.as_text(), poll);
    if (!tree) return fail(std::move(tree).error());
    // Runs on the parsed tree, before any byte is encoded. Unlike JSON above, the result is built
    // from the tree and not from the text.
    if (auto ok = jsonb_check_no_nul(*tree, poll); !ok) return fail(std::move(ok).error());
    Bytes out;
    out.reserve(v.as_text().size());
    if (auto ok = jsonb_encode(*tree, out, poll); !ok) return fail(std::move(ok).error());
    return Value::jsonb(std::move(out));
  }
  if (source == TypeTag::Json && to_text_like) {
    auto copy = json_string_from_bytes(v.as_json(), poll);
    if (!copy) return fail(std::move(copy).error());
    return target == TypeTag::Json ? Value::json(*copy) : Value::text(*copy);
  }
  // JSONB holds no source text, so it is rendered anew, and the same rendering serves both TEXT
  // and JSON.
  if (source == TypeTag::Jsonb && to_text_like) {
    auto text = ext::jsonb_to_text(v.shared_bytes(), interrupt);
    if (!text) return fail(std::move(text).error());
    return target == TypeTag::Json ? Value::json(*text) : Value::text(*text);
  }
  if (target == TypeTag::Text &&
      (source == TypeTag::TsVector || source == TypeTag::TsQuery || source == TypeTag::Array)) {
    auto text = value_to_text(v, interrupt);
    // This error is passed on unchanged, without the rewording that `fail` does.
    if (!text) return std::unexpected(std::move(text).error());
    return Value::text(*text);
  }
  return std::nullopt;
}

}  // namespace

// NULL casts to NULL for every target, and a NULL target type gives NULL for every value. INTEGER,
// REAL, TEXT, BLOB, BOOLEAN and VECTOR have their own rules here; the other targets try the text
// forms first and Value::cast after that.
Result<Value, SqlError> eval_cast(Value v, DataType target) {
  const TypeTag t = target.tag();
  if (v.is_null() || t == TypeTag::Null) return Value();
  switch (t) {
    case TypeTag::Integer: return to_integer(v);
    case TypeTag::Real: return to_real(v);
    case TypeTag::Text: {
      std::string text = ORV_TRY(cast_value_to_text(v));
      return Value::text(text);
    }
    case TypeTag::Blob: return to_blob(v);
    case TypeTag::Boolean: return to_boolean(v);
    case TypeTag::Vector: return to_vector(v, target.dim());
    default: {
      // Taken before `v` is moved into Value::cast, because the error message still needs it.
      const DataType source = v.data_type();
      if (auto read = read_text_form(v, t, nullptr)) return std::move(*read);
      if (auto out = Value::cast(std::move(v), target)) return std::move(*out);
      return std::unexpected(cast_error(source, t));
    }
  }
}

// Without a flag this is eval_cast. With one, the flag is tested before anything else, so even a
// NULL gives the cancellation error once it is set. Pairs that `interruptible` does not handle are
// converted by eval_cast without further polling.
Result<Value, SqlError> eval_cast_with_interrupt(Value v, DataType target, const CancelFlag* interrupt) {
  if (interrupt == nullptr) return eval_cast(std::move(v), target);
  if (is_cancelled(interrupt)) return std::unexpected(cancelled_error());
  if (v.is_null()) return Value();
  if (auto done = interruptible(v, target.tag(), interrupt)) {
    if (!*done) return std::move(*done);
    // The flag may have been set after the last poll; the finished value is then discarded in
    // favour of the cancellation error.
    if (is_cancelled(interrupt)) return std::unexpected(cancelled_error());
    return std::move(*done);
  }
  return eval_cast(std::move(v), target);
}

}  // namespace orvanta::sql::eval
