/*
 * Converts the SQL arguments of a path function and runs the path over a JSON value. jsonpath_run
 * takes the parsed tree from a per-thread cache, puts the session zone on a copy when there is
 * one, evaluates, and turns a failure into either an empty suppressed run or an SqlError. The
 * cache is thread_local, so it needs no lock.
 */
#include "sql/json/path/path_sql.h"

#include <unordered_map>

#include "common/never_destroyed.h"
#include "sql/json/json_sql.h"
#include "sql/json/path/path_eval.h"
#include "sql/json/path/path_parser.h"

namespace orvanta::sql::jsonpath {
namespace {

// Paths in use per thread; the cache is dropped whole when it fills, which
// keeps it bounded without bookkeeping per hit.
constexpr std::size_t kCacheEntries = 256;

SqlError invalid(std::string text) { return SqlError(SqlError::InvalidValue{std::move(text)}); }

SqlError type_mismatch(std::string expected, const Value& v) {
  return SqlError(SqlError::TypeMismatch{std::move(expected), std::string(v.data_type().to_string())});
}

}  // namespace

Result<std::shared_ptr<const JsonPath>, SqlError> jsonpath_parse_cached(std::string_view text) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const JsonPath>> cache;
  // Only successful parses are stored, so a text that fails is parsed again on each call.
  if (auto hit = cache.find(std::string(text)); hit != cache.end()) return hit->second;
  auto parsed = jsonpath_parse(text);
  if (!parsed) return std::unexpected(invalid("invalid JSON path: " + parsed.error().text()));
  // Clearing drops only the cache's own references; a path already handed out stays alive through
  // its shared_ptr.
  if (cache.size() >= kCacheEntries) cache.clear();
  auto path = std::make_shared<const JsonPath>(std::move(*parsed));
  cache.emplace(std::string(text), path);
  return path;
}

// JSONB is not accepted here: a value tagged neither Text nor Json is a type mismatch.
Result<std::string, SqlError> jsonpath_text_argument(const Value& v) {
  if (v.is(TypeTag::Text)) return std::string(v.as_text());
  if (v.is(TypeTag::Json)) return std::string(v.as_json());
  return std::unexpected(type_mismatch("TEXT path", v));
}

Result<std::optional<JsonValue>, SqlError> jsonpath_vars_argument(const Value& v, CancelPoll& poll) {
  if (v.is_null()) return std::optional<JsonValue>{};
  JsonValue tree = ORV_TRY(json_from_sql_value(v, poll));
  // SQL NULL has already returned as "no vars", but a JSON null, array or scalar is an error.
  if (tree.kind() != JsonValue::Kind::Object) return std::unexpected(invalid("jsonpath vars argument must be a JSONB object"));
  return std::optional<JsonValue>{std::move(tree)};
}

Result<bool, SqlError> jsonpath_silent_argument(const Value& v) {
  if (v.is_null()) return false;
  if (v.is(TypeTag::Boolean)) return v.as_boolean();
  return std::unexpected(type_mismatch("BOOLEAN", v));
}

Result<PathRun, SqlError> jsonpath_run(const JsonValue& target, std::string_view path_text,
                                       const std::optional<JsonValue>& vars, bool silent, bool first_only,
                                       CancelPoll& poll, bool use_tz,
                                       const std::optional<PathSessionZone>& session) {
  std::shared_ptr<const JsonPath> path = ORV_TRY(jsonpath_parse_cached(path_text));
  if (session) {
    // The cached tree is shared; the zone goes on a copy that shares its nodes.
    auto zoned = std::make_shared<JsonPath>(*path);
    zoned->time_zone = session->zone;
    zoned->evaluation_date = session->date;
    path = std::move(zoned);
  }
  static const NeverDestroyed<JsonValue> kNoVars(JsonValue::null());
  auto items = evaluate(*path, target, vars ? *vars : *kNoVars, EvalOptions{first_only, use_tz}, poll);
  PathRun run;
  if (!items) {
    const JsonPathError& e = items.error();
    // Cancellation is tested before `silent`, so a cancelled statement fails even in silent mode.
    if (e.kind == JsonPathError::Kind::Cancelled) return std::unexpected(cancelled_error());
    if (silent && e.silenceable()) {
      // Items found before the error are not kept: a suppressed run has an empty `items`.
      run.suppressed = true;
      return run;
    }
    return std::unexpected(invalid("JSON path eval: " + e.message()));
  }
  // With first_only at most one item is copied: 3 found gives 1, none found gives 0.
  const std::size_t keep = first_only ? std::min<std::size_t>(items->size(), 1) : items->size();
  run.items.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) run.items.push_back(*(*items)[i].value);
  return run;
}

}  // namespace orvanta::sql::jsonpath
