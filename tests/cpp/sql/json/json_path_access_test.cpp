// Path arguments read into steps, and steps followed through JSON trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/json/json_path_access.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"

namespace orvanta::sql {
namespace {

// "k:a|i:-1|*", or the error's message.
std::string render(const Result<PathSteps, SqlError>& r) {
  if (!r) return r.error().message();
  std::string out;
  for (const PathStep& s : *r) {
    // Keys are written without escaping, so a key holding a bar would look like two steps. An
    // empty path gives an empty string, while a single empty key gives "k:".
    if (!out.empty()) out += '|';
    switch (s.kind) {
      case PathStep::Kind::Key: out += "k:" + s.key; break;
      case PathStep::Kind::Index: out += "i:" + std::to_string(s.index); break;
      case PathStep::Kind::Wildcard: out += '*'; break;
    }
  }
  return out;
}

std::string steps_of(const Value& v) {
  CancelPoll poll;
  return render(json_path_from_value(v, poll));
}

// EXPECT is used because ASSERT needs a function returning void. After a failed parse the caller
// goes on with a default JsonValue.
JsonValue tree_of(std::string_view text) {
  CancelPoll poll;
  auto t = json_parse_text(text, poll);
  EXPECT_TRUE(t) << text;
  return t ? std::move(*t) : JsonValue();
}

// The compact text of the node found, "none", or the error's message.
std::string render(const Result<const JsonValue*, SqlError>& r) {
  if (!r) return r.error().message();
  // A null pointer means that nothing matched. A JSON null in the document is a real node and
  // renders as "null".
  if (*r == nullptr) return "none";
  std::string out;
  EXPECT_TRUE(write_json_text(**r, out));
  return out;
}

// The ends of the text choose the reading: braces at both ends make a list, a leading dollar sign
// makes a dollar path, and anything else is one key. In both list and dollar forms an integer that
// fits 64 bits becomes an index, and one past that range stays a key. Dollar paths drop empty
// steps between dots, and index text in brackets is not trimmed, so "$[ 2 ]" gives the key " 2 "
// although "$[ * ]" is still a wildcard.
TEST(JsonPathAccess, text_paths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Plain text is one key, never split.
      {"a.b", "k:a.b"},
      {"", "k:"},
      {" $.a", "k: $.a"},
      {"{a", "k:{a"},
      {"{", "k:{"},
      // Brace lists: white space, then double quotes trimmed; integers are indexes.
      {"{a,b}", "k:a|k:b"},
      {"{}", ""},
      {"{a, \"b\" ,-1}", "k:a|k:b|i:-1"},
      {"{ \"0\" }", "i:0"},
      {"{\"-2\"}", "i:-2"},
      {"{\xC2\xA0" "7\xE3\x80\x80}", "i:7"},
      {"{+5}", "i:5"},
      {"{-}", "k:-"},
      {"{+}", "k:+"},
      {"{1e2}", "k:1e2"},
      {"{a b}", "k:a b"},
      {"{'a'}", "k:'a'"},
      {"{\"\"}", "k:"},
      {"{a,}", "k:a|k:"},
      {"{,}", "k:|k:"},
      {"{9223372036854775807}", "i:9223372036854775807"},
      {"{9223372036854775808}", "k:9223372036854775808"},
      {"{-9223372036854775808}", "i:-9223372036854775808"},
      {"{-9223372036854775809}", "k:-9223372036854775809"},
      {"{00012}", "i:12"},
      // Dollar paths.
      {"$", ""},
      {"$.", ""},
      {"$.a.b[0]", "k:a|k:b|i:0"},
      {"$.items[-1]", "k:items|i:-1"},
      {"$[*].x", "*|k:x"},
      {"$[ * ]", "*"},
      {"$['1']", "k:1"},
      {"$[\"x\"]", "k:x"},
      {"$[\"'x'\"]", "k:x"},
      {"$[ 2 ]", "k: 2 "},
      {"$[+3]", "i:3"},
      {"$[9223372036854775808]", "k:9223372036854775808"},
      {"$[]", "k:"},
      {"$.a..b", "k:a|k:b"},
      {"$.a.[0]", "k:a|i:0"},
      {"$a.b", "k:b"},
      {"$.a]b", "k:a]b"},
      {"$.a[0", "invalid value: unterminated index"},
      {"$[", "invalid value: unterminated index"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(steps_of(Value::text(text)), expected) << text;
}

// In a JSON array the element's type decides the step, so the string "1" stays a key where the
// brace list {"0"} gives an index. Numbers must be spelled as integers: 1.0 and 1e2 are refused
// although their values are whole.
TEST(JsonPathAccess, other_path_values) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::integer(-2), "i:-2"},
      {Value::json(R"(["a",0,-1,"1"])"), "k:a|i:0|i:-1|k:1"},
      {Value::json("[]"), ""},
      {Value::json("[-9223372036854775808]"), "i:-9223372036854775808"},
      {Value::json("[1.5]"), "invalid value: path index out of range"},
      {Value::json("[1.0]"), "invalid value: path index out of range"},
      {Value::json("[1e2]"), "invalid value: path index out of range"},
      {Value::json("[9223372036854775808]"), "invalid value: path index out of range"},
      {Value::json(R"(["a",true])"), "invalid value: path segments must be strings or integers"},
      {Value::json("[null]"), "invalid value: path segments must be strings or integers"},
      {Value::json("[[0]]"), "invalid value: path segments must be strings or integers"},
      {Value::json(R"({"a":1})"), "invalid value: path must be a JSON array"},
      {Value::json(R"("a")"), "invalid value: path must be a JSON array"},
      {Value::real(1.5), "type mismatch: expected TEXT or path array, got REAL"},
      {Value::boolean(true), "type mismatch: expected TEXT or path array, got BOOLEAN"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(steps_of(value), expected) << expected;

  // JSONB arrays of steps read the same as JSON ones.
  CancelPoll poll;
  auto jsonb = json_to_value(tree_of(R"(["a",-3])"), TypeTag::Jsonb, poll);
  ASSERT_TRUE(jsonb);
  EXPECT_EQ(steps_of(*jsonb), "k:a|i:-3");
}

// Negative indexes count from the end: in the three-element array, -1 becomes 2 and finds 30, -3
// becomes 0 and finds 10, and -4 falls before the start and finds nothing. A key made of digits
// may index an array, but an index never names an object member, so {o,1} finds nothing although
// the member "1" exists. The empty path returns the whole document, written with its keys in byte
// order, which puts "*" before "1".
TEST(JsonPathAccess, following_a_path) {
  const JsonValue doc = tree_of(R"({"a":[10,20,30],"n":null,"o":{"1":"one","*":"star"},"s":"str"})");
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::text("{}"), R"({"a":[10,20,30],"n":null,"o":{"*":"star","1":"one"},"s":"str"})"},
      {Value::text("{a}"), "[10,20,30]"},
      {Value::text("{a,1}"), "20"},
      {Value::text("{a,-1}"), "30"},
      {Value::text("{a,-3}"), "10"},
      {Value::text("{a,-4}"), "none"},
      {Value::text("{a,3}"), "none"},
      {Value::json(R"(["a","-1"])"), "30"},  // a decimal key indexes an array
      {Value::json(R"(["a","+1"])"), "20"},
      {Value::json(R"(["a","x"])"), "none"},
      {Value::json(R"(["a",""])"), "none"},
      {Value::text("$.a[*]"), "none"},      // a wildcard matches nothing
      {Value::text("$.o[*]"), "none"},      // not even a member named "*"
      {Value::text("$.o['*']"), R"("star")"},
      {Value::text("{o,1}"), "none"},       // an index on an object
      {Value::json(R"(["o","1"])"), R"("one")"},
      {Value::text("n"), "null"},           // a JSON null found is a node
      {Value::text("{n,x}"), "none"},       // nothing below a scalar
      {Value::text("{s,0}"), "none"},
      {Value::text("missing"), "none"},
      {Value::integer(0), "none"},          // an index on the top object
  };
  // Each path is first read from its SQL value, so a failure here may come from the reader or from
  // the walk; the rendered steps in the message tell which.
  for (const auto& [path, expected] : cases) {
    CancelPoll poll;
    auto steps = json_path_from_value(path, poll);
    ASSERT_TRUE(steps) << expected;
    EXPECT_EQ(render(json_tree_follow_path(doc, *steps, poll)), expected) << render(steps);
  }

