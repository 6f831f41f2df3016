/*
 * Evaluates a parsed path against a JSON document by walking its tree, and returns the sequence of
 * items found. evaluate() sets up one Evaluator, shared by the whole walk, and a Ctx with the
 * current item, the array length behind "last" and the early-stop flag. Walker then recurses:
 * expr() yields sequences, pred() yields three-valued truth, and each reaches the other through
 * filters, operands and parentheses. Errors travel up as return values, and operand() is where a
 * predicate turns most of them into unknown. Items may point straight into the document or the
 * variables, so both must outlive the result.
 */
#include "sql/json/path/path_eval.h"

#include <algorithm>
#include <chrono>

#include "sql/json/path/path_decimal.h"
#include "sql/json/path/path_eval_internal.h"

#include <re2/re2.h>

namespace orvanta::sql::jsonpath {
namespace detail {
namespace {

using K = JsonPathError::Kind;
using Kind = JsonValue::Kind;
// Unknown stands for an operand that failed or values that cannot be compared. A filter keeps an
// item only on True, so there Unknown acts like False, but negation leaves it Unknown.
enum class Truth : std::uint8_t { False, True, Unknown };
using TruthResult = std::expected<Truth, JsonPathError>;

// The child points into its parent's storage, so it shares the parent's hold; without it, a part
// of a computed value would dangle once the parent item is gone. A null hold means that the caller
// owns the storage. The datetime is not inherited, as it belongs to the parent value alone.
PathItem child(const PathItem& parent, const JsonValue& v) { return PathItem{&v, parent.hold, nullptr}; }

// Errors that a predicate never turns into unknown.
bool always_raised(const JsonPathError& e) {
  // If a cancellation became unknown, the walk would carry on with a wrong answer instead of
  // stopping.
  return e.kind == K::NoSuchVariable || e.kind == K::Cancelled;
}

// Unknown surfaces as JSON null when a predicate is used as a value.
PathItem truth_item(Truth t) {
  if (t == Truth::Unknown) return owned(JsonValue::null());
  return owned(JsonValue::boolean(t == Truth::True));
}

// Keeps no state of its own beyond the Evaluator reference. What varies by branch lives in Ctx,
// which is copied before it is changed, so a filter's current item or a subscript's array length
// never leaks into a sibling expression.
class Walker {
 public:
  explicit Walker(Evaluator& ev) : ev_(ev) {}

  // A predicate body always gives exactly one item on success, while an expression body may give
  // none or many. Parenthesized primaries come through here too, so a predicate in parentheses can
  // serve as a value.
  SeqResult body(const Ctx& ctx, const JsonPathBody& b) {
    if (!b.is_predicate()) return expr(ctx, *b.expr);
    const TruthResult t = pred(ctx, *b.pred);
    if (!t) return std::unexpected(t.error());
    return Seq{truth_item(*t)};
  }

  SeqResult expr(const Ctx& ctx, const PathExpr& e) {
    // Polling at each node lets a cancellation stop a deep expression that yields no items.
    if (auto s = ev_.step(); !s) return std::unexpected(s.error());
    switch (e.kind) {
      case PathExpr::Kind::Primary: return primary(ctx, e.primary);
      case PathExpr::Kind::Accessor: return accessor_expr(ctx, e);
      case PathExpr::Kind::Unary: return unary(ctx, e);
      case PathExpr::Kind::Binary: return binary(ctx, e);
    }
    return Seq{};
  }

 private:
  SeqResult primary(const Ctx& ctx, const PathPrimary& p) {
    switch (p.kind) {
      case PathPrimary::Kind::Root: return Seq{PathItem{&ev_.root, nullptr, nullptr}};
      case PathPrimary::Kind::Current: return Seq{ctx.current};
      case PathPrimary::Kind::Last:
        // The index of the final element: length 3 gives 2 and an empty array gives -1, which a
        // lax subscript skips and a strict one reports as out of bounds. The starting length of -1
        // also gives -1.
        return Seq{owned(JsonValue::number(std::to_string(std::max<std::int64_t>(ctx.array_length, 0) - 1)))};
      case PathPrimary::Kind::Parenthesized: return body(ctx, p.body);
      case PathPrimary::Kind::Scalar: {
        auto v = scalar(p.scalar);
        if (!v) return std::unexpected(v.error());
        return Seq{*v};
      }
    }
    return Seq{};
  }

