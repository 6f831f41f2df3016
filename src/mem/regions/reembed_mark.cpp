/*
 * Turns the five mark members of a region's metadata into a ReembedMark and back, and writes them
 * to the region's row. Reading is strict: a partial mark, or a value of the wrong kind or range,
 * is an error and not an absent mark. record and remove read the stored metadata, change only the
 * mark members and write the whole object back; store and compare_and_set write text the caller
 * supplies. Since record and remove read and write in separate statements, the caller must keep
 * other writers of the row out in between.
 */
#include "mem/regions/reembed_mark.h"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <limits>

#include "mem/atoms/stored_columns.h"
#include "mem/regions/region_rows.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::JsonValue;
using sql::Value;

constexpr std::string_view kModel = "reembed_to_model";
constexpr std::string_view kDim = "reembed_to_dim";
constexpr std::string_view kMetric = "reembed_to_metric";
constexpr std::string_view kDoneThrough = "reembed_done_through";
constexpr std::string_view kPhase = "reembed_phase";
// from_metadata detects a mark by this list and remove erases by it, so a key added to the mark
// belongs here too; one left out would survive remove.
constexpr std::array<std::string_view, 5> kMarkKeys = {kModel, kDim, kMetric, kDoneThrough, kPhase};

MemoryError invalid_mark(std::int64_t region_id, std::string_view key) {
  return invalid(fmt::format("memory region {} has an incomplete or invalid re-embed mark ({})",
                             region_id, key));
}

// The value of an integer number text: an optional sign ("+" only when
// `allow_minus` is false) and ASCII digits, nothing else; none when it does
// not fit 64 bits.
std::optional<std::int64_t> integer_text(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A sign with nothing after it, such as "+", is empty by now and is refused like an empty text.
  if (text.empty()) return std::nullopt;
  // Number texts such as "1.0" or "1e3", and a second sign, are turned away here, before any
  // parsing.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The sign decides the limit, since the negative range reaches one further: 9223372036854775808
  // passes with a minus and fails without one.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (!negative && magnitude > kMax) return std::nullopt;
  if (negative && magnitude > kMax + 1) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow: for "-9223372036854775808", 0 - 2^63
  // wraps to 2^63, which casts to the smallest int64.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// A member of another kind counts as missing, so a "reembed_to_dim" stored as the string "768"
// gives null and ends as an invalid mark.
const JsonValue* member(const sql::JsonObject& object, std::string_view key, JsonValue::Kind kind) {
  const JsonValue* value = object.find(key);
  return value != nullptr && value->kind() == kind ? value : nullptr;
}

Result<std::string, MemoryError> compact(const sql::JsonObject& object) {
  std::string out;
  Result<void, sql::SqlError> written = sql::write_json_text(JsonValue::object(object), out);
  if (!written) return std::unexpected(MemoryError(std::move(written).error()));
  return out;
}

Value optional_text(std::optional<std::string_view> text) {
  return text ? Value::text(*text) : Value::null();
}

}  // namespace

std::string_view phase_name(ReembedPhase phase) noexcept {
  return phase == ReembedPhase::Repair ? "repair" : "vectors";
}

Result<std::optional<ReembedMark>, MemoryError> ReembedMark::from_metadata(
    std::optional<std::string_view> metadata, std::int64_t region_id) {
  if (!metadata) return std::optional<ReembedMark>();
  sql::JsonObject object = ORV_TRY(parse_region_metadata(metadata));
  // One mark key is enough to count as a mark: an object holding only "reembed_phase" goes on to
  // fail at the model check below instead of passing as a region with no re-embedding under way.
  bool any = false;
  for (std::string_view key : kMarkKeys) any = any || object.find(key) != nullptr;
  if (!any) return std::optional<ReembedMark>();

  ReembedMark mark;
  const JsonValue* model = member(object, kModel, JsonValue::Kind::String);
  if (model == nullptr || model->as_string().empty())
    return std::unexpected(invalid_mark(region_id, kModel));
  mark.to_model = model->as_string();

  const JsonValue* dim = member(object, kDim, JsonValue::Kind::Number);
  std::optional<std::int64_t> dim_value =
      dim ? integer_text(dim->number_text(), false) : std::nullopt;
  // The range is tested at 64 bits because the cast below would wrap: 65536 would become 0.
  if (!dim_value || *dim_value < 1 || *dim_value > 65535)
    return std::unexpected(invalid_mark(region_id, kDim));
  mark.to_dim = static_cast<std::uint16_t>(*dim_value);

  const JsonValue* metric = member(object, kMetric, JsonValue::Kind::String);
  if (metric == nullptr || !metric_from_name(metric->as_string()))
    return std::unexpected(invalid_mark(region_id, kMetric));
  mark.to_metric = metric->as_string();

  const JsonValue* done = member(object, kDoneThrough, JsonValue::Kind::Number);
  std::optional<std::int64_t> done_value =
      done ? integer_text(done->number_text(), true) : std::nullopt;
  // Beyond fitting 64 bits the cursor has no range check: 0 is what a fresh start records, and
  // negative ids are accepted.
  if (!done_value) return std::unexpected(invalid_mark(region_id, kDoneThrough));
  mark.done_through = *done_value;

  const JsonValue* phase = member(object, kPhase, JsonValue::Kind::String);
  if (phase != nullptr && phase->as_string() == "vectors") {
    mark.phase = ReembedPhase::Vectors;
  } else if (phase != nullptr && phase->as_string() == "repair") {
    mark.phase = ReembedPhase::Repair;
  } else {
    return std::unexpected(invalid_mark(region_id, kPhase));
  }
  return std::optional<ReembedMark>(std::move(mark));
}

