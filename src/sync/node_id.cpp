/*
 * Formats a node id as fixed-width hex: 255 becomes 00000000000000ff.
 */
#include "sync/node_id.h"

#include <fmt/core.h>

namespace orvanta::sync {

std::string NodeId::text() const { return fmt::format("{:016x}", value); }

}  // namespace orvanta::sync
