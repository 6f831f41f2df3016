/*
 * Expands one JSON argument into the rows of a set-returning function. The function name selects a
 * table entry, which fixes the required container kind, the output columns and the form of the
 * values; the argument is then parsed into a tree, its kind is checked, and its members or
 * elements are moved out one per row. One CancelPoll built from the caller's flag covers the whole
 * run.
 */
#include "sql/json/json_table_functions.h"

#include <fmt/core.h>

#include <array>

#include "common/identifier.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"

namespace orvanta::sql {

namespace {

enum class Output : std::uint8_t { KeyValue, KeyText, Key, Value, Text };

struct TableFunction {
  std::string_view name;  // upper case
  bool over_object;
  Output output;
  bool jsonb;  // a JSON-typed value column is JSONB
};

constexpr std::array<TableFunction, 10> kTableFunctions = {{
    {"JSON_EACH", true, Output::KeyValue, false},
    {"JSONB_EACH", true, Output::KeyValue, true},
    {"JSON_EACH_TEXT", true, Output::KeyText, false},
    {"JSONB_EACH_TEXT", true, Output::KeyText, true},
    {"JSON_OBJECT_KEYS", true, Output::Key, false},
    {"JSONB_OBJECT_KEYS", true, Output::Key, true},
    {"JSON_ARRAY_ELEMENTS", false, Output::Value, false},
    {"JSONB_ARRAY_ELEMENTS", false, Output::Value, true},
    {"JSON_ARRAY_ELEMENTS_TEXT", false, Output::Text, false},
    {"JSONB_ARRAY_ELEMENTS_TEXT", false, Output::Text, true},
}};

// Count and order must match the cells that expand() puts into each row.
std::vector<std::string> columns_of(Output output) {
  switch (output) {
    case Output::KeyValue:
    case Output::KeyText: return {"key", "value"};
    case Output::Key: return {"key"};
    default: return {"value"};
  }
}

// A string's content; any other value's compact JSON text ("null" too).
Result<Value, SqlError> text_of(const JsonValue& v, CancelPoll& poll) {
  const std::optional<std::string> text = ORV_TRY(json_element_text(v, poll));
  return Value::text(text ? *text : "null");
}

Result<Value, SqlError> value_of(JsonValue v, const TableFunction& f, CancelPoll& poll) {
  // Text outputs are settled before `jsonb` is read, so the JSON and JSONB variants of a _TEXT
  // function produce the same kind of cell.
  if (f.output == Output::KeyText || f.output == Output::Text) return text_of(v, poll);
  return json_to_value(std::move(v), f.jsonb ? TypeTag::Jsonb : TypeTag::Json, poll);
}

// The tree must already be of the kind `over_object` asks for; the caller checks that. It is taken
// by value because its contents are moved out while the rows are built.
Result<std::vector<Row>, SqlError> expand(JsonValue tree, const TableFunction& f, CancelPoll& poll) {
  std::vector<Row> rows;
  if (f.over_object) {
    JsonObject::Members members = tree.as_object().release();
    rows.reserve(members.size());
    for (JsonMember& m : members) {
      ORV_CHECK(poll.poll());
      Row row;
      row.push_back(Value::text(m.key));
      // Key-only functions stop at one cell and never convert the value. For {"a":1,"b":null},
      // JSON_EACH_TEXT gives the rows (a, 1) and (b, null), the last cell being the text "null".
      if (f.output != Output::Key) row.push_back(ORV_TRY(value_of(std::move(m.value), f, poll)));
      rows.push_back(std::move(row));
    }
  } else {
    JsonValue::Array& items = tree.as_array();
    rows.reserve(items.size());
    for (JsonValue& item : items) {
      ORV_CHECK(poll.poll());
      rows.push_back(Row{ORV_TRY(value_of(std::move(item), f, poll))});
    }
  }
  return rows;
}

}  // namespace

Result<TableFunctionRows, SqlError> json_table_function_rows(std::string_view name, std::span<const Value> args,
                                                             const CancelFlag* cancel) {
  CancelPoll poll(cancel);
  ORV_CHECK(poll.check());
  const TableFunction* f = nullptr;
  for (const TableFunction& candidate : kTableFunctions) {
    // Case is ignored, so json_each finds JSON_EACH. The names in the table are distinct, so at
    // most one entry matches.
    if (eq_ignore_ascii_case(candidate.name, name)) f = &candidate;
  }
  if (f == nullptr) return std::unexpected(SqlError::Unsupported{fmt::format("set-returning function: {}", name)});
  if (args.size() != 1) return std::unexpected(invalid_value(fmt::format("{} requires 1 argument", name)));
  TableFunctionRows out{columns_of(f->output), {}};
  // A NULL argument yields the column names with no rows instead of a type error; the name and the
  // argument count have been checked by then.
  if (!args[0].is_null()) {
    JsonValue tree = ORV_TRY(json_from_sql_value(args[0], poll));
    const JsonValue::Kind wanted = f->over_object ? JsonValue::Kind::Object : JsonValue::Kind::Array;
    if (tree.kind() != wanted) {
      return std::unexpected(invalid_value(
          fmt::format("{} requires JSON {}", name, f->over_object ? "object" : "array")));
    }
    out.rows = ORV_TRY(expand(std::move(tree), *f, poll));
  }
  // Catches a cancellation raised after the last poll in the loop, so that finished rows are not
  // returned for a cancelled call.
  ORV_CHECK(poll.check());
  return out;
}

}  // namespace orvanta::sql
