#include "mem/edge_kind.h"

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

}  // namespace orvanta::mem