 public:
  std::expected<PathItem, JsonPathError> scalar(const PathScalar& s) {
    // The item shares ownership of the parsed literal, so nothing is copied and the value stays
    // alive as long as the item does.
    if (s.literal) return PathItem{s.literal.get(), s.literal, nullptr};
    switch (s.kind) {
      case PathScalar::Kind::Null: return owned(JsonValue::null());
      case PathScalar::Kind::Bool: return owned(JsonValue::boolean(s.boolean));
      case PathScalar::Kind::Number: return owned(JsonValue::number(s.text));
      case PathScalar::Kind::String: return owned(JsonValue::string(s.text));
      case PathScalar::Kind::Variable: {
        // When vars is not an object, each lookup ends as a missing variable. A found value is not
        // copied: the item points into vars with no hold.
        const JsonValue* v = ev_.vars.kind() == Kind::Object ? ev_.vars.as_object().find(s.text) : nullptr;
        if (v == nullptr) return std::unexpected(err(K::NoSuchVariable, s.text));
        return PathItem{v, nullptr, nullptr};
      }
    }
    return owned(JsonValue::null());
  }

 private:
  // L(x): an array's elements in lax mode, else x alone.
  Seq unwrap(const PathItem& x) const {
    // Only one level is opened: [[1,2],3] gives the items [1,2] and 3.
    if (ev_.strict() || x.value->kind() != Kind::Array) return Seq{x};
    Seq out;
    for (const JsonValue& v : x.value->as_array()) out.push_back(child(x, v));
    return out;
  }

  // Only the outermost step may stop early: a base cut to its first item
  // would make a filter or a later step miss what the full base holds.
  static Ctx all_items(const Ctx& ctx) {
    Ctx inner = ctx;
    inner.first_only = false;
    return inner;
  }

  // Evaluates the whole base first, then applies the step to each base item and joins the results
  // in base order.
  SeqResult accessor_expr(const Ctx& ctx, const PathExpr& e) {
    SeqResult base = expr(all_items(ctx), *e.left);
    if (!base) return base;
    Seq out;
    for (const PathItem& x : *base) {
      if (auto s = ev_.step(); !s) return std::unexpected(s.error());
      Ctx inner = ctx;
      // Makes @ inside the step's subscripts mean the item being subscripted; a filter replaces it
      // again for each element it tests.
      inner.current = x;
      SeqResult r = apply(inner, x, e.step);
      if (!r) return r;
      out.insert(out.end(), r->begin(), r->end());
      // Strict mode has to visit the remaining items because any of them may still raise an error.
      // The result can hold more than one item even here, since a single apply() may add several.
      if (ctx.first_only && !ev_.strict() && !r->empty()) break;
    }
    return out;
  }

