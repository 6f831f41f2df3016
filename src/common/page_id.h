// Page identifiers, shared by every storage layer and by their error type.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta {

// A u32 page number; page N's encrypted slot starts at byte 512 + N * 8208 of
// the database file.
using PageId = std::uint32_t;

// "page:" followed by the decimal id, the form every message prints.
std::string page_id_display(PageId id);

}  // namespace orvanta
