// Wiping of decrypted or stored plaintext held in ordinary strings and JSON
// trees, for records that cannot live in a SecretBuffer (texts and payloads
// handed between the engine's steps).
//
// Layer: mem. A string is overwritten over its whole capacity, which covers
// the bytes of an inline (short) string as well as a heap block.
#pragma once

#include <string>

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mem {

// Overwrites every byte of the string's capacity with zeros and empties it.
void wipe_string(std::string& text) noexcept;
// Overwrites every string, key and number text inside the tree with zeros;
// the tree is left as null.
void wipe_json(sql::JsonValue& value) noexcept;

}  // namespace orvanta::mem
