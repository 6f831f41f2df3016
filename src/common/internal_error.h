// A broken internal invariant: never a file's, a peer's or a user's doing.
//
// Thrown, not returned, and deliberately not derived from std::exception so that
// no ordinary handler swallows it; caught only at the Python entry guard, the MCP
// request handler and the tops of the engine's own threads.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

struct InternalError {
  std::string message;  // always starts with kInternalErrorPrefix
};

inline constexpr std::string_view kInternalErrorPrefix =
    "internal error: entered unreachable code: ";

// Throws InternalError with kInternalErrorPrefix followed by `what`.
[[noreturn]] void unreachable(std::string_view what);

}  // namespace orvanta
