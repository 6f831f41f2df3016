/*
 * Turns the JSONB encoder's verdict on a value into the memory engine's Invalid error, with the
 * caller's name for the value in front.
 */
#include "mem/json_checks.h"

#include <fmt/core.h>

#include "sql/json/jsonb.h"

namespace orvanta::mem {

Result<void, MemoryError> check_jsonb_representable(const sql::JsonValue& value,
                                                    std::string_view what) {
  Result<void, sql::SqlError> checked = sql::jsonb_check_encodable(value);
  if (checked) return {};
  const sql::SqlError& error = checked.error();
  // The reason without the error class's prefix ("invalid value: ").
  const auto* reason = error.get_if<sql::SqlError::InvalidValue>();
  // Errors other than InvalidValue have no bare reason, so their full message is used.
  return std::unexpected(invalid(fmt::format("{} cannot be represented as JSONB: {}", what,
                                             reason != nullptr ? reason->text : error.message())));
}

}  // namespace orvanta::mem