  SeqResult apply(const Ctx& ctx, const PathItem& x, const PathAccessor& a) {
    const bool strict = ev_.strict();
    switch (a.kind) {
      case PathAccessor::Kind::Member: {
        Seq out;
        for (const PathItem& y : unwrap(x)) {
          if (y.value->kind() != Kind::Object) {
            if (strict) return std::unexpected(err(K::MemberAccessorOnNonObject));
            return Seq{};
          }
          const JsonValue* v = y.value->as_object().find(a.key);
          if (v == nullptr) {
            if (strict) return std::unexpected(err(K::NoSuchKey, a.key));
            return Seq{};
          }
          out.push_back(child(y, *v));
        }
        return out;
      }
      case PathAccessor::Kind::WildcardMember: {
        Seq out;
        for (const PathItem& y : unwrap(x)) {
          if (y.value->kind() != Kind::Object) {
            if (strict) return std::unexpected(err(K::WildcardMemberAccessorOnNonObject));
            return Seq{};
          }
          for (const JsonMember& m : y.value->as_object()) out.push_back(child(y, m.value));
        }
        return out;
      }
      case PathAccessor::Kind::WildcardElement: {
        if (x.value->kind() != Kind::Array) {
          if (strict) return std::unexpected(err(K::WildcardArrayAccessorOnNonArray));
          // Lax mode treats a lone value as an array of one, so [*] on 5 gives 5.
          return Seq{x};
        }
        Seq out;
        for (const JsonValue& v : x.value->as_array()) {
          out.push_back(child(x, v));
          if (ctx.first_only && !strict) break;
        }
        return out;
      }
      case PathAccessor::Kind::Subscripts: return subscripts(ctx, x, a);
      case PathAccessor::Kind::Recursive: return recursive(x, a.levels);
      case PathAccessor::Kind::Filter: {
        Seq out;
        // In lax mode an array is opened first, so a filter on [1,2,3] tests the three numbers and
        // not the array.
        for (const PathItem& y : unwrap(x)) {
          Ctx inner = ctx;
          inner.current = y;
          const TruthResult t = pred(inner, *a.filter);
          // Only errors that operand() did not absorb arrive here, such as a missing variable, a
          // cancellation or a failed datetime comparison.
          if (!t) return std::unexpected(t.error());
          if (*t == Truth::True) {
            out.push_back(y);
            if (ctx.first_only && !strict) break;
          }
        }
        return out;
      }
      case PathAccessor::Kind::Method: {
        // Lax mode applies a method to each element of an array, but type and size ask about the
        // array itself and must receive it whole.
        if (!strict && x.value->kind() == Kind::Array && a.method.kind != ItemMethod::Kind::Type &&
            a.method.kind != ItemMethod::Kind::Size) {
          Seq out;
          for (const JsonValue& v : x.value->as_array()) {
            SeqResult r = apply_item_method(ev_, ctx, child(x, v), a.method);
            if (!r) return r;
            out.insert(out.end(), r->begin(), r->end());
          }
          return out;
        }
        return apply_item_method(ev_, ctx, x, a.method);
      }
    }
    return Seq{};
  }

  // Reduces a subscript expression to one 32-bit index. Here n is the length that "last" refers to
  // inside the expression.
  std::expected<std::int64_t, JsonPathError> subscript_value(const Ctx& ctx, const PathExpr& e, std::int64_t n) {
    Ctx inner = ctx;
    inner.array_length = n;
    // Early stop must be off: cutting two results down to one would hide that the subscript is not
    // a single number.
    inner.first_only = false;
    SeqResult r = expr(inner, e);
    if (!r) return std::unexpected(r.error());
    if (r->size() != 1 || (*r)[0].value->kind() != Kind::Number) {
      return std::unexpected(err(K::ArraySubscriptNotSingleNumber));
    }
    auto d = decimal_from_text((*r)[0].value->number_text());
    if (!d) return std::unexpected(err(K::ArraySubscriptNotSingleNumber));
    std::string integer = decimal_to_text(*d, 0);
    // The bounds are those of a 32-bit integer: -2147483648 is accepted, 2147483648 is out of
    // range.
    const auto v = pg_integer_from_text(integer, kI32Positive, kI32Negative);
    if (!v || v->overflow) return std::unexpected(err(K::ArraySubscriptOutOfIntegerRange));
    return pg_integer_value(*v);
  }

  SeqResult subscripts(const Ctx& ctx, const PathItem& x, const PathAccessor& a) {
    const bool strict = ev_.strict();
    const bool is_array = x.value->kind() == Kind::Array;
    if (!is_array && strict) return std::unexpected(err(K::ArrayAccessorOnNonArray));
    // A non-array counts as an array of one in lax mode, so [0] and [last] give the value itself
    // and [1] gives nothing.
    const std::int64_t n = is_array ? static_cast<std::int64_t>(x.value->as_array().size()) : 1;
    // Does no range check, so i must lie in 0 to n - 1; the callers below test or clamp it first.
    auto element = [&](std::int64_t i) { return is_array ? child(x, x.value->as_array()[static_cast<std::size_t>(i)]) : x; };
    Seq out;
    // Results follow the order of the subscripts and repeats are kept: [1, 0, 1] gives the second
    // element, the first, then the second again.
    for (const ArraySubscript& s : a.subscripts) {
      auto from = subscript_value(ctx, *s.from, n);
      if (!from) return std::unexpected(from.error());
      if (!s.to) {
        if (*from >= 0 && *from < n) out.push_back(element(*from));
        else if (strict) return std::unexpected(err(K::ArraySubscriptOutOfBounds));
        continue;
      }
      auto to = subscript_value(ctx, *s.to, n);
      if (!to) return std::unexpected(to.error());
      // Testing that to is below n and not below from also keeps from below n.
      if (strict && (*from < 0 || *to < 0 || *to < *from || *to >= n)) {
        return std::unexpected(err(K::ArraySubscriptOutOfBounds));
      }
      // Lax mode clamps the range to the array: with three elements, -1 to 5 covers 0 to 2. A
      // reversed range or an empty array, where end is -1, runs no iteration.
      const std::int64_t start = std::max<std::int64_t>(*from, 0);
      const std::int64_t end = std::min(*to, n - 1);
      for (std::int64_t i = start; i <= end; ++i) {
        if (auto st = ev_.step(); !st) return std::unexpected(st.error());
        out.push_back(element(i));
      }
    }
    return out;
  }

