// WipedJson: a JSON tree that overwrites its texts with zeros (wipe_json)
// when it is destroyed or replaced, for trees that may carry atom texts and
// payloads on their way in (a request, a tool's arguments).
//
// Layer: mem. It is a JsonValue and reads as one; a tree moved out of it
// (into a plain JsonValue) leaves a husk that is wiped in turn, which covers
// the inline bytes of short strings.
#pragma once

#include <utility>

#include "mem/plaintext_wipe.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {

class WipedJson : public sql::JsonValue {
 public:
  WipedJson() = default;
  // Implicit: a field or parameter of this type takes a tree as it comes.
  WipedJson(sql::JsonValue value) noexcept : JsonValue(std::move(value)) {}  // NOLINT
  WipedJson(WipedJson&& other) noexcept = default;
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  WipedJson& operator=(WipedJson&& other) noexcept {
    if (this != &other) replace(std::move(other));
    return *this;
  }
  WipedJson& operator=(sql::JsonValue value) noexcept {
    replace(std::move(value));
    return *this;
  }
  ~WipedJson() { wipe_json(*this); }

 private:
  void replace(sql::JsonValue&& value) noexcept {
    wipe_json(*this);
    JsonValue::operator=(std::move(value));
  }
};

}  // namespace orvanta::mem
