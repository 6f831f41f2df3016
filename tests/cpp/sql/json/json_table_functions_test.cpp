// The set-returning JSON functions of FROM: columns and rows of every name,
// their text forms, argument checks and cancellation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/json/json_table_functions.h"
#include "sql/value/value_extensions.h"

namespace orvanta::sql {
namespace {

// "col,col: v|v; v|v" or the error message.
std::string rows_text(std::string_view name, std::vector<Value> args, const CancelFlag* cancel = nullptr) {
  // Errors are folded into the returned string, so one column of a table can expect either rows or
  // a refusal. Without a cancel argument the call runs with a null flag.
  auto r = json_table_function_rows(name, args, cancel);
  if (!r) return r.error().message();
  std::string out;
  // Column names are written even when there are no rows, so an empty result such as "key,value:"
  // still shows its shape.
  for (std::size_t i = 0; i < r->columns.size(); ++i) out += (i ? "," : "") + r->columns[i];
  out += ":";
  for (std::size_t i = 0; i < r->rows.size(); ++i) {
    out += i ? "; " : " ";
    for (std::size_t k = 0; k < r->rows[i].size(); ++k) {
      const Value& v = r->rows[i][k];
      // The type stands before each cell because JSON 1 and TEXT 1 would otherwise read the same.
      out += (k ? "|" : "") + v.data_type().to_string() + " " + v.to_display();
    }
  }
  return out;
}

// Names match in any letter case. The name also sets the type of the value column, whatever the
// argument's type: json_array_elements gives JSON from a JSONB array, and JSONB_EACH gives JSONB
// from a JSON object. The text variants drop a string's quotes and escapes, write JSON null as the
// word null and give nested containers as compact text. A SQL NULL argument yields the columns and
// no rows.
TEST(JsonTableFunctions, rows_of_every_function) {
  // The keys are out of order at both levels, so the expected rows also show the sorting.
  const Value object = Value::json(R"({"b":1,"a":"x\"y","c":null,"d":true,"e":{"g":[1, 2],"f":2}})");
  // Encoding has already turned 1.50 into 1.5 before the function sees it, while the JSON argument
  // further down keeps 1.50 in its text form.
  const Value array = Value::jsonb(*ext::parse_jsonb_literal(R"(["s", 1.50, [1, "t"], null])"));
  const struct {
    const char* name;
    Value arg;
    const char* expected;
  } cases[] = {
      {"json_each", object,
       R"(key,value: TEXT a|JSON "x\"y"; TEXT b|JSON 1; TEXT c|JSON null; TEXT d|JSON true; )"
       R"(TEXT e|JSON {"f":2,"g":[1,2]})"},
      {"JSONB_EACH", Value::json(R"({"b":1,"a":2})"), "key,value: TEXT a|JSONB 2; TEXT b|JSONB 1"},
      {"jsonb_each_text", object,
       R"(key,value: TEXT a|TEXT x"y; TEXT b|TEXT 1; TEXT c|TEXT null; TEXT d|TEXT true; )"
       R"(TEXT e|TEXT {"f":2,"g":[1,2]})"},
      {"JSON_EACH_TEXT", Value::json("{}"), "key,value:"},
      {"json_object_keys", object, "key: TEXT a; TEXT b; TEXT c; TEXT d; TEXT e"},
      {"JSONB_OBJECT_KEYS", Value::jsonb(*ext::parse_jsonb_literal(R"({"z":1,"y":2})")), "key: TEXT y; TEXT z"},
      {"json_array_elements", array, R"(value: JSON "s"; JSON 1.5; JSON [1,"t"]; JSON null)"},
      {"jsonb_array_elements", Value::json("[1.50, {}]"), "value: JSONB 1.5; JSONB {}"},
      {"json_array_elements_text", Value::json(R"(["s", 1.50, [1, "t"], null])"),
       R"(value: TEXT s; TEXT 1.50; TEXT [1,"t"]; TEXT null)"},
      {"JSONB_ARRAY_ELEMENTS_TEXT", Value::json("[]"), "value:"},
      {"Json_Each", Value(), "key,value:"},
      {"json_object_keys", Value(), "key:"},
      {"jsonb_array_elements_text", Value(), "value:"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_text(c.name, {c.arg}), c.expected) << c.name;
}

// Messages repeat the name as the caller spelled it. A JSON null is a value of the wrong kind and
// is refused, unlike SQL NULL, which gives no rows. A longer name such as json_eachx does not
// match by its prefix.
TEST(JsonTableFunctions, refused_calls) {
  const struct {
    const char* name;
    std::vector<Value> args;
    const char* expected;
  } cases[] = {
      {"json_each", {Value::json("[1]")}, "invalid value: json_each requires JSON object"},
      {"json_each", {Value::json("1")}, "invalid value: json_each requires JSON object"},
      {"JSONB_Each_Text", {Value::json("null")}, "invalid value: JSONB_Each_Text requires JSON object"},
      {"json_object_keys", {Value::json("[]")}, "invalid value: json_object_keys requires JSON object"},
      {"json_array_elements", {Value::json("{}")}, "invalid value: json_array_elements requires JSON array"},
      {"json_array_elements_text", {Value::json("\"a\"")},
       "invalid value: json_array_elements_text requires JSON array"},
      {"json_each", {}, "invalid value: json_each requires 1 argument"},
      {"json_each", {Value::json("{}"), Value::json("{}")}, "invalid value: json_each requires 1 argument"},
      {"json_each", {Value::text("{}")}, "type mismatch: expected JSON or JSONB, got TEXT"},
      {"json_each", {Value::json("{")}, "invalid value: invalid JSON: EOF while parsing an object at line 1 column 1"},
      {"json_eachx", {Value::json("{}")}, "unsupported: set-returning function: json_eachx"},
      {"", {Value::json("{}")}, "unsupported: set-returning function: "},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_text(c.name, c.args), c.expected) << c.name;
}

// A tripped flag ends the call before anything else, with no rows.
TEST(JsonTableFunctions, a_tripped_flag_ends_the_call) {
  CancelFlag tripped{true};
  EXPECT_EQ(rows_text("json_each", {Value()}, &tripped), "storage error: the operation was cancelled");
  EXPECT_EQ(rows_text("json_array_elements", {Value::json("[1]")}, &tripped),
            "storage error: the operation was cancelled");
  // This name would otherwise be refused as unsupported, so cancellation is looked at before the
  // name.
  EXPECT_EQ(rows_text("nothing", {}, &tripped), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::sql