  // Expands level by level and then picks the levels asked for. For {"a":{"b":1}}, level 0 is the
  // whole object, level 1 is {"b":1} and level 2 is 1.
  SeqResult recursive(const PathItem& x, const RecursiveLevels& levels) {
    // The highest level named as a number bounds the expansion.
    std::optional<std::uint32_t> bound;
    // "last" means the deepest level, which is known only after expanding to the bottom, so its
    // presence rules out a bound.
    const bool any_last = (levels.kind != RecursiveLevels::Kind::All) && (levels.from.last ||
                          (levels.kind == RecursiveLevels::Kind::Range && levels.to.last));
    if (levels.kind == RecursiveLevels::Kind::Exact && !levels.from.last) bound = levels.from.number;
    if (levels.kind == RecursiveLevels::Kind::Range && !any_last) bound = std::max(levels.from.number, levels.to.number);
    std::vector<Seq> found;
    found.push_back(unwrap(x));
    // found holds one level more than has been expanded: with a bound of 2, the loop runs at sizes
    // 1 and 2 and ends with levels 0 to 2.
    while (!found.back().empty() && (!bound || found.size() <= *bound)) {
      Seq next;
      for (const PathItem& y : found.back()) {
        if (y.value->kind() != Kind::Object) continue;
        for (const JsonMember& m : y.value->as_object()) {
          if (auto st = ev_.step(); !st) return std::unexpected(st.error());
          next.push_back(child(y, m.value));
        }
      }
      if (next.empty()) break;
      found.push_back(std::move(next));
    }
    // Cannot wrap below zero, because level 0 is pushed even when it is empty.
    const auto deepest = static_cast<std::uint32_t>(found.size() - 1);
    auto level = [&](const RecursiveLevel& l) { return l.last ? deepest : l.number; };
    std::uint32_t lo = 0, hi = deepest;
    if (levels.kind == RecursiveLevels::Kind::Exact) lo = hi = level(levels.from);
    if (levels.kind == RecursiveLevels::Kind::Range) {
      lo = level(levels.from);
      hi = std::min(level(levels.to), deepest);
    }
    Seq out;
    // lo is not clamped, so a level below the deepest one gives an empty result: level 5 in a tree
    // of depth 2 selects nothing.
    for (std::uint32_t i = lo; i <= hi && i <= deepest; ++i) out.insert(out.end(), found[i].begin(), found[i].end());
    return out;
  }

  // An operand's single number, unwrapping a one-element array in lax mode.
  const JsonValue* single_number(const Seq& s) const {
    // Returns a pointer into the item's value, or null when there is no single number. Only one
    // level is opened: [1] is accepted in lax mode, [[1]] and [1,2] are not.
    if (s.size() != 1) return nullptr;
    const JsonValue* v = s[0].value;
    if (v->kind() == Kind::Array && !ev_.strict() && v->as_array().size() == 1) v = &v->as_array()[0];
    return v->kind() == Kind::Number ? v : nullptr;
  }

  static std::expected<PathItem, JsonPathError> number_result(NumericResult r) {
    if (!r.value) {
      return std::unexpected(err(r.failure == NumericFailure::DivisionByZero ? K::DivisionByZero
                                                                              : K::ValueOverflowsNumericFormat));
    }
    return owned(JsonValue::number(std::move(*r.value)));
  }

