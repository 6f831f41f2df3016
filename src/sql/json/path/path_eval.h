// Evaluation of a parsed SQL/JSON path over one JSON document: sequences of
// items, lax and strict modes, filters with three-valued predicates, exact
// decimal arithmetic and the item methods.
//
// Layer: sql (SQL/JSON path). Items refer into the document or the variables
// where they can; computed values are shared, so an item stays valid as long
// as the document and the variables do. The statement's cancel flag is polled
// every 256 steps, so no path over any document runs unstoppably.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "sql/json/json_value.h"
#include "sql/json/path/path_datetime.h"
#include "sql/json/path/path_error.h"
#include "sql/json/path/path_tree.h"

namespace orvanta::sql::jsonpath {

struct PathItem {
  const JsonValue* value = nullptr;
  std::shared_ptr<const JsonValue> hold;  // keeps a computed value alive
  // Set for a datetime item, whose `value` is the JSON string of its
  // canonical text: what the item becomes in a result.
  std::shared_ptr<const JsonPathDatetime> datetime;
};

struct EvalOptions {
  bool first_only = false;  // only the first item (or its existence) is needed
  bool use_tz = false;
};

// `vars` is a JSON object, or null for no variables. A predicate body gives
// one item: true, false, or null for unknown.
std::expected<std::vector<PathItem>, JsonPathError> evaluate(const JsonPath& path, const JsonValue& root,
                                                             const JsonValue& vars, EvalOptions options,
                                                             CancelPoll& poll);

// Exact comparison of two JSON number texts; "value overflows numeric format"
// when either does not read.
std::expected<int, JsonPathError> jsonpath_number_cmp(std::string_view left, std::string_view right);

}  // namespace orvanta::sql::jsonpath
