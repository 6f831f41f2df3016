// A std::string whose every heap block is overwritten with zeros before it is
// freed: for texts built from plaintext a piece at a time (a payload's JSON
// text), where growth would leave each outgrown block behind unwiped.
//
// The wiping sits in the allocator (wiping_vector.h), so it covers growth,
// assignment and destruction. A text short enough to sit inside the string
// object itself never reaches the allocator: a holder that must leave no copy
// of a short text reserves a heap block first (keep_on_heap).
#pragma once

#include <cstddef>
#include <string>

#include "common/wiping_vector.h"

namespace orvanta {

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Moves the text to a heap block, which a move hands over whole and the
// allocator wipes, out of the object's inline room, which neither does.
inline void keep_on_heap(WipingString& text) {
  const std::size_t inline_room = WipingString().capacity();
  if (text.capacity() <= inline_room) text.reserve(inline_room + 1);
}

}  // namespace orvanta