  // Unlike a binary operator, a unary one takes any number of items and maps each: minus on the
  // items 1 and 2 gives -1 and -2.
  SeqResult unary(const Ctx& ctx, const PathExpr& e) {
    SeqResult operand = expr(all_items(ctx), *e.left);
    if (!operand) return operand;
    Seq values;
    for (const PathItem& x : *operand) {
      for (const PathItem& y : unwrap(x)) values.push_back(y);
    }
    Seq out;
    for (const PathItem& y : values) {
      // One non-number fails the whole expression, and results already gathered are dropped.
      if (y.value->kind() != Kind::Number) return std::unexpected(err(K::UnaryOperandNotNumeric, op_text(e.unary_op)));
      if (e.unary_op == PathUnaryOp::Plus) {
        out.push_back(y);
        continue;
      }
      auto r = number_result(numeric_negate(y.value->number_text()));
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }

  SeqResult binary(const Ctx& ctx, const PathExpr& e) {
    SeqResult l = expr(all_items(ctx), *e.left);
    if (!l) return l;
    // Both sides are evaluated before either is checked, so an error in the right side is reported
    // ahead of a left side that is not a number.
    SeqResult r = expr(all_items(ctx), *e.right);
    if (!r) return r;
    const char* op = op_text(e.binary_op);
    const JsonValue* a = single_number(*l);
    if (a == nullptr) return std::unexpected(err(K::LeftOperandNotSingleNumber, op));
    const JsonValue* b = single_number(*r);
    if (b == nullptr) return std::unexpected(err(K::RightOperandNotSingleNumber, op));
    // These refer into the operand items, so l and r must stay alive until the arithmetic is done.
    const std::string& x = a->number_text();
    const std::string& y = b->number_text();
    NumericResult n;
    switch (e.binary_op) {
      case PathBinaryOp::Add: n = numeric_add(x, y, false); break;
      case PathBinaryOp::Sub: n = numeric_add(x, y, true); break;
      case PathBinaryOp::Mul: n = numeric_mul(x, y); break;
      case PathBinaryOp::Div: n = numeric_div(x, y); break;
      case PathBinaryOp::Mod: n = numeric_mod(x, y); break;
    }
    auto item = number_result(std::move(n));
    if (!item) return std::unexpected(item.error());
    return Seq{std::move(*item)};
  }

  // ---- predicates ----

  // An operand's items; an error becomes none (unknown) unless always raised.
  std::expected<std::optional<Seq>, JsonPathError> operand(const Ctx& ctx, const PathExpr& e, bool first_only) {
    Ctx inner = ctx;
    // Set afresh rather than inherited: the enclosing path may want only one item while a
    // comparison needs them all.
    inner.first_only = first_only;
    SeqResult r = expr(inner, e);
    if (!r) {
      if (always_raised(r.error())) return std::unexpected(r.error());
      // An empty optional means unknown; an empty sequence is a valid result that makes exists
      // false.
      return std::optional<Seq>{};
    }
    return std::optional<Seq>{std::move(*r)};
  }

  static Truth combine_and(Truth a, Truth b) {
    // False wins over Unknown, because no value of the other side could make the conjunction true.
    if (a == Truth::False || b == Truth::False) return Truth::False;
    if (a == Truth::Unknown || b == Truth::Unknown) return Truth::Unknown;
    return Truth::True;
  }
  static Truth combine_or(Truth a, Truth b) {
    if (a == Truth::True || b == Truth::True) return Truth::True;
    if (a == Truth::Unknown || b == Truth::Unknown) return Truth::Unknown;
    return Truth::False;
  }

  TruthResult pred(const Ctx& ctx, const PathPredicate& p) {
    if (auto s = ev_.step(); !s) return std::unexpected(s.error());
    using PK = PathPredicate::Kind;
    switch (p.kind) {
      case PK::And:
      case PK::Or: {
        const TruthResult a = pred(ctx, *p.inner_left);
        if (!a) return a;
        // There is no short circuit: an error raised by the right side surfaces even when the left
        // side already decides the result.
        const TruthResult b = pred(ctx, *p.inner_right);
        if (!b) return b;
        return p.kind == PK::And ? combine_and(*a, *b) : combine_or(*a, *b);
      }
      case PK::Not: {
        const TruthResult a = pred(ctx, *p.inner_left);
        if (!a || *a == Truth::Unknown) return a;
        return *a == Truth::True ? Truth::False : Truth::True;
      }
      case PK::IsUnknown: {
        const TruthResult a = pred(ctx, *p.inner_left);
        // Raised errors pass through; only the Unknown value itself is tested.
        if (!a) return a;
        return *a == Truth::Unknown ? Truth::True : Truth::False;
      }
      case PK::Exists: {
        // One item is enough to decide. In strict mode the flag stops nothing early, so an error
        // in a later item still makes the result unknown.
        auto s = operand(ctx, *p.left, true);
        if (!s) return std::unexpected(s.error());
        if (!*s) return Truth::Unknown;
        return (*s)->empty() ? Truth::False : Truth::True;
      }
      case PK::Comparison: return comparison(ctx, p);
      case PK::StartsWith:
      case PK::LikeRegex: return string_test(ctx, p);
    }
    return Truth::Unknown;
  }

  // Tests the pairs of left and right items. Lax mode stops at the first True, strict mode at the
  // first Unknown: left items 1 and "a" compared for equality with 1 give True in lax mode and
  // Unknown in strict mode.
  TruthResult comparison(const Ctx& ctx, const PathPredicate& p) {
    auto l = operand(ctx, *p.left, false);
    if (!l) return std::unexpected(l.error());
    auto r = operand(ctx, *p.right, false);
    if (!r) return std::unexpected(r.error());
    if (!*l || !*r) return Truth::Unknown;
    bool any_unknown = false, any_true = false;
    for (const PathItem& b : **r) {
      for (const PathItem& a : **l) {
        if (auto s = ev_.step(); !s) return std::unexpected(s.error());
        const TruthResult t = compare_items(a, b, p.op);
        if (!t) return t;
        if (*t == Truth::True) {
          if (!ev_.strict()) return Truth::True;
          any_true = true;
        } else if (*t == Truth::Unknown) {
          if (ev_.strict()) return Truth::Unknown;
          any_unknown = true;
        }
      }
    }
    // Only strict mode gets here with any_true set, and then no pair was Unknown. With no pairs at
    // all the result is False.
    if (any_true) return Truth::True;
    return any_unknown ? Truth::Unknown : Truth::False;
  }

  static Truth from_order(int c, PathCompareOp op) {
    bool r = false;
    switch (op) {
      case PathCompareOp::Eq: r = c == 0; break;
      case PathCompareOp::Ne: r = c != 0; break;
      case PathCompareOp::Lt: r = c < 0; break;
      case PathCompareOp::Le: r = c <= 0; break;
      case PathCompareOp::Gt: r = c > 0; break;
      case PathCompareOp::Ge: r = c >= 0; break;
    }
    return r ? Truth::True : Truth::False;
  }

  // A datetime item compares only with another datetime item.
  TruthResult compare_items(const PathItem& a, const PathItem& b, PathCompareOp op) {
    if (!a.datetime && !b.datetime) return compare_pair(*a.value, *b.value, op);
    if (!a.datetime || !b.datetime) return Truth::Unknown;
    const auto order = compare_datetimes(*a.datetime, *b.datetime, ev_.datetime_context());
    // This error does not go through operand() at this level, so it is raised unless an enclosing
    // operand absorbs it.
    if (!order) return std::unexpected(order.error());
    switch (*order) {
      case DatetimeOrder::Less: return from_order(-1, op);
      case DatetimeOrder::Equal: return from_order(0, op);
      case DatetimeOrder::Greater: return from_order(1, op);
      case DatetimeOrder::NotComparable: break;
    }
    return Truth::Unknown;
  }

  static TruthResult compare_pair(const JsonValue& a, const JsonValue& b, PathCompareOp op) {
    const Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::Array || ka == Kind::Object || kb == Kind::Array || kb == Kind::Object) return Truth::Unknown;
    // Null equals null and differs from any other scalar, but has no order against one: null != 5
    // is True, null < 5 is False rather than Unknown. Arrays and objects were ruled out first, so
    // null against an array is Unknown.
    if (ka == Kind::Null || kb == Kind::Null) {
      if (ka == kb) return from_order(0, op);
      return op == PathCompareOp::Ne ? Truth::True : Truth::False;
    }
    if (ka != kb) return Truth::Unknown;
    switch (ka) {
      // As integers, false sorts before true: 0 - 1 gives -1.
      case Kind::Bool: return from_order(static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool()), op);
      case Kind::Number: {
        auto c = jsonpath_number_cmp(a.number_text(), b.number_text());
        if (!c) return std::unexpected(c.error());
        return from_order(*c, op);
      }
      case Kind::String: {
        // Compares bytes, not by locale; for UTF-8 text this is code point order.
        const int c = a.as_string().compare(b.as_string());
        return from_order(c < 0 ? -1 : c > 0 ? 1 : 0, op);
      }
      default: return Truth::Unknown;
    }
  }

