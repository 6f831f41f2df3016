/*
 * Reads paths from SQL values into lists of steps and follows them through JSON trees. A path may
 * come as a JSON array, an integer, or text in dollar, brace or single-key form, and each form
 * decides for itself when a piece is an index and when a key. The steps are then walked by one of
 * two functions: the reading walk also takes a key such as "0" as an array index, the mutable walk
 * does not. A step that fits nothing gives a null pointer, not an error.
 */
#include "sql/json/json_path_access.h"

#include <cstdint>

#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"
#include "sql/value/utf8.h"
#include "sql/value/value_cast.h"

namespace orvanta::sql {
namespace {

bool valid_utf8(std::string_view s) {
  return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

bool path_is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes every leading and trailing `q`.
std::string_view strip_char(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

// One bracket of a dollar path, the text between '[' and ']'.
Result<PathStep, SqlError> bracket_step(std::string_view content, CancelPoll& poll) {
  if (!valid_utf8(content)) return std::unexpected(invalid_value("invalid path index"));
  if (trim_unicode_space(content) == "*") return PathStep::wildcard();
  // Only the wildcard test trims white space. "[ 1 ]" is therefore no index and becomes the key "
  // 1 ", and "['1']" becomes the key "1" because its quotes are still there.
  if (auto i = ORV_TRY(json_path_index_text(content, poll))) return PathStep::make_index(*i);
  // Double quotes go first, then single ones, so "'a'" in double quotes loses both pairs, while
  // '"a"' in single quotes keeps its double ones.
  const std::string_view key = strip_char(strip_char(content, '"'), '\'');
  return PathStep::make_key(ORV_TRY(json_string_from_bytes(key, poll)));
}

// One comma-separated piece of a brace list: white space, then double quotes
// trimmed at both ends; an integer is an index, anything else a key.
Result<PathStep, SqlError> brace_step(std::string_view piece, CancelPoll& poll) {
  ORV_TRY(poll.poll());
  // The quotes are gone before the index test, so a quoted "1" in a brace list is an index, unlike
  // a quoted one in brackets.
  const std::string_view s = strip_char(trim_unicode_space(piece), '"');
  if (auto i = ORV_TRY(json_path_index_text(s, poll))) return PathStep::make_index(*i);
  return PathStep::make_key(ORV_TRY(json_string_from_bytes(s, poll)));
}

Result<PathSteps, SqlError> brace_list(std::string_view inner, CancelPoll& poll) {
  PathSteps steps;
  // "{}" is the empty path, which names the root, and not a path of one empty key.
  if (inner.empty()) return steps;
  for (;;) {
    const std::size_t comma = inner.find(',');
    steps.push_back(ORV_TRY(brace_step(inner.substr(0, comma), poll)));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);  // a trailing comma leaves one last, empty piece
  }
  return steps;
}

// Element `i` of an array, negative counting from the end.
const JsonValue* element_at(const JsonValue::Array& items, std::int64_t i) {
  const auto at = json_array_position(items.size(), i);
  return at ? &items[*at] : nullptr;
}

}  // namespace

// With size 3, -1 gives 2, and -4 gives -1 after the shift and so no position. Adding the size to
// a negative index cannot overflow.
std::optional<std::size_t> json_array_position(std::size_t size, std::int64_t i) {
  const auto n = static_cast<std::int64_t>(size);
  if (i < 0) i += n;
  if (i < 0 || i >= n) return std::nullopt;
  return static_cast<std::size_t>(i);
}

// Gives nothing, not an error, for text that is no integer or does not fit in 64 signed bits, so
// callers can fall back to a key. A lone sign counts as no integer; an error comes only from the
// poll.
Result<std::optional<std::int64_t>, SqlError> json_path_index_text(std::string_view text,
                                                                   CancelPoll& poll) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned; the negative limit is one larger.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    ORV_TRY(poll.poll());
    if (!path_is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the magnitude never passes the limit. For 9223372036854775807
    // the last step has 922337203685477580 against (limit - 7) / 10, which is equal and passes; a
    // last digit of 8 lowers the bound by one and is refused.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // The magnitude 2^63 has no positive signed counterpart to negate, so it is answered apart.
  return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// "$.a[0].b" gives key a, index 0, key b, and "$" alone gives the empty path. The leading "$" is
// optional, but a bare first name is skipped: "a.b" gives only key b.
Result<PathSteps, SqlError> json_path_extract(std::string_view text, CancelPoll& poll) {
  PathSteps steps;
  std::string_view s = trim_unicode_space(text);
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  std::size_t i = 0;
  while (i < s.size()) {
    ORV_TRY(poll.poll());
    const char c = s[i];
    if (c == '.') {
      if (i + 1 == s.size()) break;  // a final '.' adds nothing
      std::size_t end = i + 1;
      // A dot or an opening bracket ends the key, so a key that contains one has to be written in
      // brackets, as in "$['a.b']".
      while (end < s.size() && s[end] != '.' && s[end] != '[') {
        ORV_TRY(poll.poll());
        ++end;
      }
      const std::string_view key = s.substr(i + 1, end - i - 1);
      // Two dots in a row leave an empty key, which adds no step.
      if (!key.empty()) {
        if (!valid_utf8(key)) return std::unexpected(invalid_value("invalid path segment"));
        steps.push_back(PathStep::make_key(ORV_TRY(json_string_from_bytes(key, poll))));
      }
      i = end;
    } else if (c == '[') {
      std::size_t close = i + 1;
      // The first closing bracket ends the step, even inside quotes.
      while (close < s.size() && s[close] != ']') {
        ORV_TRY(poll.poll());
        ++close;
      }
      if (close == s.size()) return std::unexpected(invalid_value("unterminated index"));
      steps.push_back(ORV_TRY(bracket_step(s.substr(i + 1, close - i - 1), poll)));
      i = close + 1;
    } else {
      ++i;  // text outside a '.' key or a bracket is skipped
    }
  }
  return steps;
}

// The JSON type decides here, not the look of the text: the string "1" is a key, the number 1 an
// index.
Result<PathStep, SqlError> json_path_segment(const JsonValue& element, CancelPoll& poll) {
  ORV_TRY(poll.poll());
  switch (element.kind()) {
    case JsonValue::Kind::String:
      return PathStep::make_key(ORV_TRY(json_string_from_bytes(element.as_string(), poll)));
    case JsonValue::Kind::Number: {
      // JSON number text never starts with '+', so the decimal rule reads
      // exactly the integral lexemes; "1.0" and "1e2" are not indexes.
      const std::string& text = element.number_text();
      CancelPoll none;  // bounded by the lexeme, already polled for
      if (auto i = ORV_TRY(json_path_index_text(text, none))) return PathStep::make_index(*i);
      return std::unexpected(invalid_value("path index out of range"));
    }
    default: return std::unexpected(invalid_value("path segments must be strings or integers"));
  }
}

Result<PathSteps, SqlError> json_path_from_value(const Value& path, CancelPoll& poll) {
  switch (path.tag()) {
    case TypeTag::Json:
    case TypeTag::Jsonb: {
      const JsonValue tree = ORV_TRY(json_from_sql_value(path, poll));
      if (tree.kind() != JsonValue::Kind::Array) return std::unexpected(invalid_value("path must be a JSON array"));
      PathSteps steps;
      steps.reserve(tree.as_array().size());
      for (const JsonValue& e : tree.as_array()) steps.push_back(ORV_TRY(json_path_segment(e, poll)));
      return steps;
    }
    case TypeTag::Integer: return PathSteps{PathStep::make_index(path.as_integer())};
    case TypeTag::Text: {
      const std::string_view text = path.as_text();
      // Empty text names the empty key. It is answered first because front() below needs at least
      // one character.
      if (text.empty()) return PathSteps{PathStep::make_key({})};
      if (text.front() == '$') return json_path_extract(text, poll);
      if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        return brace_list(text.substr(1, text.size() - 2), poll);
      }
      // Text in neither form is one whole key: "a.b" is not split at the dot, and "5" stays a key
      // even though it looks like an index.
      return PathSteps{PathStep::make_key(ORV_TRY(json_string_from_bytes(text, poll)))};
    }
    default:
      return std::unexpected(SqlError::TypeMismatch{"TEXT or path array", path.data_type().to_string()});
  }
}

// The result points into the tree and lives no longer than it does; an empty path gives the root.
// Wildcards match nothing here, and neither does an index step on an object.
Result<const JsonValue*, SqlError> json_tree_follow_path(const JsonValue& tree,
                                                        std::span<const PathStep> steps,
                                                        CancelPoll& poll) {
  const JsonValue* node = &tree;
  for (const PathStep& step : steps) {
    ORV_TRY(poll.poll());
    switch (node->kind()) {
      case JsonValue::Kind::Object:
        node = step.kind == PathStep::Kind::Key ? node->as_object().find(step.key) : nullptr;
        break;
      case JsonValue::Kind::Array:
        if (step.kind == PathStep::Kind::Index) {
          node = element_at(node->as_array(), step.index);
        } else if (step.kind == PathStep::Kind::Key) {
          CancelPoll none;  // the key was polled for when the path was read
          const auto i = ORV_TRY(json_path_index_text(step.key, none));
          node = i ? element_at(node->as_array(), *i) : nullptr;
        } else {
          node = nullptr;
        }
        break;
      default: node = nullptr; break;
    }
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Stricter than json_tree_follow_path: a key step never selects an array element, so an edit
// through key "0" leaves an array alone. The pointer is into the caller's tree, and a later change
// to the containers on its path can invalidate it.
Result<JsonValue*, SqlError> json_lookup_path(JsonValue& tree, std::span<const PathStep> steps,
                                              CancelPoll& poll) {
  JsonValue* node = &tree;
  for (const PathStep& step : steps) {
    ORV_TRY(poll.poll());
    JsonValue* found = nullptr;
    if (node->kind() == JsonValue::Kind::Object && step.kind == PathStep::Kind::Key) {
      found = node->as_object().find(step.key);
    } else if (node->kind() == JsonValue::Kind::Array && step.kind == PathStep::Kind::Index) {
      const auto i = json_array_position(node->as_array().size(), step.index);
      if (i) found = &node->as_array()[*i];
    }
    if (found == nullptr) return nullptr;
    node = found;
  }
  return node;
}

// Takes a single step straight from a SQL value, without any path syntax: text is matched whole as
// an object key, and an integer selects an array element. Any other pairing, a null step included,
// finds nothing.
Result<const JsonValue*, SqlError> json_path_step(const JsonValue& node, const Value& step,
                                                 CancelPoll& poll) {
  ORV_TRY(poll.poll());
  if (node.kind() == JsonValue::Kind::Object && step.is(TypeTag::Text)) {
    return node.as_object().find(step.as_text());
  }
  if (node.kind() == JsonValue::Kind::Array && step.is(TypeTag::Integer)) {
    return element_at(node.as_array(), step.as_integer());
  }
  return nullptr;
}

}  // namespace orvanta::sql