  // These steps are built by hand, so they reach the walk without passing the path reader. The key
  // 9223372036854775808 does not fit a 64-bit index and matches nothing. INT64_MIN has no positive
  // counterpart in 64 bits, so flipping its sign would overflow, while adding the length 2 stays
  // in range and below zero.
  const JsonValue arr = tree_of("[10,20]");
  const std::vector<std::pair<PathSteps, std::string>> on_array = {
      {{PathStep::make_key("1")}, "20"},
      {{PathStep::make_key("x")}, "none"},
      {{PathStep::make_key("9223372036854775808")}, "none"},
      {{PathStep::make_index(-3)}, "none"},
      {{PathStep::make_index(INT64_MIN)}, "none"},
      {{PathStep::make_index(-2)}, "10"},
  };
  for (const auto& [steps, expected] : on_array) {
    CancelPoll poll;
    EXPECT_EQ(render(json_tree_follow_path(arr, steps, poll)), expected) << render(steps);
  }
}

// A single step takes its meaning from the SQL type alone: INTEGER indexes arrays and TEXT names
// object members. This is stricter than following a path, where the key "1" finds the second array
// element. REAL 1.0 is not taken as an index either.
TEST(JsonPathAccess, one_step_by_sql_value) {
  const JsonValue arr = tree_of("[10,20,30]");
  const JsonValue obj = tree_of(R"({"1":"one","a":[1]})");
  const JsonValue scalar = tree_of("7");
  struct Case {
    // This is a reference, so the three trees above must outlive the table of cases.
    const JsonValue& node;
    Value step;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {arr, Value::integer(-1), "30"},
      {arr, Value::integer(0), "10"},
      {arr, Value::integer(3), "none"},
      {arr, Value::integer(-4), "none"},
      {arr, Value::text("1"), "none"},  // TEXT is never an index here
      {arr, Value::real(1.0), "none"},
      {obj, Value::text("1"), R"("one")"},
      {obj, Value::text("a"), "[1]"},
      {obj, Value::integer(1), "none"},
      {obj, Value::text("b"), "none"},
      {scalar, Value::text("a"), "none"},
      {scalar, Value::integer(0), "none"},
  };
  for (const auto& c : cases) {
    CancelPoll poll;
    EXPECT_EQ(render(json_path_step(c.node, c.step, poll)), c.expected) << c.expected;
  }
}

