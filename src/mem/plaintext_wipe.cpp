#include "mem/plaintext_wipe.h"

#include <vector>

#include "common/secret_buffer.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {

void wipe_string(std::string& text) noexcept {
  // Growing to the capacity never reallocates; the new bytes are zero and the
  // old ones are wiped below.
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  text.clear();
}

namespace {

// The containers open on the walk's path, each with the index of its next
// child: one entry per level, so a fixed stack holds every tree the readers
// accept (kJsonMaxDepth levels, one more for a request) and the walk
// allocates nothing; a deeper tree spills to the heap.
class OpenLevels {
 public:
  struct Level {
    sql::JsonValue* node;
    std::size_t next;
  };
  void push(sql::JsonValue* node) {
    if (spilled_.empty() && inline_size_ < kInline) {
      inline_[inline_size_++] = {node, 0};
    } else {
      spilled_.push_back({node, 0});
    }
  }
  Level* top() noexcept {
    if (!spilled_.empty()) return &spilled_.back();
    return inline_size_ == 0 ? nullptr : &inline_[inline_size_ - 1];
  }
  void pop() noexcept {
    if (!spilled_.empty()) {
      spilled_.pop_back();
    } else {
      --inline_size_;
    }
  }

 private:
  static constexpr std::size_t kInline = 160;
  Level inline_[kInline];
  std::size_t inline_size_ = 0;
  std::vector<Level> spilled_;
};

// Wipes a scalar's text; a container is left for the walk to open.
bool wipe_scalar(sql::JsonValue& node) noexcept {
  using Kind = sql::JsonValue::Kind;
  switch (node.kind()) {
    case Kind::String:
      wipe_string(const_cast<std::string&>(node.as_string()));
      return true;
    case Kind::Number:
      wipe_string(const_cast<std::string&>(node.number_text()));
      return true;
    case Kind::Array:
    case Kind::Object:
      return false;
    default:
      return true;
  }
}

}  // namespace

void wipe_json(sql::JsonValue& value) noexcept {
  using Kind = sql::JsonValue::Kind;
  // Walked in place: moving a node would copy a short string's inline bytes
  // and leave them unwiped behind. Keys are wiped where they stand (the
  // object's order no longer matters: the whole tree is released below).
  OpenLevels open;
  if (!wipe_scalar(value)) open.push(&value);
  while (OpenLevels::Level* level = open.top()) {
    sql::JsonValue& node = *level->node;
    const std::size_t i = level->next++;
    sql::JsonValue* child = nullptr;
    if (node.kind() == Kind::Array) {
      if (i < node.as_array().size()) child = &node.as_array()[i];
    } else {
      sql::JsonObject& object = node.as_object();
      if (i < object.size()) {
        wipe_string(const_cast<std::string&>(object.members()[i].key));
        child = &object.value_at(i);
      }
    }
    if (child == nullptr) {
      open.pop();
    } else if (!wipe_scalar(*child)) {
      open.push(child);
    }
  }
  value = sql::JsonValue::null();
}

}  // namespace orvanta::mem
