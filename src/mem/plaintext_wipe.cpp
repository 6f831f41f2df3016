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

void wipe_json(sql::JsonValue& value) noexcept {
  using Kind = sql::JsonValue::Kind;
  // Walked in place: moving a node would copy a short string's inline bytes
  // and leave them unwiped behind. Object members are detached (moving the
  // member vectors, not the members) so that their keys can be wiped too;
  // they are kept until the walk ends because their values are visited later.
  std::vector<sql::JsonValue*> pending{&value};
  std::vector<sql::JsonObject::Members> detached;
  while (!pending.empty()) {
    sql::JsonValue* node = pending.back();
    pending.pop_back();
    switch (node->kind()) {
      case Kind::String:
        wipe_string(const_cast<std::string&>(node->as_string()));
        break;
      case Kind::Number:
        wipe_string(const_cast<std::string&>(node->number_text()));
        break;
      case Kind::Array:
        for (sql::JsonValue& element : node->as_array()) pending.push_back(&element);
        break;
      case Kind::Object:
        detached.push_back(node->as_object().release());
        for (sql::JsonMember& member : detached.back()) {
          wipe_string(member.key);
          pending.push_back(&member.value);
        }
        break;
      default:
        break;
    }
  }
  detached.clear();
  value = sql::JsonValue::null();
}

}  // namespace orvanta::mem
