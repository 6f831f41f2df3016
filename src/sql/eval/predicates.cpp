// IN, BETWEEN, LIKE and ANY/ALL.
#include "sql/eval/predicates.h"

#include <fmt/core.h>

#include <vector>

#include "sql/rows/column_map.h"
#include "sql/eval/collation.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/in_list_index.h"
#include "sql/eval/operators.h"
#include "sql/value/value_compare.h"
#include "sql/value/value_equals.h"

namespace orvanta::sql::eval {

namespace {

using R = Result<Value, SqlError>;
using Truth = std::optional<bool>;

// ---- IN ----

// The InSet family bits (DATE 1, TIME 2, TIMESTAMP 4, INTERVAL 8, TEXT 16,
// INTEGER 32) an operand type can be equal to across types.
std::uint8_t cross_type_mask(TypeTag t) {
  // A mask names the families that need a member-by-member comparison for this operand. 15 is
  // DATE, TIME, TIMESTAMP and INTERVAL together (1+2+4+8), and 48 is TEXT and INTEGER (16+32).
  switch (t) {
    case TypeTag::Integer:
    case TypeTag::Text: return 15;
    case TypeTag::Time: return 48;
    // INTERVAL also names its own bit, 8, so an INTERVAL operand is compared one by one with a set
    // that holds intervals.
    case TypeTag::Interval: return 48 | 8;
    // 52 is 48 plus TIMESTAMP (4), and 49 below is 48 plus DATE (1), so the two types each name
    // the other.
    case TypeTag::Date: return 52;
    case TypeTag::Timestamp: return 49;
    default: return 0;
  }
}

bool selecting_collation(std::optional<Collation> c) {
  return c == Collation::NoCase || c == Collation::Rtrim;
}

Result<bool, SqlError> set_contains(const Expr::InSet& in, const Value& operand,
                                    std::optional<Collation> collation) {
  // The probe further down looks in a single bucket, so it can serve only where equal values hash
  // alike. The three cases here are sent to eval_equals member by member instead.
  const bool linear =
      (operand.is(TypeTag::Text) && selecting_collation(collation)) ||
      (in.families.bits & cross_type_mask(operand.tag())) != 0 ||
      (operand.is(TypeTag::Array) && value_contains_interval(operand));
  if (linear) {
    const std::optional<Collation> c = selecting_collation(collation) ? collation : std::nullopt;
    for (const Value& member : in.values) {
      if (ORV_TRY(eval_equals(operand, member, c))) return true;
    }
    return false;
  }
  // One hash probe: candidates of the operand's bucket, tested with the
  // operator's value equality.
  if (in.values.bucket_count() == 0) return false;
  // bucket() needs a table with at least one bucket, which the test above ensures.
  const std::size_t bucket = in.values.bucket(operand);
  for (auto it = in.values.begin(bucket); it != in.values.end(bucket); ++it) {
    if (value_equals(operand, *it)) return true;
  }
  return false;
}

// ---- BETWEEN ----

Result<Truth, SqlError> bound_test(const Value& v, const Expr& e, const Value& bound, const Expr& be,
                                   BinaryOperator op, const EvalEnv& env) {
  const auto collation = text_comparison_collation(v, bound, e, be, env.scope.column_map());
  // as_text is called on both values below, so a collation may be present only when both are TEXT.
  if (collation) {
    const int c = compare_text_collated(collation, v.as_text(), bound.as_text());
    // Any operator but GtEq is taken as <=, so callers may pass only GtEq or LtEq.
    return Truth{op == BinaryOperator::GtEq ? c >= 0 : c <= 0};
  }
  const Value r = ORV_TRY(eval_binary_op(v, op, bound, env.scope.interrupt));
  // A NULL comparison becomes an empty Truth, meaning unknown, which eval_between combines with
  // the other bound.
  if (!r.is(TypeTag::Boolean)) return Truth{};
  return Truth{r.as_boolean()};
}

// ---- LIKE ----

// Decodes UTF-8 into code points; a malformed byte stands for itself.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 110 means 2, 1110 means 3 and 11110 means 4.
    // Any other byte counts as 1.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps s[i + k] in
    // range.
    if (i + len > s.size()) len = 1;
    // The mask keeps the payload bits of the first byte. For C3 A9, len is 2 and the mask 0x1F,
    // leaving 3; the loop then gives (3 << 6) | 0x29, which is 0xE9.
    char32_t cp = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Folds ASCII letters only, so LIKE ignores case for A to Z but keeps É and é apart.
char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

// Matches greedily and, on a mismatch, goes back to the latest % and lets it absorb one more
// character. For 'abcbd' against 'a%bd', the first b matches but c is not d, so the % grows until
// it holds 'bc' and 'bd' fits. Earlier % signs need no retry, so the work is bounded by text
// length times pattern length.
bool like_match(std::string_view text_bytes, std::string_view pattern_bytes,
                std::optional<char32_t> escape) {
  const std::vector<char32_t> t = code_points(text_bytes);
  const std::vector<char32_t> p = code_points(pattern_bytes);
  std::size_t ti = 0, pi = 0;
  std::optional<std::size_t> star_p, star_t;  // after the latest %, and the text position it absorbed up to
  while (ti < t.size()) {
    if (pi < p.size()) {
      const char32_t c = p[pi];
      // The character after the escape loses its wildcard meaning but is still compared without
      // ASCII case. An escape at the very end of the pattern has nothing to escape and is treated
      // as an ordinary pattern character.
      if (escape && c == *escape && pi + 1 < p.size()) {
        if (fold(p[pi + 1]) == fold(t[ti])) {
          pi += 2;
          ++ti;
          continue;
        }
      } else if (c == U'%') {
        star_p = ++pi;
        star_t = ti;
        continue;
      } else if (c == U'_' || fold(c) == fold(t[ti])) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (!star_p) return false;
    pi = *star_p;
    ti = ++*star_t;
  }
  while (pi < p.size() && p[pi] == U'%') ++pi;
  // With the text used up, only % can match nothing: 'ab' matches 'ab%%' but not 'ab_'.
  return pi == p.size();
}

R eval_in_list(const Expr::InList& in, const EvalEnv& env) {
  return eval_in_list_indexed_from(in, env, kInListIndexMinItems);
}

R eval_in_list_indexed_from(const Expr::InList& in, const EvalEnv& env, std::size_t min_items) {
  const Value operand = ORV_TRY(eval_child(*in.expr, env));
  // Decided before the NULL test, so NULL IN an empty list is FALSE, not NULL. The operand has
  // already been evaluated, so its error still comes out.
  if (in.list.empty()) return Value::boolean(in.negated);
  if (operand.is_null()) return Value();
  if (in.list.size() >= min_items) {
    if (const InListIndex* index = in_list_index(in, env)) {
      // Constant elements carry no collation: the operand side decides it,
      // alike for every element.
      const auto collation = operand.is(TypeTag::Text)
                                 ? comparison_collation(*in.expr, in.list.front(), env.scope.column_map())
                                 : std::nullopt;
      const Probe found = probe_in_list(*index, operand, collation);
      if (found == Probe::Hit) return Value::boolean(!in.negated);
      // The NULL might have been the equal one, so 1 IN (2, NULL) is NULL, negated or not. A
      // Linear answer falls through to the loop below.
      if (found == Probe::Miss) return in_list_has_null(*index) ? Value() : Value::boolean(in.negated);
    }
  }
  bool saw_null = false;
  for (const Expr& element : in.list) {
    const Value v = ORV_TRY(eval_child(element, env));
    if (v.is_null()) {
      // The search goes on after a NULL, because a later match still decides: 1 IN (NULL, 1) is
      // TRUE.
      saw_null = true;
      continue;
    }
    const auto collation = text_comparison_collation(operand, v, *in.expr, element, env.scope.column_map());
    // The first match ends the loop, so later elements are not evaluated and cannot raise an
    // error.
    if (ORV_TRY(eval_equals(operand, v, collation))) return Value::boolean(!in.negated);
  }
  if (saw_null) return Value();
  return Value::boolean(in.negated);
}

R eval_in_set(const Expr::InSet& in, const EvalEnv& env) {
  const Value operand = ORV_TRY(eval_child(*in.expr, env));
  // A set whose only member was NULL does not count as empty; it goes on and ends in NULL.
  if (in.values.empty() && !in.has_null) return Value::boolean(in.negated);
  if (operand.is_null()) return Value();
  // Only a TEXT operand can compare under a collation.
  std::optional<Collation> collation;
  if (operand.is(TypeTag::Text)) {
    collation = expr_collation(*in.expr, env.scope.column_map());
    // The set's collation is used only when the operand brings none of its own.
    if (!collation) collation = in.collation;
  }
  if (ORV_TRY(set_contains(in, operand, collation))) return Value::boolean(!in.negated);
  if (in.has_null) return Value();
  return Value::boolean(in.negated);
}

R eval_between(const Expr::Between& b, const EvalEnv& env) {
  const Value v = ORV_TRY(eval_child(*b.expr, env));
  const Value low = ORV_TRY(eval_child(*b.low, env));
  // All three operands are evaluated before any test, so an error in the upper bound shows even
  // when the lower one already decides.
  const Value high = ORV_TRY(eval_child(*b.high, env));
  const Truth lower = ORV_TRY(bound_test(v, *b.expr, low, *b.low, BinaryOperator::GtEq, env));
  const Truth upper = ORV_TRY(bound_test(v, *b.expr, high, *b.high, BinaryOperator::LtEq, env));
  Truth result;
  // One false bound decides although the other is unknown: 5 BETWEEN 10 AND NULL is FALSE, while 5
  // BETWEEN 1 AND NULL is NULL.
  if (lower == Truth{false} || upper == Truth{false}) {
    result = false;
  } else if (lower && upper) {
    // The condition tests that both bounds are known, not that they are true; a false one was
    // taken by the branch before.
    result = true;
  }
  if (!result) return Value();
  return Value::boolean(b.negated ? !*result : *result);
}

R eval_like(const Expr::Like& like, const EvalEnv& env) {
  const Value text = ORV_TRY(eval_child(*like.expr, env));
  const Value pattern = ORV_TRY(eval_child(*like.pattern, env));
  std::optional<Value> escape;
  // Evaluated ahead of the NULL test, so a failing ESCAPE expression is reported even for a NULL
  // text.
  if (like.escape) escape = ORV_TRY(eval_child(*like.escape, env));
  // NULL goes before the type checks, so a NULL text with a non-text pattern gives NULL and no
  // error.
  if (text.is_null() || pattern.is_null()) return Value();
  if (!text.is(TypeTag::Text)) {
    return std::unexpected(SqlError::TypeMismatch{"TEXT", text.data_type().to_string()});
  }
  if (!pattern.is(TypeTag::Text)) {
    return std::unexpected(SqlError::TypeMismatch{"TEXT", pattern.data_type().to_string()});
  }
  const std::string_view p = pattern.as_text();
  if (p.size() > kMaxLikePatternBytes) {
    return std::unexpected(invalid_value(
        fmt::format("LIKE pattern too long ({} chars, max {})", p.size(), kMaxLikePatternBytes)));
  }
  std::optional<char32_t> escape_char;
  if (escape) {
    if (escape->is_null()) return Value();
    if (!escape->is(TypeTag::Text)) return std::unexpected(SqlError::TypeMismatch{"TEXT", "non-text"});
    const std::vector<char32_t> e = code_points(escape->as_text());
    // Counts code points, not bytes: a single multi-byte character is accepted, an empty text or
    // two letters are not.
    if (e.size() != 1) return std::unexpected(invalid_value("ESCAPE must be a single character"));
    escape_char = e[0];
  }
  const bool match = like_match(text.as_text(), p, escape_char);
  return Value::boolean(like.negated ? !match : match);
}

R eval_quantified(const Expr::Quantified& q, const EvalEnv& env) {
  if (!frontend::is_comparison(q.op)) {
    return std::unexpected(
        SqlError::Unsupported{fmt::format("ANY/ALL comparison op {}", frontend::binary_operator_name(q.op))});
  }
  const Value left = ORV_TRY(eval_child(*q.left, env));
  const auto* array_side = std::get_if<Expr::Quantified::Array>(&q.right);
  if (array_side == nullptr) return std::unexpected(SqlError::Unsupported{"subqueries"});
  const Value right = ORV_TRY(eval_child(*array_side->expr, env));
  if (right.is_null()) return Value();
  if (!right.is(TypeTag::Array)) {
    return std::unexpected(SqlError::TypeMismatch{"ARRAY", right.data_type().to_string()});
  }
  const bool any = q.quantifier == frontend::Quantifier::Any;
  const std::vector<Value>& elements = right.as_array();
  // Comes before the NULL test on the left operand: over an empty array ANY is FALSE and ALL is
  // TRUE, even for a NULL left side.
  if (elements.empty()) return Value::boolean(!any);
  if (left.is_null()) return Value();
  // Only a TEXT left operand can compare under a collation.
  const auto collation = left.is(TypeTag::Text)
                             ? comparison_collation(*q.left, *array_side->expr, env.scope.column_map())
                             : std::nullopt;
  bool saw_null = false, saw_true = false, saw_false = false;
  // The loop does not stop at a deciding element, so a comparison that fails later in the array
  // still gives its error.
  for (const Value& e : elements) {
    if (e.is_null()) {
      saw_null = true;
      continue;
    }
    const Value r = ORV_TRY(eval_comparison_collated(left, q.op, e, collation, env.scope.interrupt));
    if (r.is_null()) {
      saw_null = true;
    } else if (!r.is(TypeTag::Boolean)) {
      return std::unexpected(SqlError::TypeMismatch{"BOOLEAN", r.data_type().to_string()});
    } else if (r.as_boolean()) {
      saw_true = true;
    } else {
      saw_false = true;
    }
  }
  if (any) {
    // A true comparison outweighs NULL: 1 = ANY over (NULL, 1) is TRUE, while 2 = ANY over the
    // same array is NULL.
    if (saw_true) return Value::boolean(true);
    return saw_null ? Value() : Value::boolean(false);
  }
  // ALL mirrors this with false: 1 = ALL over (NULL, 2) is FALSE, while over (NULL, 1) it is NULL.
  if (saw_false) return Value::boolean(false);
  return saw_null ? Value() : Value::boolean(true);
}

}  // namespace orvanta::sql::eval
