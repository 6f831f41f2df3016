// JsonValue: the one in-memory JSON tree of the system, and CancelPoll, the
// cooperative cancellation check carried through long JSON operations.
//
// Layer: sql (JSON kernels). A tree owns all its strings, lists and maps.
// Numbers keep the decimal text they were written with ('1.0', '-0', '1E+2'
// stay as they are); consumers parse the text when they need a binary number.
// Object members are kept in ascending byte order of their keys, keys unique.
//
// Depth: every reader, writer and walk refuses containers nested more than
// kJsonMaxDepth levels ("recursion limit exceeded"), so no tree held here is
// deeper and no recursion over one can exhaust the stack. The one exception is
// a reader given a larger limit for another format's frames (the MCP server's
// requests nest one level more); such a tree stays within that limit, and the
// writers here refuse it rather than recurse further.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {

// Containers may nest this deep; one more level is refused.
inline constexpr int kJsonMaxDepth = 127;

// The cancellation context of one top-level JSON operation: polls count, and
// every 256th poll tests the flag; direct checks test it at once.
struct CancelPoll {
  const CancelFlag* token = nullptr;  // absent for callers that cannot be cancelled
  std::uint64_t counter = 0;

  CancelPoll() = default;
  explicit CancelPoll(const CancelFlag* t) : token(t) {}

  Result<void, SqlError> poll() {
    if (token == nullptr) return {};
    if (++counter % 256 == 0 && is_cancelled(token)) return std::unexpected(cancelled_error());
    return {};
  }
  bool tripped() const { return is_cancelled(token); }
  Result<void, SqlError> check() const {
    if (tripped()) return std::unexpected(cancelled_error());
    return {};
  }
};

class JsonValue;
struct JsonMember;

// Members in ascending byte order of key; keys unique.
class JsonObject {
 public:
  using Members = std::vector<JsonMember>;
  JsonObject() = default;
  // Takes members in any order; a later duplicate key replaces an earlier one.
  static JsonObject from_unsorted(Members members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  Members::const_iterator begin() const;
  Members::const_iterator end() const;
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // The value of member `i`, to change in place (keys stay as they are).
  JsonValue& value_at(std::size_t i);
  // Inserts or replaces the member.
  void insert_or_assign(std::string key, JsonValue value);
  // Removes the member; false when absent.
  bool erase(std::string_view key);
  // Removes every member whose value `drop` selects; the rest keep their order.
  template <class Pred>
  void erase_values_if(Pred drop);
  const Members& members() const { return members_; }
  // Hands the members over, leaving the object empty.
  Members release() { return std::exchange(members_, {}); }

 private:
  Members members_;
};

struct JsonNumber {
  std::string text;  // the lexeme, e.g. "1.50"
};

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;

  JsonValue() = default;  // null
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(b); }
  static JsonValue number(std::string text) { return JsonValue(JsonNumber{std::move(text)}); }
  static JsonValue string(std::string s) { return JsonValue(std::move(s)); }
  static JsonValue array(Array items) { return JsonValue(std::move(items)); }
  static JsonValue object(JsonObject members) { return JsonValue(std::move(members)); }

  Kind kind() const noexcept { return static_cast<Kind>(rep_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<bool>(rep_); }
  const std::string& number_text() const { return std::get<JsonNumber>(rep_).text; }
  const std::string& as_string() const { return std::get<std::string>(rep_); }
  const Array& as_array() const { return std::get<Array>(rep_); }
  Array& as_array() { return std::get<Array>(rep_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(rep_); }
  JsonObject& as_object() { return std::get<JsonObject>(rep_); }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  template <class T>
  explicit JsonValue(T v) : rep_(std::move(v)) {}
  std::variant<std::monostate, bool, JsonNumber, std::string, Array, JsonObject> rep_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

inline JsonObject::Members::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::Members::const_iterator JsonObject::end() const { return members_.end(); }
inline JsonValue& JsonObject::value_at(std::size_t i) { return members_[i].value; }
template <class Pred>
void JsonObject::erase_values_if(Pred drop) {
  std::erase_if(members_, [&](const JsonMember& m) { return drop(m.value); });
}

// The error of a tree or document nested deeper than kJsonMaxDepth.
SqlError json_depth_error();

// Byte equality of two texts; with a flag, tested before each 8,192 bytes
// compared, so a long comparison stops soon after a trip.
Result<bool, SqlError> json_bytes_equal(std::string_view a, std::string_view b, const CancelPoll& poll);

}  // namespace orvanta::sql
