// Random and adversarial path texts: the parser never crashes or hangs, every
// tree it returns keeps the tree's invariants, and evaluating it over a few
// documents ends in items or an error. Bounded runs with a fixed seed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/json/json_text.h"
#include "sql/json/path/path_eval.h"
#include "sql/json/path/path_parser.h"

namespace orvanta::sql::jsonpath {
namespace {

// Seeds chosen to cover different grammar parts. Every one is cut, overwritten byte by byte and
// randomly edited, so a long seed adds many runs.
const char* const kPaths[] = {
    "$",
    "strict $.a.b[1]",
    "lax $.a[*] ? (@.b > 1 && @.c == \"x\" || !(@.d < 2))",
    "$.**{1 to last}.x",
    "$.a[1, 2 to 3, last - 1]",
    "$ ? ((@.a > 1) is unknown)",
    "$[*] ? (@ starts with \"ab\")",
    "$[*] ? (@ like_regex \"^a.\\\\bc\" flag \"ism\")",
    "$.decimal(5, -2).abs().ceiling()",
    "$.keyvalue().value.size() + -$.x * 2 / 3 % 4",
    "exists($.a) && $x == 0x1F",
    "$.\"key with blank\".*[*].type()",
    "(1 == 1) + 1",
    "$.datetime(\"YYYY\").time_tz(3)",
    "1.5e-3 + .5 + 1_000",
};

// Declared early because expressions and predicates contain each other, through filters,
// parentheses and exists.
void check_expr(const PathExpr& e);
// Walks a predicate and everything below it. A failed ASSERT returns from the current call only,
// so callers up the tree continue with their other children.
void check_pred(const PathPredicate& p) {
  // The height is checked before descending, so a node over the limit ends the walk there.
  ASSERT_LE(p.height, kMaxPathHeight);
  if (p.kind == PathPredicate::Kind::StartsWith) {
    ASSERT_TRUE(p.prefix.kind == PathScalar::Kind::String || p.prefix.kind == PathScalar::Kind::Variable);
  }
  if (p.kind == PathPredicate::Kind::LikeRegex) {
    // The regex has to be present once parsing is done; evaluation is not expected to be the first
    // to build it.
    ASSERT_TRUE(p.pattern.regex);
  }
  // Which children are set depends on the kind, so null ones are skipped.
  for (const ExprPtr& e : {p.left, p.right}) {
    if (e) check_expr(*e);
  }
  for (const PredPtr& q : {p.inner_left, p.inner_right}) {
    if (q) check_pred(*q);
  }
}

void check_body(const JsonPathBody& b) {
  // Exactly one of the two is set: with both or neither, the null tests are equal and the
  // assertion fails.
  ASSERT_NE(b.expr == nullptr, b.pred == nullptr);
  if (b.pred) check_pred(*b.pred);
  else check_expr(*b.expr);
}

// Checks one node by its kind and recurses into its operands, steps and filters.
void check_expr(const PathExpr& e) {
  ASSERT_LE(e.height, kMaxPathHeight);
  switch (e.kind) {
    case PathExpr::Kind::Primary:
      if (e.primary.kind == PathPrimary::Kind::Parenthesized) {
        const JsonPathBody& b = e.primary.body;
        // A parenthesized body may be a predicate, as in (1 == 1) + 1, or a compound expression,
        // but not a bare primary. This also rules out doubled parentheses.
        ASSERT_FALSE(b.expr && b.expr->kind == PathExpr::Kind::Primary);
        check_body(b);
      }
      if (e.primary.kind == PathPrimary::Kind::Scalar && e.primary.scalar.kind == PathScalar::Kind::Number) {
        // Number texts carry no sign: -1 is a Unary node over the text 1.
        ASSERT_NE(e.primary.scalar.text.front(), '-');
      }
      break;
    case PathExpr::Kind::Unary:
      // A plus directly on a number literal is folded away by the parser, so this shape must not
      // appear. The primary is inspected only after the kind of the operand is known.
      ASSERT_FALSE(e.unary_op == PathUnaryOp::Plus && e.left->kind == PathExpr::Kind::Primary &&
                   e.left->primary.kind == PathPrimary::Kind::Scalar &&
                   e.left->primary.scalar.kind == PathScalar::Kind::Number);
      check_expr(*e.left);
      break;
    case PathExpr::Kind::Binary:
      check_expr(*e.left);
      check_expr(*e.right);
      break;
    case PathExpr::Kind::Accessor: {
      check_expr(*e.left);
      const PathAccessor& s = e.step;
      if (s.kind == PathAccessor::Kind::Subscripts) {
        ASSERT_FALSE(s.subscripts.empty());
      }
      for (const ArraySubscript& sub : s.subscripts) {
        check_expr(*sub.from);
        // The upper end is null for a single index: in [1, 2 to 3] only the second entry has one.
        if (sub.to) check_expr(*sub.to);
      }
      if (s.filter) check_pred(*s.filter);
      if (s.kind == PathAccessor::Kind::Method) {
        // A scale cannot come without a precision, as in decimal(5, -2), where both are given.
        ASSERT_TRUE(!s.method.scale || s.method.precision);
      }
      if (s.kind == PathAccessor::Kind::Recursive && s.levels.kind == RecursiveLevels::Kind::Range) {
        // Equal ends must have been reduced to an exact level, so {2 to 2} may not arrive here as
        // a range.
        ASSERT_FALSE(s.levels.from == s.levels.to);
      }
      break;
    }
  }
}

// A scalar, a mixed array and an object whose keys match those in the seed paths, so that
// evaluation gets past the first step.
std::vector<JsonValue> documents() {
  std::vector<JsonValue> docs;
  CancelPoll poll;
  for (const char* text : {"null", "[1, 2.5, \"ab\", [3], {\"a\": {\"b\": 1}}]",
                           "{\"a\": [{\"b\": 2, \"c\": \"x\"}, 5], \"x\": 1, \"key with blank\": {\"k\": [true]}}"}) {
    docs.push_back(*json_parse_text(text, poll));
  }
  return docs;
}

// Parses one text; on success it checks the tree and evaluates it over each document under two
// option sets. Results are ignored, since for arbitrary paths both items and errors are valid
// outcomes.
void exercise(std::string_view text, const std::vector<JsonValue>& docs) {
  auto parsed = jsonpath_parse(text);
  if (!parsed) {
    // The position may equal the size, which allows an error at the end of the input.
    ASSERT_LE(parsed.error().position, text.size()) << text;
    return;
  }
  check_body(parsed->body);
  JsonObject vars;
  // The value 31 equals 0x1F, so the seed comparing $x with that literal can come out true.
  vars.insert_or_assign("x", JsonValue::number("31"));
  const JsonValue vars_value = JsonValue::object(std::move(vars));
  for (const JsonValue& doc : docs) {
    CancelPoll poll;
    (void)evaluate(*parsed, doc, vars_value, EvalOptions{}, poll);
    (void)evaluate(*parsed, doc, vars_value, EvalOptions{true, false}, poll);
  }
}

TEST(PathParserFuzz, prefixes_mutations_and_bytes_never_crash) {
  const std::vector<JsonValue> docs = documents();
  std::mt19937 rng(20261214);
  // The last bytes before the braces are not ASCII. Picked one at a time they mostly form broken
  // UTF-8.
  const std::string alphabet = "$@.[]()*?!&|<>=+-/%\"\\ \t,_0123456789abexlstwfrunqiky\x80\xC3\xA9{}";
  for (const char* base : kPaths) {
    const std::string path = base;
    // Runs every prefix, from the empty text to the whole path.
    for (std::size_t n = 0; n <= path.size(); ++n) exercise(std::string_view(path).substr(0, n), docs);
    for (std::size_t at = 0; at < path.size(); ++at) {
      // Steps of 7 try 37 values per position, from 0 to 252, which keeps the run bounded.
      for (int b = 0; b < 256; b += 7) {
        std::string m = path;
        m[at] = static_cast<char>(b);
        exercise(m, docs);
      }
    }
    for (int round = 0; round < 300; ++round) {
      std::string m = path;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Deletions can empty the string, and the modulo by its size below needs at least one byte.
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const std::size_t at = rng() % m.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: m[at] = c; break;
          case 1: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: m.erase(at, 1); break;
        }
      }
      exercise(m, docs);
    }
    // Fatal failures inside the helpers do not leave this loop by themselves, so it stops here
    // after the current seed.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(PathEvaluation, a_tripped_flag_stops_an_exponential_path) {
  std::string path = "$[*]";
  // Each turn wraps the path in one more filter that starts again from the root, ending with seven
  // nested [*]. Over 100 items the work can grow a hundredfold per level.
  for (int i = 0; i < 6; ++i) path = "$[*] ? (exists(" + path + "))";
  auto parsed = jsonpath_parse(path);
  ASSERT_TRUE(parsed);
  JsonValue::Array items(100, JsonValue::number("1"));
  const JsonValue doc = JsonValue::array(std::move(items));
  // The flag is set before evaluation starts, so the test relies on no timing or second thread.
  CancelFlag flag{true};
  CancelPoll poll(&flag);
  auto r = evaluate(*parsed, doc, JsonValue::null(), EvalOptions{}, poll);
  // The failure is asserted first, because the error may be read only when there is no value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JsonPathError::Kind::Cancelled);
}

}  // namespace
}  // namespace orvanta::sql::jsonpath