Result<std::string, MemoryError> ReembedMark::to_metadata(std::optional<std::string_view> metadata,
                                                          const ReembedMark& mark) {
  // Starting from the parsed object is what keeps the members that are not part of the mark.
  // Metadata that fails to parse ends the call here, so record does not overwrite it.
  sql::JsonObject object = ORV_TRY(parse_region_metadata(metadata));
  object.insert_or_assign(std::string(kModel), JsonValue::string(mark.to_model));
  object.insert_or_assign(std::string(kDim), JsonValue::number(fmt::format("{}", mark.to_dim)));
  object.insert_or_assign(std::string(kMetric), JsonValue::string(mark.to_metric));
  object.insert_or_assign(std::string(kDoneThrough),
                          JsonValue::number(fmt::format("{}", mark.done_through)));
  object.insert_or_assign(std::string(kPhase),
                          JsonValue::string(std::string(phase_name(mark.phase))));
  return compact(object);
}

Result<void, MemoryError> ReembedMark::record(sql::session::Connection& connection,
                                              std::int64_t region_id, const ReembedMark& mark) {
  std::optional<std::string> current = ORV_TRY(load_region_metadata(connection, region_id));
  std::string updated = ORV_TRY(to_metadata(current, mark));
  const Value params[] = {Value::text(updated), Value::integer(region_id)};
  ORV_CHECK(
      connection.execute_params("UPDATE memory_regions SET metadata = $1 WHERE id = $2", params));
  return {};
}

Result<void, MemoryError> ReembedMark::store(sql::session::Connection& connection,
                                             std::int64_t region_id,
                                             std::optional<std::string_view> metadata) {
  // Nothing is asked of the current contents, so a mark stored in the meantime is overwritten;
  // compare_and_set is the one to use where that can happen.
  const Value params[] = {optional_text(metadata), Value::integer(region_id)};
  ORV_CHECK(connection.execute_uncancelled("UPDATE memory_regions SET metadata = $1 WHERE id = $2",
                                           params));
  return {};
}

Result<void, MemoryError> ReembedMark::compare_and_set(sql::session::Connection& connection,
                                                       std::int64_t region_id,
                                                       const ReembedMark& expected,
                                                       std::optional<std::string_view> metadata) {
  // The ->> operator yields text, so the numbers are bound as text too, formatted as to_metadata
  // writes them: a dimension of 768 is compared as '768'. A change of format on one side alone
  // would make the update match nothing, without an error.
  const Value params[] = {optional_text(metadata),
                          Value::integer(region_id),
                          Value::text(expected.to_model),
                          Value::text(fmt::format("{}", expected.to_dim)),
                          Value::text(expected.to_metric),
                          Value::text(fmt::format("{}", expected.done_through)),
                          Value::text(phase_name(expected.phase))};
  // Test and write are one statement, which leaves no gap between comparing the mark and replacing
  // it. A row with NULL metadata does not match, because ->> on NULL gives NULL.
  ORV_CHECK(connection.execute_uncancelled(
      "UPDATE memory_regions SET metadata = $1 WHERE id = $2 AND metadata ->> "
      "'reembed_to_model' = $3 AND metadata ->> 'reembed_to_dim' = $4 AND metadata ->> "
      "'reembed_to_metric' = $5 AND metadata ->> 'reembed_done_through' = $6 AND metadata ->> "
      "'reembed_phase' = $7",
      params));
  return {};
}

Result<void, MemoryError> ReembedMark::remove(sql::session::Connection& connection,
                                              std::int64_t region_id) {
  std::optional<std::string> current = ORV_TRY(load_region_metadata(connection, region_id));
  sql::JsonObject object = ORV_TRY(parse_region_metadata(current));
  for (std::string_view key : kMarkKeys) object.erase(key);
  // With no member left the column goes back to NULL, which from_metadata reads as no mark without
  // parsing anything.
  if (object.empty()) {
    const Value params[] = {Value::integer(region_id)};
    ORV_CHECK(connection.execute_params("UPDATE memory_regions SET metadata = NULL WHERE id = $1",
                                        params));
    return {};
  }
  std::string updated = ORV_TRY(compact(object));
  const Value params[] = {Value::text(updated), Value::integer(region_id)};
  ORV_CHECK(
      connection.execute_params("UPDATE memory_regions SET metadata = $1 WHERE id = $2", params));
  return {};
}

MemoryError stopped_during_reembed(std::string_view region, const ReembedMark& mark) {
  return invalid(fmt::format(
      "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it",
      region, mark.to_model));
}

Result<std::optional<ReembedMark>, MemoryError> load_reembed_mark(
    sql::session::Connection& connection, std::int64_t region_id) {
  std::optional<std::string> metadata = ORV_TRY(load_region_metadata(connection, region_id));
  return ReembedMark::from_metadata(metadata, region_id);
}

Result<void, MemoryError> check_repair_mark(const ReembedMark& mark, std::string_view stored_model,
                                            std::uint16_t stored_dim, EmbeddingMetric stored_metric,
                                            std::int64_t region_id) {
  if (mark.phase != ReembedPhase::Repair) return {};
  // finish_reembed writes the provenance and the repair mark in a single UPDATE, so the two agree
  // unless something else changed one of them.
  if (mark.to_model == stored_model && mark.to_dim == stored_dim &&
      mark.to_metric == metric_name(stored_metric))
    return {};
  return std::unexpected(invalid(fmt::format(
      "memory region {} has a repair mark that disagrees with its stored provenance", region_id)));
}

}  // namespace orvanta::mem
