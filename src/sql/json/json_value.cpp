/*
 * Keeps the members of a JSON object sorted by key with no key twice, and compares trees and long
 * texts for equality. Bulk loading sorts and drops duplicates once; after that, lookup, insertion
 * and removal are binary searches that depend on the order and leave it intact. Tree equality
 * depends on it too, since it walks two objects side by side. The comparison of texts can stop at
 * a cancel flag between chunks.
 */
#include "sql/json/json_value.h"

#include <algorithm>

namespace orvanta::sql {

namespace {
// std::string compares its bytes as unsigned, so this is plain byte order with no locale involved.
bool key_less(const JsonMember& a, const JsonMember& b) { return a.key < b.key; }
}  // namespace

JsonObject JsonObject::from_unsorted(Members members) {
  // Stored and written objects arrive sorted with unique keys: keep them as they are.
  const auto not_ascending = [](const JsonMember& a, const JsonMember& b) { return !(a.key < b.key); };
  // Equal neighbours count as a hit too, so a list that passes has no duplicates. Lists of zero or
  // one member return here, which keeps begin() + 1 below valid.
  if (std::adjacent_find(members.begin(), members.end(), not_ascending) == members.end()) {
    JsonObject out;
    out.members_ = std::move(members);
    return out;
  }
  // Small objects, the usual case, sort in place by insertion (stable: an
  // equal key goes after those already placed), which needs no scratch
  // buffer; larger ones by merging.
  constexpr std::size_t kInsertionMax = 16;
  if (members.size() <= kInsertionMax) {
    for (auto next = members.begin() + 1; next != members.end(); ++next) {
      const auto at = std::upper_bound(members.begin(), next, *next, key_less);
      // Moves the new member into its place and shifts the ones between up by one: with b, d, c
      // the upper bound of c is d, and the rotation gives b, c, d.
      std::rotate(at, next, next + 1);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  // Keep the last of each run of equal keys (the one read last).
  const auto equal_keys = [](const JsonMember& a, const JsonMember& b) { return a.key == b.key; };
  JsonObject out;
  if (std::adjacent_find(members.begin(), members.end(), equal_keys) == members.end()) {
    out.members_ = std::move(members);
    return out;
  }
  out.members_.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // With a=1, a=2, b=3 the first a is skipped, and a=2, b=3 remain.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    out.members_.push_back(std::move(members[i]));
  }
  return out;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const JsonMember& m, std::string_view k) { return m.key < k; });
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

JsonValue* JsonObject::find(std::string_view key) {
  // std::as_const picks the const overload, without which this would call itself; the cast only
  // takes back the const added here.
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

bool JsonObject::erase(std::string_view key) {
  const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const JsonMember& m, std::string_view k) { return m.key < k; });
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

void JsonObject::insert_or_assign(std::string key, JsonValue value) {
  const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const JsonMember& m, const std::string& k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  members_.insert(it, JsonMember{std::move(key), std::move(value)});
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.as_bool() == b.as_bool();
    // Numbers are equal only as text: 1.0 and 1 differ.
    case JsonValue::Kind::Number: return a.number_text() == b.number_text();
    case JsonValue::Kind::String: return a.as_string() == b.as_string();
    case JsonValue::Kind::Array: return a.as_array() == b.as_array();
    case JsonValue::Kind::Object: {
      const auto& x = a.as_object().members();
      const auto& y = b.as_object().members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].key != y[i].key || !(x[i].value == y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

SqlError json_depth_error() { return invalid_value("recursion limit exceeded"); }

Result<bool, SqlError> json_bytes_equal(std::string_view a, std::string_view b, const CancelPoll& poll) {
  constexpr std::size_t kChunk = 8192;
  if (a.size() != b.size()) return false;
  if (poll.token == nullptr) return a == b;
  // The sizes are equal here, so one offset serves both texts.
  for (std::size_t at = 0; at < a.size(); at += kChunk) {
    ORV_CHECK(poll.check());
    if (a.substr(at, kChunk) != b.substr(at, kChunk)) return false;
  }
  return true;
}

}  // namespace orvanta::sql
