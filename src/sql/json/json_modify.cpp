/*
 * Edits JSON trees through their parent node: a path is followed up to its last step with
 * json_lookup_path, and that step is then applied to the array or object found there. Values are
 * moved into the tree, not copied. Stripping nulls and concatenation work on whole trees instead
 * and poll as they go, so a cancelled strip can leave the tree partly changed.
 */
#include "sql/json/json_modify.h"

#include <utility>

namespace orvanta::sql {

namespace {

using Kind = JsonValue::Kind;

SqlError existing_key_error() {
  return invalid_value("cannot replace existing key; jsonb_set replaces a key's value");
}

// Negative indexes count from the end: with three elements -1 becomes 2, while -4 lies before the
// start and can only prepend. Past the end, the index is clamped to the length, which is the
// append position for both modes.
void set_in_array(JsonValue::Array& items, std::int64_t i, JsonValue value, JsonSetMode mode, bool flag) {
  const auto len = static_cast<std::int64_t>(items.size());
  // `i < -len`, not `-i > len`: the index is the caller's and may be INT64_MIN.
  if (i < -len) {  // before the start
    if (mode == JsonSetMode::Insert || flag) items.insert(items.begin(), std::move(value));
    return;
  }
  if (i < 0) i += len;
  if (i > len) i = len;
  if (mode == JsonSetMode::Insert) {
    // Inserting after index 2 of three elements gives position 3, the end. An index already
    // clamped to the length is not moved on, since one more would pass the end iterator.
    const std::int64_t at = flag && i < len ? i + 1 : i;
    items.insert(items.begin() + at, std::move(value));
  } else if (i < len) {
    items[static_cast<std::size_t>(i)] = std::move(value);
  } else if (flag) {
    items.push_back(std::move(value));
  }
}

Result<void, SqlError> strip_nulls(JsonValue& node, CancelPoll& poll) {
  ORV_CHECK(poll.poll());
  if (node.kind() == Kind::Array) {
    for (JsonValue& item : node.as_array()) ORV_CHECK(strip_nulls(item, poll));
  } else if (node.kind() == Kind::Object) {
    JsonObject& obj = node.as_object();
    // Null members go before the descent, so the loop visits only what stays. A null root or array
    // element is kept, because only an object can drop its members.
    obj.erase_values_if([](const JsonValue& v) { return v.is_null(); });
    for (std::size_t i = 0; i < obj.size(); ++i) ORV_CHECK(strip_nulls(obj.value_at(i), poll));
  }
  return {};
}

JsonValue::Array as_elements(JsonValue v) {
  if (v.kind() == Kind::Array) return std::move(v.as_array());
  JsonValue::Array one;
  one.push_back(std::move(v));
  return one;
}

}  // namespace

Result<void, SqlError> jsonb_set_at_path(JsonValue& root, std::span<const PathStep> steps, JsonValue value,
                                         JsonSetMode mode, bool flag, CancelPoll& poll) {
  if (steps.empty()) return {};
  // With a single step the parent path is empty and the lookup gives the root itself.
  JsonValue* parent = ORV_TRY(json_lookup_path(root, steps.first(steps.size() - 1), poll));
  if (parent == nullptr) return {};
  const PathStep& last = steps.back();
  if (parent->kind() == Kind::Array && last.kind == PathStep::Kind::Index) {
    set_in_array(parent->as_array(), last.index, std::move(value), mode, flag);
  } else if (parent->kind() == Kind::Object && last.kind == PathStep::Kind::Key) {
    JsonObject& obj = parent->as_object();
    // Insert mode refuses a present key before anything is changed; Set mode overwrites it
    // whatever the flag says.
    if (JsonValue* present = obj.find(last.key)) {
      if (mode == JsonSetMode::Insert) return std::unexpected(existing_key_error());
      *present = std::move(value);
    } else if (mode == JsonSetMode::Insert || flag) {
      obj.insert_or_assign(last.key, std::move(value));
    }
  }
  return {};
}

Result<void, SqlError> json_delete_at_path(JsonValue& root, std::span<const PathStep> steps, CancelPoll& poll) {
  if (steps.empty()) return {};
  JsonValue* parent = ORV_TRY(json_lookup_path(root, steps.first(steps.size() - 1), poll));
  if (parent == nullptr) return {};
  const PathStep& last = steps.back();
  if (parent->kind() == Kind::Object && last.kind == PathStep::Kind::Key) {
    parent->as_object().erase(last.key);
  } else if (parent->kind() == Kind::Array && last.kind == PathStep::Kind::Index) {
    JsonValue::Array& items = parent->as_array();
    // An index outside the array gives no position, and nothing is erased.
    if (const auto at = json_array_position(items.size(), last.index)) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(*at));
    }
  }
  return {};
}

Result<void, SqlError> json_strip_nulls_in_place(JsonValue& root, CancelPoll& poll) {
  return strip_nulls(root, poll);
}

Result<JsonValue, SqlError> json_concat_trees(JsonValue left, JsonValue right, CancelPoll& poll) {
  if (left.kind() == Kind::Object && right.kind() == Kind::Object) {
    JsonObject& obj = left.as_object();
    for (JsonMember& m : right.as_object().release()) {
      ORV_CHECK(poll.poll());
      obj.insert_or_assign(std::move(m.key), std::move(m.value));
    }
    return left;
  }
  // An object pair has been merged above, so this takes the other pairs without an array: {"a":1}
  // and 2 give [{"a":1},2].
  if (left.kind() != Kind::Array && right.kind() != Kind::Array) {
    JsonValue::Array pair;
    pair.push_back(std::move(left));
    pair.push_back(std::move(right));
    return JsonValue::array(std::move(pair));
  }
  // At least one side is an array here; the other is wrapped, so [1] and {"a":2} give [1,{"a":2}].
  JsonValue::Array items = as_elements(std::move(left));
  JsonValue::Array more = as_elements(std::move(right));
  items.reserve(items.size() + more.size());
  for (JsonValue& item : more) {
    ORV_CHECK(poll.poll());
    items.push_back(std::move(item));
  }
  return JsonValue::array(std::move(items));
}

}  // namespace orvanta::sql
