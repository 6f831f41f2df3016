#include "common/reserved_names.h"

#include <array>
#include <string>

namespace orvanta {

namespace {

// The catalog trees, the default tree's node-id key, and the prefixes of
// index trees, constraint indexes, TEMP tables, trigger transition tables,
// ANN segment trees and the synthetic names of derived tables and DML scopes.
constexpr std::array<ReservedName, 14> kReserved = {{
    {"_schema", false, false},
    {"_views", false, false},
    {"_triggers", false, false},
    {"_matviews", false, false},
    {"__orvanta_node_id", false, false},
    {"__idx_", true, false},
    {"__pk_", true, true},
    {"__fk_", true, true},
    {"__uq_", true, true},
    {"__temp_", true, false},
    {"__trans_", true, false},
    {"__annseg_", true, false},
    {"__orvanta_from_", true, false},
    {"__orvanta_dml_scope_", true, false},
}};

}  // namespace

std::optional<ReservedName> reserved_name_of(std::string_view lowered) noexcept {
  for (const ReservedName& r : kReserved) {
    if (r.prefix ? lowered.starts_with(r.text) : lowered == r.text) return r;
  }
  return std::nullopt;
}

std::string reserved_name_detail(const ReservedName& reserved) {
  const std::string quoted = "'" + std::string(reserved.text) + "'";
  if (reserved.prefix) return "names beginning with " + quoted + " are reserved";
  return "the name " + quoted + " is reserved";
}

}  // namespace orvanta
