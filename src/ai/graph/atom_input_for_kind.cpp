/*
 * Fills the defaults of a new atom; callers such as record_check then override payload,
 * immutability and confidence.
 */
#include "ai/graph/atom_input_for_kind.h"

#include <string>

namespace orvanta::ai {

mem::AtomInput atom_input_for_kind(std::string_view kind, std::string_view text) {
  mem::AtomInput input;
  input.kind = std::string(kind);
  input.text = std::string(text);
  input.score = 0.0f;
  input.confidence = 1.0f;
  input.immutable = false;
  return input;
}

}  // namespace orvanta::ai
