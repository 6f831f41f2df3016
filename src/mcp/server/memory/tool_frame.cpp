/*
 * Supplies the argument checks, error mapping and JSON Schema fragments that the memory tools
 * build on. Argument checks refuse through refuse_arguments, which marks the error
 * InvalidArguments, while engine failures pass through memory_error_to_tool_error, which chooses
 * between ToolFailure and Internal. The schema builders nest: small fragments such as type_schema
 * and id_schema are moved into larger ones such as id_array_schema. A schema only announces limits
 * to clients, so the matching runtime checks here have to agree with it.
 */
#include "mcp/server/memory/tool_frame.h"

#include <unordered_set>

#include <fmt/format.h>

#include "mcp/server/json_members.h"
#include "mem/edges/edge_kind.h"
#include "mem/engine.h"
#include "mem/json_checks.h"
#include "mem/memory_error.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/regions.h"
#include "sql/value/value_cast.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;

// Storage refusals a client can act on: retry later or after a cancel.
bool storage_error_is_client_actionable(const StorageError& error) {
  return error.is<StorageError::Interrupted>() || error.is<StorageError::RegionInUse>() ||
         error.is<StorageError::AtomInUse>();
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a new kind. A kind that is not listed leaves the switch and becomes Internal.
McpToolError::Kind tool_error_kind(const mem::MemoryError& error) {
  using K = mem::MemoryError::Kind;
  switch (error.kind()) {
    case K::RegionForgotten:
    case K::RegionNotFound:
    case K::RegionNotAttached:
    case K::Cycle:
    case K::AtomNotLive:
    case K::AtomNotMutable:
    case K::IdempotencyConflict:
    case K::DimensionMismatch:
    case K::MetricMismatch:
    case K::ModelMismatch:
    case K::ReadLimitExceeded:
    case K::WorkLimitExceeded:
      return McpToolError::Kind::ToolFailure;
    case K::Storage:
      // The pointer from get_if is dereferenced without a test; this relies on kind() being
      // Storage exactly when the error holds that alternative. An interrupted read becomes
      // ToolFailure, for example, while a storage error outside the three actionable ones becomes
      // Internal.
      return storage_error_is_client_actionable(error.get_if<mem::MemoryError::Storage>()->error)
                 ? McpToolError::Kind::ToolFailure
                 : McpToolError::Kind::Internal;
    case K::Sql:
    case K::Embedding:
    case K::Io:
    case K::Invalid:
      break;
  }
  return McpToolError::Kind::Internal;
}

// Matched against the start of the message text, so rewording the engine's messages would change
// how such errors are classified.
constexpr std::string_view kUnsupportedPrefix = "unsupported: ";

// Correct only while SimilarTo has the highest code and the codes run from 0 without gaps. With
// eight kinds SimilarTo is 7 and the count is 8; a kind added after it must take its place here.
constexpr auto kEdgeKindCount = static_cast<std::uint8_t>(mem::EdgeKind::SimilarTo) + 1;

}  // namespace

bool plaintext_region(const ToolContext& context) {
  // The lookup uses the folded region name. When no attachment is found the answer is false, the
  // same as for an encrypted region, so false alone does not prove encryption.
  const std::optional<mem::RegionAttachment> attachment =
      context.memory.find_attachment(mem::fold_region_name(context.region));
  return attachment && !attachment->encrypted();
}

Result<void, McpToolError> check_jsonb_argument(const JsonValue& value, std::string_view what) {
  // The failure is a MemoryError, but only its text is kept: it is reported as InvalidArguments
  // instead of going through tool_error_kind, since the caller's value is what was refused.
  Result<void, mem::MemoryError> checked = mem::check_jsonb_representable(value, what);
  if (!checked) return refuse_arguments(std::move(checked).error().message());
  return {};
}

JsonValue type_schema(std::string_view type) {
  JsonObject schema;
  schema.insert_or_assign("type", json_string(type));
  return JsonValue::object(std::move(schema));
}

Result<void, McpToolError> check_protected_erasure(const ToolContext& context,
                                                   const std::optional<std::string>& confirm_region,
                                                   std::string_view what) {
  // The opt-in is tested first, so a server without it gives the same refusal whether or not the
  // confirmation matches.
  if (!context.allow_protected_memory_erasure)
    return refuse_arguments(fmt::format(
        "{} is disabled; restart with --allow-protected-memory-erasure", what));
  // An absent confirmation is refused like a wrong one. The names are compared as they stand,
  // without the folding plaintext_region applies, so a name that differs only in spelling does not
  // confirm.
  if (!confirm_region || *confirm_region != context.region)
    return refuse_arguments(
        fmt::format("confirm_region must exactly equal '{}'", context.region));
  return {};
}

bool is_blank(std::string_view text) { return sql::trim_unicode_space(text).empty(); }

McpToolError invalid_arguments(std::string message) {
  return McpToolError{McpToolError::Kind::InvalidArguments, std::move(message)};
}

std::unexpected<McpToolError> refuse_arguments(std::string message) {
  return std::unexpected(invalid_arguments(std::move(message)));
}

Result<void, McpToolError> check_id_list(std::span<const std::int64_t> ids,
                                         std::size_t max_entries, std::string_view too_many,
                                         std::string_view duplicate) {
  if (ids.empty()) return refuse_arguments("ids must not be empty");
  // Tested before the set below reserves room, which keeps that allocation bounded by max_entries.
  if (ids.size() > max_entries) return refuse_arguments(std::string(too_many));
  // Goes through the whole list before repeats are looked for: {3, 3, 0} is refused for the 0, not
  // for the second 3.
  for (std::int64_t id : ids)
    if (id < 1) return refuse_arguments("atom ids must be positive integers");
  std::unordered_set<std::int64_t> seen;
  seen.reserve(ids.size());
  // insert() reports false when the id is already in the set, so the loop stops at the first
  // repeat.
  for (std::int64_t id : ids)
    if (!seen.insert(id).second) return refuse_arguments(std::string(duplicate));
  return {};
}

