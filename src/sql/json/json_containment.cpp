#include "sql/json/json_containment.h"

#include <string_view>

#include "sql/json/jsonb.h"

namespace orvanta::sql {

namespace {

using Span = std::span<const std::uint8_t>;

std::string_view as_chars(Span s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// One element of a container payload: where it starts and its header.
struct Element {
  Span bytes;  // header and payload
  JsonbHeader header;
  Span payload() const { return bytes.subspan(header.header_len, static_cast<std::size_t>(header.payload_len)); }
};

Result<Element, SqlError> element_at(Span payload, std::size_t at) {
  const JsonbHeader h = ORV_TRY(jsonb_read_header(payload.subspan(at)));
  return Element{payload.subspan(at, h.total()), h};
}

// The key and value of the object member starting at `at`.
Result<std::pair<Element, Element>, SqlError> member_at(Span payload, std::size_t at) {
  const Element key = ORV_TRY(element_at(payload, at));
  if (key.header.type != kJsonbString) return std::unexpected(invalid_value("JSONB object key not string"));
  const Element value = ORV_TRY(element_at(payload, at + key.bytes.size()));
  return std::pair{key, value};
}

class JsonbContainment {
 public:
  explicit JsonbContainment(CancelPoll& poll) : poll_(poll) {}

  Result<bool, SqlError> contains(const Element& a, const Element& b, int depth) {
    ORV_CHECK(poll_.poll());
    const std::uint8_t ta = a.header.type, tb = b.header.type;
    if (ta == kJsonbObject || ta == kJsonbArray) {
      if (tb != ta) {
        // An array holds a scalar that is one of its elements; nothing else
        // holds a value of another type.
        if (ta == kJsonbArray && tb != kJsonbObject) return holds_scalar(a.payload(), b);
        return false;
      }
      if (b.header.payload_len == 0) return true;
      if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
      return ta == kJsonbObject ? object_contains(a.payload(), b.payload(), depth)
                                : array_contains(a.payload(), b.payload(), depth);
    }
    return same_bytes(a.bytes, b.bytes);
  }

 private:
  Result<bool, SqlError> same_bytes(Span a, Span b) { return json_bytes_equal(as_chars(a), as_chars(b), poll_); }

  Result<bool, SqlError> holds_scalar(Span items, const Element& b) {
    for (std::size_t at = 0; at < items.size();) {
      ORV_CHECK(poll_.poll());
      const Element e = ORV_TRY(element_at(items, at));
      if (ORV_TRY(same_bytes(e.bytes, b.bytes))) return true;
      at += e.bytes.size();
    }
    return false;
  }

  // Every member of `b` under the same key in `a` (the first such member of
  // `a`), with a value of the same type that contains it.
  Result<bool, SqlError> object_contains(Span a, Span b, int depth) {
    for (std::size_t bt = 0; bt < b.size();) {
      ORV_CHECK(poll_.poll());
      const auto [bkey, bvalue] = ORV_TRY(member_at(b, bt));
      bt += bkey.bytes.size() + bvalue.bytes.size();
      std::optional<Element> match;
      for (std::size_t at = 0; at < a.size() && !match;) {
        ORV_CHECK(poll_.poll());
        const auto [akey, avalue] = ORV_TRY(member_at(a, at));
        at += akey.bytes.size() + avalue.bytes.size();
        if (ORV_TRY(same_bytes(akey.payload(), bkey.payload()))) match = avalue;
      }
      if (!match || match->header.type != bvalue.header.type) return false;
      if (!ORV_TRY(contains(*match, bvalue, depth + 1))) return false;
    }
    return true;
  }

  // Every element of `b` held by some element of `a` of the same type.
  Result<bool, SqlError> array_contains(Span a, Span b, int depth) {
    for (std::size_t bt = 0; bt < b.size();) {
      ORV_CHECK(poll_.poll());
      const Element be = ORV_TRY(element_at(b, bt));
      bt += be.bytes.size();
      bool found = false;
      for (std::size_t at = 0; at < a.size() && !found;) {
        ORV_CHECK(poll_.poll());
        const Element ae = ORV_TRY(element_at(a, at));
        at += ae.bytes.size();
        found = ae.header.type == be.header.type && ORV_TRY(contains(ae, be, depth + 1));
      }
      if (!found) return false;
    }
    return true;
  }

  CancelPoll& poll_;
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
  const Element a = ORV_TRY(element_at(container, 0));
  const Element b = ORV_TRY(element_at(candidate, 0));
  return JsonbContainment(poll).contains(a, b, 0);
}

Result<bool, SqlError> json_contains(const JsonValue& container, const JsonValue& candidate,
                                     CancelPoll& poll) {
  return TreeContainment(poll).contains(container, candidate);
}

}  // namespace orvanta::sql
