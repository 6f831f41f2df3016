#include "sql/json/json_containment.h"

#include <optional>
#include <string_view>

#include "sql/json/jsonb.h"

namespace orvanta::sql {

namespace {

using Span = std::span<const std::uint8_t>;

std::string_view as_chars(Span s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// One element of a container payload: its bytes and its header.
struct Element {
  Span bytes;  // header and payload
  JsonbHeader header;
  Span payload() const { return bytes.subspan(header.header_len, static_cast<std::size_t>(header.payload_len)); }
};

// The walk answers through a three-way outcome rather than a Result per step:
// it steps over many headers, and the first failure is kept aside.
enum class Answer : std::uint8_t { No, Yes, Failed };

Answer answer_of(bool b) { return b ? Answer::Yes : Answer::No; }

class JsonbContainment {
 public:
  explicit JsonbContainment(CancelPoll& poll) : poll_(poll) {}

  Result<bool, SqlError> run(Span container, Span candidate) {
    Element a{}, b{};
    if (!element_at(container, 0, a) || !element_at(candidate, 0, b)) return std::unexpected(std::move(*error_));
    const Answer answer = contains(a, b, 0);
    if (answer == Answer::Failed) return std::unexpected(std::move(*error_));
    return answer == Answer::Yes;
  }

 private:
  Answer fail(SqlError e) {
    error_ = std::move(e);
    return Answer::Failed;
  }

  bool polled() {
    if (poll_.token == nullptr) return true;
    auto r = poll_.poll();
    if (!r) error_ = std::move(r).error();
    return r.has_value();
  }

  // The element starting at `at`; false (with the error kept) when its
  // header is malformed or runs past the payload.
  bool element_at(Span payload, std::size_t at, Element& out) {
    auto h = jsonb_read_header(payload.subspan(at));
    if (!h) {
      error_ = std::move(h).error();
      return false;
    }
    out = Element{payload.subspan(at, h->total()), *h};
    return true;
  }

  // The key and value of the object member starting at `at`.
  bool member_at(Span payload, std::size_t at, Element& key, Element& value) {
    if (!element_at(payload, at, key)) return false;
    if (key.header.type != kJsonbString) {
      error_ = invalid_value("JSONB object key not string");
      return false;
    }
    return element_at(payload, at + key.bytes.size(), value);
  }

  Answer same_bytes(Span a, Span b) {
    if (a.size() != b.size()) return Answer::No;
    auto r = json_bytes_equal(as_chars(a), as_chars(b), poll_);
    if (!r) return fail(std::move(r).error());
    return answer_of(*r);
  }

  Answer contains(const Element& a, const Element& b, int depth) {
    if (!polled()) return Answer::Failed;
    const std::uint8_t ta = a.header.type, tb = b.header.type;
    if (ta != kJsonbObject && ta != kJsonbArray) return same_bytes(a.bytes, b.bytes);
    if (tb != ta) {
      // An array holds a scalar that is one of its elements; nothing else
      // holds a value of another type.
      if (ta == kJsonbArray && tb != kJsonbObject) return holds_scalar(a.payload(), b);
      return Answer::No;
    }
    if (b.header.payload_len == 0) return Answer::Yes;
    if (depth >= kJsonMaxDepth) return fail(json_depth_error());
    return ta == kJsonbObject ? object_contains(a.payload(), b.payload(), depth)
                              : array_contains(a.payload(), b.payload(), depth);
  }

  Answer holds_scalar(Span items, const Element& b) {
    Element e{};
    for (std::size_t at = 0; at < items.size(); at += e.bytes.size()) {
      if (!polled() || !element_at(items, at, e)) return Answer::Failed;
      const Answer same = same_bytes(e.bytes, b.bytes);
      if (same != Answer::No) return same;
    }
    return Answer::No;
  }

  // Every member of `b` under the same key in `a` (the first such member of
  // `a`), with a value of the same type that contains it.
  Answer object_contains(Span a, Span b, int depth) {
    Element bkey{}, bvalue{}, akey{}, avalue{};
    for (std::size_t bt = 0; bt < b.size(); bt += bkey.bytes.size() + bvalue.bytes.size()) {
      if (!polled() || !member_at(b, bt, bkey, bvalue)) return Answer::Failed;
      bool found = false;
      for (std::size_t at = 0; at < a.size() && !found; at += akey.bytes.size() + avalue.bytes.size()) {
        if (!polled() || !member_at(a, at, akey, avalue)) return Answer::Failed;
        const Answer same = same_bytes(akey.payload(), bkey.payload());
        if (same == Answer::Failed) return same;
        found = same == Answer::Yes;
      }
      // `avalue` is the match when found.
      if (!found || avalue.header.type != bvalue.header.type) return Answer::No;
      const Answer inner = contains(avalue, bvalue, depth + 1);
      if (inner != Answer::Yes) return inner;
    }
    return Answer::Yes;
  }

  // Every element of `b` held by some element of `a` of the same type.
  Answer array_contains(Span a, Span b, int depth) {
    Element be{}, ae{};
    for (std::size_t bt = 0; bt < b.size(); bt += be.bytes.size()) {
      if (!polled() || !element_at(b, bt, be)) return Answer::Failed;
      Answer held = Answer::No;
      for (std::size_t at = 0; at < a.size() && held == Answer::No; at += ae.bytes.size()) {
        if (!polled() || !element_at(a, at, ae)) return Answer::Failed;
        if (ae.header.type == be.header.type) held = contains(ae, be, depth + 1);
      }
      if (held != Answer::Yes) return held;
    }
    return Answer::Yes;
  }

  CancelPoll& poll_;
  std::optional<SqlError> error_;
};

class TreeContainment {
 public:
  explicit TreeContainment(CancelPoll& poll) : poll_(poll) {}

  // Trees are at most kJsonMaxDepth deep, so the descent is bounded.
  Result<bool, SqlError> contains(const JsonValue& a, const JsonValue& b) {
    using Kind = JsonValue::Kind;
    ORV_CHECK(poll_.poll());
    switch (a.kind()) {
      case Kind::String:
        if (b.kind() != Kind::String) return false;
        return json_bytes_equal(a.as_string(), b.as_string(), poll_);
      case Kind::Array:
        if (b.kind() == Kind::Object) return false;
        if (b.kind() != Kind::Array) return held_by_some(a.as_array(), b);
        for (const JsonValue& item : b.as_array()) {
          if (!ORV_TRY(held_by_some(a.as_array(), item))) return false;
        }
        return true;
      case Kind::Object: {
        if (b.kind() != Kind::Object) return false;
        for (const JsonMember& m : b.as_object()) {
          ORV_CHECK(poll_.poll());
          const JsonValue* mine = a.as_object().find(m.key);
          if (mine == nullptr || mine->kind() != m.value.kind()) return false;
          if (!ORV_TRY(contains(*mine, m.value))) return false;
        }
        return true;
      }
      default: return a == b;
    }
  }

 private:
  Result<bool, SqlError> held_by_some(const JsonValue::Array& items, const JsonValue& b) {
    for (const JsonValue& item : items) {
      ORV_CHECK(poll_.poll());
      if (item.kind() == b.kind() && ORV_TRY(contains(item, b))) return true;
    }
    return false;
  }

  CancelPoll& poll_;
};

}  // namespace

Result<bool, SqlError> jsonb_contains(std::span<const std::uint8_t> container,
                                      std::span<const std::uint8_t> candidate, CancelPoll& poll) {
  return JsonbContainment(poll).run(container, candidate);
}

Result<bool, SqlError> json_contains(const JsonValue& container, const JsonValue& candidate,
                                     CancelPoll& poll) {
  return TreeContainment(poll).contains(container, candidate);
}

}  // namespace orvanta::sql
