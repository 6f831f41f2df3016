// The names the engine keeps for its own objects, which no table, view,
// materialized view, index or trigger of a user may take.
//
// Layer: common. Names are compared as the SQL catalog stores them, ASCII
// lower-cased, so callers pass lower-cased names: "_Views" and "_VIEWS" are
// "_views" by then. Used by the SQL layer at every way a name enters the
// catalog and by sync, which must not apply a definition the SQL layer would
// refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

struct ReservedName {
  std::string_view text;  // the reserved name, or the prefix
  bool prefix = false;    // reserves every name that begins with `text`
  // The automatic names of constraint indexes ("__pk_", "__fk_", "__uq_"),
  // which a dump writes back as CREATE INDEX statements.
  bool constraint = false;
};

// The reservation `lowered` falls under, if any. The empty name is not a
// reservation; callers refuse it on their own.
std::optional<ReservedName> reserved_name_of(std::string_view lowered) noexcept;

// "the name '_views' is reserved" or "names beginning with '__temp_' are
// reserved", the detail of a refusal.
std::string reserved_name_detail(const ReservedName& reserved);

}  // namespace orvanta
