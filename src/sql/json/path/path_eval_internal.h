// The evaluator's state shared by its files (expressions and predicates in
// path_eval.cpp, item methods in path_methods.cpp).
//
// Layer: sql (SQL/JSON path), internal.
#pragma once

#include <map>

#include "sql/json/path/path_eval.h"

namespace orvanta::sql::jsonpath::detail {

using Seq = std::vector<PathItem>;
using SeqResult = std::expected<Seq, JsonPathError>;

inline JsonPathError err(JsonPathError::Kind kind, std::string a = {}, std::string b = {}, std::string c = {}) {
  return JsonPathError{kind, std::move(a), std::move(b), std::move(c), 0};
}
inline PathItem owned(JsonValue v) {
  auto hold = std::make_shared<const JsonValue>(std::move(v));
  const JsonValue* p = hold.get();
  return PathItem{p, std::move(hold), nullptr};
}
inline PathItem datetime_item(JsonPathDatetime d) {
  PathItem item = owned(JsonValue::string(d.text));
  item.datetime = std::make_shared<const JsonPathDatetime>(std::move(d));
  return item;
}

struct Evaluator {
  const JsonPath& path;
  const JsonValue& root;
  const JsonValue& vars;
  EvalOptions options;
  CancelPoll& poll;
  std::map<const JsonValue*, std::int64_t> keyvalue_ids;
  std::int64_t next_keyvalue_id = 0;

  std::optional<DatetimeContext> datetime;  // built on first use

  bool strict() const { return path.strict; }
  std::expected<void, JsonPathError> step();
  const DatetimeContext& datetime_context();
};

struct Ctx {
  PathItem current;
  std::int64_t array_length = -1;  // inside a subscript: the array's length
  bool first_only = false;
};

SeqResult apply_item_method(Evaluator& ev, const Ctx& ctx, const PathItem& x, const ItemMethod& method);

}  // namespace orvanta::sql::jsonpath::detail