  // The left side is evaluated first, so when it is unknown a missing prefix variable is not
  // raised.
  TruthResult string_test(const Ctx& ctx, const PathPredicate& p) {
    auto l = operand(ctx, *p.left, false);
    if (!l) return std::unexpected(l.error());
    if (!*l) return Truth::Unknown;
    std::string prefix;
    if (p.kind == PathPredicate::Kind::StartsWith) {
      auto v = scalar(p.prefix);
      if (!v) return std::unexpected(v.error());
      // A prefix variable may hold any JSON value; a non-string makes the whole test unknown, even
      // with no left items.
      if (v->value->kind() != Kind::String) return Truth::Unknown;
      prefix = v->value->as_string();
    }
    bool any_unknown = false, any_true = false;
    for (const PathItem& a : **l) {
      if (auto s = ev_.step(); !s) return std::unexpected(s.error());
      Truth t = Truth::Unknown;
      // A datetime item counts as Unknown here even if its value is stored as a string.
      if (a.value->kind() == Kind::String && !a.datetime) {
        const std::string& text = a.value->as_string();
        // The pattern may match anywhere in the text unless it carries its own anchors. The regex
        // must be set for each like_regex predicate, as it is dereferenced unchecked.
        const bool hit = p.kind == PathPredicate::Kind::StartsWith
                             ? text.starts_with(prefix)
                             : RE2::PartialMatch(text, *p.pattern.regex);
        t = hit ? Truth::True : Truth::False;
      }
      if (t == Truth::True) {
        if (!ev_.strict()) return Truth::True;
        any_true = true;
      } else if (t == Truth::Unknown) {
        if (ev_.strict()) return Truth::Unknown;
        any_unknown = true;
      }
    }
    if (any_true) return Truth::True;
    return any_unknown ? Truth::Unknown : Truth::False;
  }