TEST(JsonPathAccess, a_tripped_flag_ends_long_reads) {
  std::string braces = "{";
  std::string dollar = "$";
  // The brace, dollar and array spellings each hold the same 300 steps, all the key k.
  for (int i = 0; i < 300; ++i) {
    braces += i ? ",k" : "k";
    dollar += ".k";
  }
  braces += "}";
  std::vector<std::string> elements(300, "\"k\"");
  std::string array = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) array += (i ? "," : "") + elements[i];
  array += "]";
  const std::string cancelled = "storage error: the operation was cancelled";
  for (const Value& path : {Value::text(braces), Value::text(dollar), Value::json(array)}) {
    CancelFlag flag{true};
    CancelPoll poll(&flag);
    EXPECT_EQ(render(json_path_from_value(path, poll)), cancelled);
    // The same path is read again with a clear flag, which shows that the flag and not the path
    // caused the refusal.
    CancelFlag clear{false};
    CancelPoll running(&clear);
    // Each step renders as "k:k", three characters, with a bar between steps: 300 * 3 + 299 =
    // 1199, which is 300 * 4 - 1.
    EXPECT_EQ(render(json_path_from_value(path, running)).size(), 300 * 4 - 1);
  }
}

}  // namespace
}  // namespace orvanta::sql
