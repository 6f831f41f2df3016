/*
 * Turns the reserved-name lookup into a refusal message for creating and for renaming objects,
 * with one shared helper that gives none when the name may be used.
 */
#include "sql/ddl/object_names.h"

#include <fmt/core.h>

#include "common/reserved_names.h"
#include "sql/ddl/ddl_support.h"

namespace orvanta::sql::ddl {

namespace {

// The reason `name` cannot be taken, or none.
std::optional<std::string> refusal_detail(std::string_view name, bool index) {
  if (name.empty()) return "a name must not be empty";
  const std::optional<ReservedName> reserved = reserved_name_of(lowered_name(name));
  if (!reserved || (index && reserved->constraint)) return std::nullopt;
  return reserved_name_detail(*reserved);
}

}  // namespace

Result<void, SqlError> check_new_object_name(std::string_view kind, std::string_view name) {
  // The exception for constraint names depends on the exact text "index"; another spelling of the
  // kind would lose it.
  const std::optional<std::string> detail = refusal_detail(name, kind == "index");
  if (!detail) return {};
  return std::unexpected(ddl_refusal(fmt::format("cannot create {} '{}': {}", kind, name, *detail)));
}

Result<void, SqlError> check_rename_target(std::string_view old_name, std::string_view new_name) {
  // The target names a table, so the exception for indexes does not apply.
  const std::optional<std::string> detail = refusal_detail(new_name, false);
  if (!detail) return {};
  return std::unexpected(
      ddl_refusal(fmt::format("cannot rename table '{}' to '{}': {}", old_name, new_name, *detail)));
}

}  // namespace orvanta::sql::ddl
