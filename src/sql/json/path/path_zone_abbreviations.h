// The zone abbreviations a datetime text may end with (ASCII case ignored).
//
// Layer: sql (SQL/JSON path), internal to the datetime files. Constant tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta::sql::jsonpath {

// The offset (seconds east of UTC) of an abbreviation that always means one offset.
std::optional<std::int32_t> fixed_zone_abbreviation(std::string_view abbrev);
// The zone database name whose periods say what an abbreviation meant at a date.
std::optional<std::string_view> dynamic_zone_abbreviation(std::string_view abbrev);

}  // namespace orvanta::sql::jsonpath
