// Text from outside (a peer, a file) made fit for a terminal: cut to a number
// of characters and with its control characters escaped, so that it can
// neither flood the screen nor send escape sequences to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta {

// The first `max_characters` characters of `text`, with "..." after them when
// the text goes on, and every control character escaped: a backslash, "x" and
// two hexadecimal digits for U+0000 to U+001F and U+007F, a backslash, "u"
// and four for U+0080 to U+009F. Ill-formed UTF-8 becomes U+FFFD first.
std::string printable_excerpt(std::string_view text, std::size_t max_characters);

// The bytes of `text` from `from` on with their control characters escaped
// in place as above, uncut and with other bytes (ill-formed ones too) as
// they are; a line feed stays when `keep_line_feeds` (for a layout that
// breaks lines itself). Text without any is left untouched, unallocated.
void escape_control_characters(std::string& text, std::size_t from, bool keep_line_feeds);

}  // namespace orvanta
