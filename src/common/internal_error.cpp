/*
 * Puts the prefix before the caller's text and throws, so control never returns.
 */
#include "common/internal_error.h"

namespace orvanta {

void unreachable(std::string_view what) {
  std::string message(kInternalErrorPrefix);
  message.append(what);
  throw InternalError{std::move(message)};
}

}  // namespace orvanta
