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

// The nodes still to visit: a fixed stack, spilling to the heap only for a
// tree wider or deeper than it holds.
class PendingNodes {
 public:
  void push(sql::JsonValue* node) {
    if (inline_size_ < kInline) {
      inline_[inline_size_++] = node;
    } else {
      spilled_.push_back(node);
    }
  }
  sql::JsonValue* pop() noexcept {
    if (!spilled_.empty()) {
      sql::JsonValue* node = spilled_.back();
      spilled_.pop_back();
      return node;
    }
    return inline_size_ == 0 ? nullptr : inline_[--inline_size_];
  }

 private:
  static constexpr std::size_t kInline = 64;
  sql::JsonValue* inline_[kInline];
  std::size_t inline_size_ = 0;
  std::vector<sql::JsonValue*> spilled_;
};

}  // namespace

void wipe_json(sql::JsonValue& value) noexcept {
  using Kind = sql::JsonValue::Kind;
  // Walked in place: moving a node would copy a short string's inline bytes
  // and leave them unwiped behind. Keys are wiped where they stand (the
  // object's order no longer matters: the whole tree is released below).
  PendingNodes pending;
  pending.push(&value);
  while (sql::JsonValue* node = pending.pop()) {
    switch (node->kind()) {
      case Kind::String:
        wipe_string(const_cast<std::string&>(node->as_string()));
        break;
      case Kind::Number:
        wipe_string(const_cast<std::string&>(node->number_text()));
        break;
      case Kind::Array:
        for (sql::JsonValue& element : node->as_array()) pending.push(&element);
        break;
      case Kind::Object: {
        sql::JsonObject& object = node->as_object();
        for (std::size_t i = 0; i < object.size(); ++i) {
          wipe_string(const_cast<std::string&>(object.members()[i].key));
          pending.push(&object.value_at(i));
        }
        break;
      }
      default:
        break;
    }
  }
  value = sql::JsonValue::null();
}

}  // namespace orvanta::mem
