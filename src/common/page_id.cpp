/*
 * Formats a page number as message text: id 42 gives "page:42", unpadded.
 */
#include "common/page_id.h"

#include <fmt/core.h>

namespace orvanta {

std::string page_id_display(PageId id) { return fmt::format("page:{}", id); }

}  // namespace orvanta
