// Small helpers shared by the DDL executors.
//
// Layer: sql/ddl, internal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/identifier.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::ddl {

inline std::string lowered_name(std::string_view name) { return ascii_lowercase(name).to_string(); }

// A DDL rule violation without a typed error.
inline SqlError ddl_refusal(std::string text) { return SqlError::Unsupported{std::move(text)}; }

// `name` in double quotes, inner double quotes doubled: a reference that
// reads back as that name whatever it holds.
inline std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

inline std::span<const std::uint8_t> name_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace orvanta::sql::ddl
