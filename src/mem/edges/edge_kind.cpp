#include "mem/edges/edge_kind.h"

#include <fmt/core.h>

#include "mem/memory_error.h"

namespace orvanta::mem {

std::string_view edge_kind_name(EdgeKind kind) noexcept {
  switch (kind) {
    case EdgeKind::Causes:
      return "causes";
    case EdgeKind::Contradicts:
      return "contradicts";
    case EdgeKind::Refines:
      return "refines";
    case EdgeKind::Precedes:
      return "precedes";
    case EdgeKind::Supersedes:
      return "supersedes";
    case EdgeKind::DerivedFrom:
      return "derived_from";
    case EdgeKind::DependsOn:
      return "depends_on";
    case EdgeKind::SimilarTo:
      return "similar_to";
  }
  return "causes";
}

Result<EdgeKind, MemoryError> parse_edge_kind(std::string_view name) {
  for (std::uint8_t code = 0; code <= static_cast<std::uint8_t>(EdgeKind::SimilarTo); ++code) {
    const EdgeKind kind = static_cast<EdgeKind>(code);
    if (edge_kind_name(kind) == name) return kind;
  }
  return std::unexpected(invalid(fmt::format("unknown edge kind: {}", name)));
}

}  // namespace orvanta::mem