  Evaluator& ev_;
};

}  // namespace

std::expected<void, JsonPathError> Evaluator::step() {
  // Whatever the poll reports becomes Cancelled, a kind that neither predicates nor the silent
  // flag can hide.
  if (auto p = poll.poll(); !p) return std::unexpected(err(JsonPathError::Kind::Cancelled));
  return {};
}

const DatetimeContext& Evaluator::datetime_context() {
  // Built on first use and then kept, so all datetime comparisons of one evaluation share the same
  // date even if midnight passes meanwhile.
  if (datetime) return *datetime;
  DatetimeContext c;
  if (path.time_zone) c.zone = *path.time_zone;
  c.use_tz = options.use_tz;
  if (path.evaluation_date) {
    c.date = *path.evaluation_date;
  } else {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // Today's date in the zone, not in UTC, so c.zone has to be set before this line. At 82,800
    // seconds with an offset of 7,200 the sum is 90,000, which falls on day 1 instead of day 0.
    c.date = civil_from_days(floor_div(seconds + c.zone.offset_at(seconds), 86'400));
  }
  return datetime.emplace(std::move(c));
}

}  // namespace detail

std::expected<int, JsonPathError> jsonpath_number_cmp(std::string_view left, std::string_view right) {
  const auto c = decimal_compare_text(left, right);
  // Number text that does not read as a decimal is reported as a numeric overflow.
  if (!c) return std::unexpected(detail::err(JsonPathError::Kind::ValueOverflowsNumericFormat));
  return *c;
}

std::expected<std::vector<PathItem>, JsonPathError> evaluate(const JsonPath& path, const JsonValue& root,
                                                             const JsonValue& vars, EvalOptions options,
                                                             CancelPoll& poll) {
  detail::Evaluator ev{path, root, vars, options, poll, {}, 0, std::nullopt};
  // At the top level @ is the root, and -1 marks that no subscript encloses the expression.
  // first_only is just a hint: the result may still hold several items, and strict mode ignores
  // it.
  detail::Ctx ctx{PathItem{&root, nullptr, nullptr}, -1, options.first_only};
  return detail::Walker(ev).body(ctx, path.body);
}

}  // namespace orvanta::sql::jsonpath
