// The structural rules behind the checked decoders, one pass over the slots and
// cells. Internal to the page layer; the public entry points are in
// page/page_decode.h.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "page/page_decode.h"

namespace orvanta::page::detail {

// Leaf rules on a body of any type; when `entries` is given it receives the
// cells (it is filled even when a later rule fails, so callers drop it then).
Result<void, std::string> check_leaf_layout(const Page& body,
                                            std::vector<leaf_node::DecodedEntry>* entries);

// Branch rules, likewise.
Result<void, std::string> check_branch_layout(const Page& body,
                                              std::vector<branch_node::DecodedChild>* children);

}  // namespace orvanta::page::detail