Result<void, McpToolError> validate_atom_ids(std::span<const std::int64_t> ids) {
  // The text spells out the limit as a literal, so it has to be changed together with kMaxToolIds.
  return check_id_list(ids, kMaxToolIds, "ids must contain at most 1000 entries",
                       "atom ids must not contain duplicates");
}

McpToolError memory_error_to_tool_error(mem::MemoryError error) {
  // Fetched up front because the prefix test needs it and either return then moves it out. The
  // prefix test comes before the kind is looked at, so an Sql error starting with "unsupported: "
  // becomes ToolFailure, although tool_error_kind would call it Internal.
  std::string message = error.message();
  // An operation the engine refuses as unsupported (SQL's Unsupported errors
  // among them) is a refusal the client can read, never a hidden internal
  // failure.
  if (message.starts_with(kUnsupportedPrefix))
    return McpToolError{McpToolError::Kind::ToolFailure, std::move(message)};
  return McpToolError{tool_error_kind(error), std::move(message)};
}

std::unexpected<McpToolError> tool_refusal(mem::MemoryError error) {
  return std::unexpected(memory_error_to_tool_error(std::move(error)));
}

JsonValue ids_to_json(std::span<const std::int64_t> ids) {
  JsonValue::Array items;
  items.reserve(ids.size());
  for (std::int64_t id : ids) items.push_back(json_integer(id));
  return JsonValue::array(std::move(items));
}

JsonValue id_schema() {
  JsonObject schema;
  schema.insert_or_assign("type", json_string("integer"));
  schema.insert_or_assign("minimum", json_integer(1));
  // A client that holds numbers as doubles would round ids above this bound: 9007199254740993
  // would be read as 9007199254740992 and name another atom.
  schema.insert_or_assign("maximum", json_integer(kJsonSafeIntegerMax));
  return JsonValue::object(std::move(schema));
}

// Wrapping in anyOf leaves the given schema untouched, so it works for enums, objects and bounded
// numbers alike.
JsonValue nullable_schema(JsonValue schema) {
  JsonValue::Array alternatives;
  alternatives.push_back(std::move(schema));
  alternatives.push_back(type_schema("null"));
  JsonObject out;
  out.insert_or_assign("anyOf", JsonValue::array(std::move(alternatives)));
  return JsonValue::object(std::move(out));
}

JsonValue f32_schema() {
  JsonObject schema;
  schema.insert_or_assign("type", json_string("number"));
  schema.insert_or_assign("minimum", JsonValue::number("-3.4028235e+38"));
  schema.insert_or_assign("maximum", JsonValue::number("3.4028235e+38"));
  return JsonValue::object(std::move(schema));
}

// Both bounds are inclusive, and their order is not checked: a minimum above the maximum would
// give a schema that no value satisfies.
JsonValue integer_range_schema(std::int64_t minimum, std::int64_t maximum) {
  JsonValue schema = type_schema("integer");
  schema.as_object().insert_or_assign("minimum", json_integer(minimum));
  schema.as_object().insert_or_assign("maximum", json_integer(maximum));
  return schema;
}

JsonValue nullable_integer_schema() {
  JsonObject schema;
  schema.insert_or_assign("type", string_array_json({"integer", "null"}));
  return JsonValue::object(std::move(schema));
}

JsonValue edge_kind_names() {
  JsonValue::Array names;
  // Casts each code back to EdgeKind, so a gap in the enum would pass edge_kind_name a value
  // without an enumerator.
  for (std::uint8_t code = 0; code < kEdgeKindCount; ++code)
    names.push_back(json_string(mem::edge_kind_name(static_cast<mem::EdgeKind>(code))));
  return JsonValue::array(std::move(names));
}

JsonValue edge_kind_schema() {
  JsonValue schema = type_schema("string");
  schema.as_object().insert_or_assign("enum", edge_kind_names());
  return schema;
}

// The schema must hold a JSON object. A description already present is replaced, as when a caller
// describes the result of id_array_schema.
JsonValue described(JsonValue schema, std::string_view description) {
  schema.as_object().insert_or_assign("description", json_string(description));
  return schema;
}

JsonValue object_schema(JsonObject properties, std::initializer_list<std::string_view> required) {
  JsonObject schema;
  schema.insert_or_assign("type", json_string("object"));
  // Closes the object: a member a tool accepts or returns has to be listed in properties, or a
  // validating client will reject it.
  schema.insert_or_assign("additionalProperties", JsonValue::boolean(false));
  schema.insert_or_assign("properties", JsonValue::object(std::move(properties)));
  // Omitted when empty because older JSON Schema drafts, such as draft 4, demand at least one
  // entry in "required".
  if (required.size() > 0) schema.insert_or_assign("required", string_array_json(required));
  return JsonValue::object(std::move(schema));
}

JsonValue id_array_schema(std::size_t max_items, std::string_view description) {
  JsonObject schema;
  schema.insert_or_assign("type", json_string("array"));
  // The count, uniqueness and item minimum mirror what check_id_list enforces, so a client that
  // validates first avoids those refusals.
  schema.insert_or_assign("minItems", json_integer(1));
  schema.insert_or_assign("maxItems", json_integer(static_cast<std::int64_t>(max_items)));
  schema.insert_or_assign("uniqueItems", JsonValue::boolean(true));
  schema.insert_or_assign("items", id_schema());
  schema.insert_or_assign("description", json_string(description));
  return JsonValue::object(std::move(schema));
}

}  // namespace orvanta::mcp
