/*
 * Turns path text into a JsonPath tree with a backtracking recursive-descent parser, then checks
 * where "@" and "last" stand. Each reader takes a byte position and answers with a value and the
 * position after it, or with a miss or failure. The whole body is read as a predicate first and as
 * an expression if that does not reach the end of the text. Because alternatives start again at
 * the same place, expression and predicate results are remembered by position. Both the nesting of
 * the readers and the height of the tree are limited by kMaxPathHeight.
 */
#include "sql/json/path/path_parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "sql/json/path/path_decimal.h"

namespace orvanta::sql::jsonpath {
namespace {

// Miss leaves the caller free to try another reading at the same place, while callers hand a Fail
// straight up. Fail therefore belongs only where no other reading could apply, as after an opening
// quote.
enum class St : std::uint8_t { Ok, Miss, Fail };

// A reader's answer: the value and the position after it, a mismatch at a
// position, or a failure at a position (with its own message for like_regex).
template <class T>
struct Out {
  St st = St::Miss;
  T v{};
  std::size_t pos = 0;
  std::string msg{};
  bool ok() const { return st == St::Ok; }
};
template <class T>
Out<T> miss(std::size_t pos) {
  return Out<T>{St::Miss, T{}, pos, {}};
}
template <class T>
Out<T> fail(std::size_t pos, std::string msg = {}) {
  return Out<T>{St::Fail, T{}, pos, std::move(msg)};
}
template <class T, class U>
Out<T> pass(const Out<U>& o) {  // a non-success re-typed
  // Must not be given a success: the value is dropped, so the result would claim Ok with an empty
  // T.
  return Out<T>{o.st, T{}, o.pos, o.msg};
}

constexpr const char* kTooDeep = "jsonpath is nested too deeply";

// These four alone separate tokens. blank_text knows many more, so a no-break space on its own
// makes an empty path, but between tokens it is not skipped.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up all count, so a UTF-8 name is taken whole without decoding it.
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int height_of(const ExprPtr& e) { return e ? e->height : 0; }
int height_of(const PredPtr& p) { return p ? p->height : 0; }

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser. Positions everywhere are byte offsets
  // into it.
  explicit Parser(std::string_view text) : t_(text) {}

  std::size_t skip_ws(std::size_t p) const {
    while (p < t_.size() && is_ws(t_[p])) ++p;
    return p;
  }
  // The start is clamped because substr throws when it lies beyond the end; at the end itself only
  // an empty string would match.
  bool at(std::size_t p, std::string_view s) const { return t_.substr(std::min(p, t_.size())).starts_with(s); }
  // Case-insensitive keyword; no word boundary. Returns the end or npos.
  // Keywords are ASCII; the one character from U+00C0 up whose lower case is
  // an ASCII keyword letter is the Kelvin sign (U+212A, lower case "k").
  std::size_t keyword(std::size_t p, std::string_view kw) const {
    // `kw` must be given in lower case, as only the text is folded. With no word boundary,
    // "strict$" and "2to4" both read, and a caller that tries several keywords must put the longer
    // of two with a common start first.
    for (const char k : kw) {
      if (p < t_.size() && lower(t_[p]) == k) {
        ++p;
      } else if (k == 'k' && at(p, "\xE2\x84\xAA")) {
        p += 3;
      } else {
        return std::string_view::npos;
      }
    }
    return p;
  }

  // ---- tokens ----

  Out<std::string> string_literal(std::size_t p) const {
    // Once the opening quote is seen, every problem is a Fail. A missing closing quote fails at
    // the end of the text, which error_at turns into the end-of-input message.
    if (!at(p, "\"")) return miss<std::string>(p);
    std::string out;
    std::size_t i = p + 1;
    while (true) {
      if (i >= t_.size()) return fail<std::string>(i);
      const char c = t_[i];
      if (c == '"') return Out<std::string>{St::Ok, std::move(out), i + 1, {}};
      if (static_cast<unsigned char>(c) < 0x20) return fail<std::string>(i);
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= t_.size()) return fail<std::string>(i);
      switch (t_[i + 1]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return fail<std::string>(i);
      }
      i += 2;
    }
  }

  Out<std::string> name(std::size_t p) const {
    std::size_t e = p;
    while (e < t_.size() && is_name_char(t_[e])) ++e;
    if (e == p) return miss<std::string>(p);
    return Out<std::string>{St::Ok, std::string(t_.substr(p, e - p)), e, {}};
  }

  // A digit run where "_" is taken only when a digit follows.
  std::size_t digit_run(std::size_t p) const {
    while (p < t_.size()) {
      // All of "1_000" is taken, but of "1__0" or "1_" just the "1". Callers start on a digit or
      // right after one, since a leading "_5" would be accepted here.
      if (is_digit(t_[p])) ++p;
      else if (t_[p] == '_' && p + 1 < t_.size() && is_digit(t_[p + 1])) p += 2;
      else break;
    }
    return p;
  }

  static int radix_digit(char c, int radix) {
    int v = -1;
    if (is_digit(c)) v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && v < radix ? v : -1;
  }
  static int radix_of(char c) {
    const char l = lower(c);
    return l == 'b' ? 2 : l == 'o' ? 8 : l == 'x' ? 16 : 0;
  }

  // The end of an integer token at p, or npos.
  std::size_t integer_token(std::size_t p) const {
    // "12_3" is one token and "0x1F" another. A decimal zero stands alone: "012" gives the token
    // "0" and leaves "12" for the caller. A radix prefix needs a digit of its radix right behind
    // it, so "0x" and "0x_1" are no token at all.
    if (p >= t_.size()) return std::string_view::npos;
    if (t_[p] >= '1' && t_[p] <= '9') return digit_run(p + 1);
    if (t_[p] != '0') return std::string_view::npos;
    if (p + 1 < t_.size() && radix_of(t_[p + 1]) != 0) {
      const int radix = radix_of(t_[p + 1]);
      std::size_t e = p + 2;
      if (e >= t_.size() || radix_digit(t_[e], radix) < 0) return std::string_view::npos;
      while (e < t_.size()) {
        if (radix_digit(t_[e], radix) >= 0) ++e;
        else if (t_[e] == '_' && e + 1 < t_.size() && radix_digit(t_[e + 1], radix) >= 0) e += 2;
        else break;
      }
      return e;
    }
    return p + 1;
  }

  static std::int64_t saturated(std::string_view token, bool negative) {
    // The token carries no sign, as signed_integer allows white space between the sign and the
    // digits; the sign is set on the parsed value before that is turned into an int64.
    const auto v = pg_integer_from_text(token, kI64Positive, kI64Negative);
    if (!v) return 0;  // the token reader emits only valid integers
    PgInteger signed_v = *v;
    signed_v.negative = negative;
    return pg_integer_value(signed_v);
  }

  // Skips whitespace; an optional unsigned integer.
  Out<std::optional<std::int64_t>> integer_opt(std::size_t p) const {
    // There is no miss here: without an integer the answer is Ok with nullopt, at the position
    // after the white space. That is why method() uses the result without testing its status.
    p = skip_ws(p);
    const std::size_t e = integer_token(p);
    if (e == std::string_view::npos) return Out<std::optional<std::int64_t>>{St::Ok, std::nullopt, p, {}};
    return Out<std::optional<std::int64_t>>{St::Ok, saturated(t_.substr(p, e - p), false), e, {}};
  }

  Out<std::int64_t> signed_integer(std::size_t p) const {
    bool negative = false;
    // "- 5" reads as -5. A sign with no integer after it is a miss, and the caller still holds its
    // own position in front of the sign.
    if (at(p, "+") || at(p, "-")) {
      negative = t_[p] == '-';
      p = skip_ws(p + 1);
    }
    const std::size_t e = integer_token(p);
    if (e == std::string_view::npos) return miss<std::int64_t>(p);
    return Out<std::int64_t>{St::Ok, saturated(t_.substr(p, e - p), negative), e, {}};
  }

  Out<std::string> numeric_literal(std::size_t p) const {
    std::size_t e = p;
    if (p + 1 < t_.size() && t_[p] == '0' && radix_of(t_[p + 1]) != 0) {
      e = integer_token(p);
      if (e == std::string_view::npos) return miss<std::string>(p);
    } else {
      bool empty_int = false;
      if (e < t_.size() && t_[e] >= '1' && t_[e] <= '9') e = digit_run(e + 1);
      else if (at(e, "0")) ++e;
      else if (at(e, ".")) empty_int = true;
      else return miss<std::string>(p);
      // The dot joins the literal even with no fraction behind it, so "1.", "1.5" and ".5" all get
      // as far as the decimal check, while "." alone does not. In "1.type()" the dot is therefore
      // not left over for an accessor.
      if (at(e, ".")) {
        if (e + 1 < t_.size() && is_digit(t_[e + 1])) e = digit_run(e + 1);
        else if (empty_int) return miss<std::string>(p);
        else ++e;
      }
      if (e < t_.size() && (t_[e] == 'e' || t_[e] == 'E')) {
        std::size_t x = e + 1;
        if (at(x, "+") || at(x, "-")) ++x;
        // "1e" or "1e+" spoils the whole literal rather than reading as 1.
        if (x >= t_.size() || !is_digit(t_[x])) return miss<std::string>(p);
        e = digit_run(x);
      }
    }
    const auto d = decimal_from_text(t_.substr(p, e - p));
    if (!d) return miss<std::string>(p);
    return Out<std::string>{St::Ok, decimal_to_text(*d), e, {}};
  }

  // ---- expressions ----

  struct Guard {
    // depth_ counts how deep the readers have called each other, and the destructor lowers it on
    // every way out. Tree height is limited separately, because a long chain such as 1+1+1 is
    // built by a loop: the tree grows while depth_ does not.
    int& depth;
    explicit Guard(int& d) : depth(++d) {}
    ~Guard() { --depth; }
  };
  bool too_deep() const { return depth_ > kMaxPathHeight; }

  static ExprPtr make_accessor(ExprPtr base, PathAccessor step) {
    auto e = std::make_shared<PathExpr>();
    e->kind = PathExpr::Kind::Accessor;
    // Each step takes the whole path before it as its left child, so "$" has height 1, "$.a" 2 and
    // "$.a.b" 3. A filter or subscript taller than the base decides the height instead.
    int h = height_of(base);
    if (step.filter) h = std::max(h, height_of(step.filter));
    for (const ArraySubscript& s : step.subscripts) h = std::max({h, height_of(s.from), height_of(s.to)});
    e->height = h + 1;
    e->left = std::move(base);
    e->step = std::move(step);
    return e;
  }
  static ExprPtr make_primary(PathPrimary primary) {
    auto e = std::make_shared<PathExpr>();
    e->kind = PathExpr::Kind::Primary;
    // `b` refers into `primary`, so the height has to be worked out before the move below.
    const JsonPathBody& b = primary.body;
    e->height = 1 + std::max(height_of(b.expr), height_of(b.pred));
    e->primary = std::move(primary);
    return e;
  }

  Out<ExprPtr> additive(std::size_t p) {
    // Several alternatives begin by reading an expression at the same place, for example
    // jsonpath_parse after its predicate reading falls through. Remembering every outcome, misses
    // and failures included, spares the second reading. The copies handed out share one node.
    if (auto hit = additive_memo_.find(p); hit != additive_memo_.end()) return hit->second;
    Out<ExprPtr> r = binary_chain(p, true);
    additive_memo_.emplace(p, r);
    return r;
  }

  // Additive (`top`) or multiplicative chain, left-associative.
  Out<ExprPtr> binary_chain(std::size_t p, bool top) {
    // The additive level takes its operands from the multiplicative level, and that one from
    // unary, so 1+2*3 becomes 1+(2*3). The loop hangs the tree so far on the left: 8-4-2 is
    // (8-4)-2.
    Out<ExprPtr> r = top ? binary_chain(p, false) : unary(p);
    if (!r.ok()) return r;
    while (true) {
      const std::size_t o = skip_ws(r.pos);
      if (o >= t_.size()) break;
      PathBinaryOp op;
      const char c = t_[o];
      if (top && c == '+') op = PathBinaryOp::Add;
      else if (top && c == '-') op = PathBinaryOp::Sub;
      else if (!top && c == '*') op = PathBinaryOp::Mul;
      else if (!top && c == '/') op = PathBinaryOp::Div;
      else if (!top && c == '%') op = PathBinaryOp::Mod;
      else break;
      Out<ExprPtr> rhs = top ? binary_chain(skip_ws(o + 1), false) : unary(skip_ws(o + 1));
      if (rhs.st == St::Fail) return rhs;
      // With no operand after the operator, the chain ends before the operator and the caller
      // meets it as unexpected text. For "$ +" the error thus names the "+".
      if (rhs.st == St::Miss) break;
      auto e = std::make_shared<PathExpr>();
      e->kind = PathExpr::Kind::Binary;
      e->binary_op = op;
      e->height = 1 + std::max(r.v->height, rhs.v->height);
      if (e->height > kMaxPathHeight) return fail<ExprPtr>(o, kTooDeep);
      e->left = std::move(r.v);
      e->right = std::move(rhs.v);
      r = Out<ExprPtr>{St::Ok, std::move(e), rhs.pos, {}};
    }
    return r;
  }

  Out<ExprPtr> unary(std::size_t p) {
    Guard g(depth_);
    if (too_deep()) return fail<ExprPtr>(p, kTooDeep);
    // A sign is looked for only after postfix misses, and it then covers the whole postfix path:
    // -$.a.b puts the minus node above all of $.a.b.
    Out<ExprPtr> r = postfix(p);
    if (r.st != St::Miss) return r;
    if (!at(p, "+") && !at(p, "-")) return miss<ExprPtr>(p);
    const bool minus = t_[p] == '-';
    Out<ExprPtr> operand = unary(skip_ws(p + 1));
    if (!operand.ok()) return operand;
    const PathExpr& o = *operand.v;
    // A plus on a number literal is dropped, so +1 gives the node of 1. On anything else the plus
    // stays, and so does a minus on a literal.
    if (!minus && o.kind == PathExpr::Kind::Primary && o.primary.kind == PathPrimary::Kind::Scalar &&
        o.primary.scalar.kind == PathScalar::Kind::Number) {
      return operand;
    }
    auto e = std::make_shared<PathExpr>();
    e->kind = PathExpr::Kind::Unary;
    e->unary_op = minus ? PathUnaryOp::Minus : PathUnaryOp::Plus;
    e->height = o.height + 1;
    e->left = std::move(operand.v);
    return Out<ExprPtr>{St::Ok, std::move(e), operand.pos, {}};
  }

  Out<ExprPtr> postfix(std::size_t p) {
    Out<ExprPtr> r = primary(p);
    if (!r.ok()) return r;
    ExprPtr e = std::move(r.v);
    // Parentheses around a lone primary are dropped, so ($).a gives the tree of $.a, whereas (1+2)
    // keeps its node because a binary expression is no primary. Nested pairs fall away one at a
    // time, the inner ones in their own postfix call.
    if (e->kind == PathExpr::Kind::Primary && e->primary.kind == PathPrimary::Kind::Parenthesized &&
        !e->primary.body.is_predicate() && e->primary.body.expr->kind == PathExpr::Kind::Primary) {
      e = e->primary.body.expr;
    }
    std::size_t pos = r.pos;
    while (true) {
      const std::size_t s = skip_ws(pos);
      Out<PathAccessor> step = accessor(s);
      if (step.st == St::Fail) return pass<ExprPtr>(step);
      if (step.st == St::Miss) break;
      e = make_accessor(std::move(e), std::move(step.v));
      if (e->height > kMaxPathHeight) return fail<ExprPtr>(s, kTooDeep);
      pos = step.pos;
    }
    return Out<ExprPtr>{St::Ok, std::move(e), pos, {}};
  }

  Out<ExprPtr> primary(std::size_t p) {
    auto scalar = [&](PathScalar s, std::size_t end) {
      // Literals get their JSON value once, at parse time. A variable gets none, since its value
      // comes only with the variables given to the evaluation.
      switch (s.kind) {
        case PathScalar::Kind::Null: s.literal = std::make_shared<const JsonValue>(); break;
        case PathScalar::Kind::Bool: s.literal = std::make_shared<const JsonValue>(JsonValue::boolean(s.boolean)); break;
        case PathScalar::Kind::Number: s.literal = std::make_shared<const JsonValue>(JsonValue::number(s.text)); break;
        case PathScalar::Kind::String: s.literal = std::make_shared<const JsonValue>(JsonValue::string(s.text)); break;
        case PathScalar::Kind::Variable: break;
      }
      PathPrimary prim;
      prim.kind = PathPrimary::Kind::Scalar;
      prim.scalar = std::move(s);
      return Out<ExprPtr>{St::Ok, make_primary(std::move(prim)), end, {}};
    };
    auto simple = [&](PathPrimary::Kind kind, std::size_t end) {
      PathPrimary prim;
      prim.kind = kind;
      return Out<ExprPtr>{St::Ok, make_primary(std::move(prim)), end, {}};
    };
    if (at(p, "null")) return scalar(PathScalar{PathScalar::Kind::Null, false, {}, nullptr}, p + 4);
    if (at(p, "true")) return scalar(PathScalar{PathScalar::Kind::Bool, true, {}, nullptr}, p + 4);
    if (at(p, "false")) return scalar(PathScalar{PathScalar::Kind::Bool, false, {}, nullptr}, p + 5);
    if (Out<std::string> n = numeric_literal(p); n.ok()) {
      return scalar(PathScalar{PathScalar::Kind::Number, false, std::move(n.v), nullptr}, n.pos);
    }
    if (Out<std::string> s = string_literal(p); s.st != St::Miss) {
      if (s.st == St::Fail) return pass<ExprPtr>(s);
      return scalar(PathScalar{PathScalar::Kind::String, false, std::move(s.v), nullptr}, s.pos);
    }
    if (at(p, "$")) {
      // A name right behind the dollar makes a variable, so "$a" is one, while "$.a" starts at the
      // root.
      if (Out<std::string> n = name(p + 1); n.ok()) {
        return scalar(PathScalar{PathScalar::Kind::Variable, false, std::move(n.v), nullptr}, n.pos);
      }
      return simple(PathPrimary::Kind::Root, p + 1);
    }
    if (at(p, "@")) return simple(PathPrimary::Kind::Current, p + 1);
    // Accepted anywhere at this stage; ContextCheck refuses it outside a subscript, as it also
    // refuses a misplaced "@".
    if (const std::size_t e = keyword(p, "last"); e != std::string_view::npos) return simple(PathPrimary::Kind::Last, e);
    if (!at(p, "(")) return miss<ExprPtr>(p);
    Guard g(depth_);
    if (too_deep()) return fail<ExprPtr>(p, kTooDeep);
    const std::size_t inner = skip_ws(p + 1);
    JsonPathBody body;
    std::size_t end = 0;
    // The predicate comes first because the expression reader would take just the 1 of (1 == 2)
    // and then not find the closing parenthesis.
    Out<PredPtr> pred = or_predicate(inner);
    if (pred.st == St::Fail) return pass<ExprPtr>(pred);
    if (pred.ok()) {
      const std::size_t close = skip_ws(pred.pos);
      if (!at(close, ")")) return miss<ExprPtr>(p);
      body.pred = std::move(pred.v);
      end = close + 1;
    } else {
      Out<ExprPtr> expr = additive(inner);
      if (expr.st == St::Fail) return expr;
      if (expr.st == St::Miss) return miss<ExprPtr>(p);
      const std::size_t close = skip_ws(expr.pos);
      if (!at(close, ")")) return miss<ExprPtr>(p);
      body.expr = std::move(expr.v);
      end = close + 1;
    }
    PathPrimary prim;
    prim.kind = PathPrimary::Kind::Parenthesized;
    prim.body = std::move(body);
    return Out<ExprPtr>{St::Ok, make_primary(std::move(prim)), end, {}};
  }

  // ---- accessor steps ----

  Out<PathAccessor> accessor(std::size_t p) {
    PathAccessor a;
    // The longer spelling is tried first, since ".**" would otherwise match as ".*" and leave a
    // stray "*".
    if (at(p, ".**")) {
      a.kind = PathAccessor::Kind::Recursive;
      std::size_t end = p + 3;
      if (at(end, "{")) {
        // Braces that do not read as levels are left in place, so the step counts as a plain ".**"
        // and the "{" becomes the error.
        if (auto levels = recursive_levels(end); levels.ok()) {
          a.levels = levels.v;
          end = levels.pos;
        }
      }
      return Out<PathAccessor>{St::Ok, std::move(a), end, {}};
    }
    if (at(p, ".*")) {
      a.kind = PathAccessor::Kind::WildcardMember;
      return Out<PathAccessor>{St::Ok, std::move(a), p + 2, {}};
    }
    if (at(p, "[")) {
      const std::size_t star = skip_ws(p + 1);
      if (at(star, "*")) {
        const std::size_t close = skip_ws(star + 1);
        if (at(close, "]")) {
          a.kind = PathAccessor::Kind::WildcardElement;
          return Out<PathAccessor>{St::Ok, std::move(a), close + 1, {}};
        }
      }
    }
    if (at(p, ".")) {
      // Methods go first, but a method name without "(" is a miss, so $.size reads a member called
      // "size" and $.size() calls the method. Quoted, as in $."size", the word can only be a key.
      Out<PathAccessor> m = method(p);
      if (m.st != St::Miss) return m;
      const std::size_t k = skip_ws(p + 1);
      Out<std::string> key = string_literal(k);
      if (key.st == St::Fail) return pass<PathAccessor>(key);
      if (key.st == St::Miss) key = name(k);
      if (!key.ok()) return miss<PathAccessor>(p);
      a.kind = PathAccessor::Kind::Member;
      a.key = std::move(key.v);
      return Out<PathAccessor>{St::Ok, std::move(a), key.pos, {}};
    }
    if (at(p, "[")) return subscripts(p);
    if (at(p, "?")) {
      const std::size_t open = skip_ws(p + 1);
      if (!at(open, "(")) return miss<PathAccessor>(p);
      Guard g(depth_);
      if (too_deep()) return fail<PathAccessor>(p, kTooDeep);
      Out<PredPtr> pred = or_predicate(skip_ws(open + 1));
      if (pred.st == St::Fail) return pass<PathAccessor>(pred);
      if (pred.st == St::Miss) return miss<PathAccessor>(p);
      const std::size_t close = skip_ws(pred.pos);
      if (!at(close, ")")) return miss<PathAccessor>(p);
      a.kind = PathAccessor::Kind::Filter;
      a.filter = std::move(pred.v);
      return Out<PathAccessor>{St::Ok, std::move(a), close + 1, {}};
    }
    return miss<PathAccessor>(p);
  }

  Out<RecursiveLevel> recursive_level(std::size_t p) const {
    if (const std::size_t e = keyword(p, "last"); e != std::string_view::npos) {
      return Out<RecursiveLevel>{St::Ok, RecursiveLevel{true, 0}, e, {}};
    }
    std::size_t e = p;
    std::uint64_t v = 0;
    while (e < t_.size() && is_digit(t_[e])) {
      v = v * 10 + static_cast<std::uint64_t>(t_[e] - '0');
      // Tested after each digit, so v stays small enough for the next multiplication: 4294967295
      // is accepted and 4294967296 is a miss.
      if (v > 0xFFFFFFFFULL) return miss<RecursiveLevel>(p);
      ++e;
    }
    if (e == p) return miss<RecursiveLevel>(p);
    return Out<RecursiveLevel>{St::Ok, RecursiveLevel{false, static_cast<std::uint32_t>(v)}, e, {}};
  }

  // "{" ws level [to level] ws "}" at p.
  Out<RecursiveLevels> recursive_levels(std::size_t p) const {
    Out<RecursiveLevel> from = recursive_level(skip_ws(p + 1));
    if (!from.ok()) return miss<RecursiveLevels>(p);
    RecursiveLevels levels;
    levels.kind = RecursiveLevels::Kind::Exact;
    levels.from = from.v;
    std::size_t e = from.pos;
    if (const std::size_t to = keyword(skip_ws(e), "to"); to != std::string_view::npos) {
      Out<RecursiveLevel> upper = recursive_level(skip_ws(to));
      if (upper.ok()) {
        // Equal ends collapse, so {2 to 2} gives the same levels as {2}, while {2 to 4} is a
        // range.
        if (!(upper.v == from.v)) {
          levels.kind = RecursiveLevels::Kind::Range;
          levels.to = upper.v;
        }
        e = upper.pos;
      } else {
        return miss<RecursiveLevels>(p);
      }
    }
    e = skip_ws(e);
    if (!at(e, "}")) return miss<RecursiveLevels>(p);
    return Out<RecursiveLevels>{St::Ok, levels, e + 1, {}};
  }

  Out<PathAccessor> method(std::size_t p) {
    // Searched from the top and settled by the first word that matches, without a word boundary,
    // so a longer name must stand before its own beginning: "datetime" before "date",
    // "timestamp_tz" before "timestamp", and both before "time". Were "time" first, .timestamp()
    // would match it, find "s" instead of "(" and never reach its own entry.
    static constexpr std::pair<std::string_view, ItemMethod::Kind> kNames[] = {
        {"type", ItemMethod::Kind::Type},         {"size", ItemMethod::Kind::Size},
        {"double", ItemMethod::Kind::Double},     {"ceiling", ItemMethod::Kind::Ceiling},
        {"floor", ItemMethod::Kind::Floor},       {"abs", ItemMethod::Kind::Abs},
        {"keyvalue", ItemMethod::Kind::KeyValue}, {"datetime", ItemMethod::Kind::Datetime},
        {"timestamp_tz", ItemMethod::Kind::TimestampTz}, {"timestamp", ItemMethod::Kind::Timestamp},
        {"time_tz", ItemMethod::Kind::TimeTz},    {"time", ItemMethod::Kind::Time},
        {"date", ItemMethod::Kind::Date},         {"decimal", ItemMethod::Kind::Decimal},
        {"bigint", ItemMethod::Kind::Bigint},     {"boolean", ItemMethod::Kind::Boolean},
        {"integer", ItemMethod::Kind::Integer},   {"number", ItemMethod::Kind::Number},
        {"string", ItemMethod::Kind::String},
    };
    const std::size_t n = skip_ws(p + 1);
    for (const auto& [word, kind] : kNames) {
      const std::size_t e = keyword(n, word);
      if (e == std::string_view::npos) continue;
      const std::size_t open = skip_ws(e);
      if (!at(open, "(")) return miss<PathAccessor>(p);
      PathAccessor a;
      a.kind = PathAccessor::Kind::Method;
      a.method.kind = kind;
      std::size_t q = open + 1;
      using K = ItemMethod::Kind;
      // Arguments differ by method: datetime takes an optional template, the time and timestamp
      // kinds an optional unsigned precision, and decimal an optional signed precision and scale.
      // The others take none, so .date(5) fails at the 5.
      if (kind == K::Datetime) {
        q = skip_ws(q);
        Out<std::string> tmpl = string_literal(q);
        if (tmpl.st == St::Fail) return pass<PathAccessor>(tmpl);
        if (tmpl.ok()) {
          a.method.datetime_template = std::move(tmpl.v);
          q = tmpl.pos;
        }
      } else if (kind == K::Time || kind == K::TimeTz || kind == K::Timestamp || kind == K::TimestampTz) {
        Out<std::optional<std::int64_t>> prec = integer_opt(q);
        a.method.precision = prec.v;
        q = prec.pos;
      } else if (kind == K::Decimal) {
        q = skip_ws(q);
        if (Out<std::int64_t> prec = signed_integer(q); prec.ok()) {
          a.method.precision = prec.v;
          q = skip_ws(prec.pos);
          if (at(q, ",")) {
            const std::size_t s = skip_ws(q + 1);
            Out<std::int64_t> scale = signed_integer(s);
            // After the comma a scale is required: .decimal(5,) fails instead of falling back to
            // no scale.
            if (!scale.ok()) return fail<PathAccessor>(s);
            a.method.scale = scale.v;
            q = scale.pos;
          }
        }
      }
      const std::size_t close = skip_ws(q);
      // The name and the "(" have settled that this is a method call, so anything but ")" is a
      // Fail and the member reading is not tried.
      if (!at(close, ")")) return fail<PathAccessor>(close);
      return Out<PathAccessor>{St::Ok, std::move(a), close + 1, {}};
    }
    return miss<PathAccessor>(p);
  }

  Out<PathAccessor> subscripts(std::size_t p) {
    Guard g(depth_);
    if (too_deep()) return fail<PathAccessor>(p, kTooDeep);
    PathAccessor a;
    a.kind = PathAccessor::Kind::Subscripts;
    std::size_t q = p + 1;
    while (true) {
      Out<ExprPtr> from = additive(skip_ws(q));
      if (from.st == St::Fail) return pass<PathAccessor>(from);
      if (from.st == St::Miss) return miss<PathAccessor>(p);
      ArraySubscript s{std::move(from.v), nullptr};
      q = from.pos;
      // A "to" with no expression behind it is not consumed; q then still stands before "to",
      // which is neither "," nor "]", and the whole subscript list misses.
      if (const std::size_t to = keyword(skip_ws(q), "to"); to != std::string_view::npos) {
        Out<ExprPtr> upper = additive(skip_ws(to));
        if (upper.st == St::Fail) return pass<PathAccessor>(upper);
        if (upper.ok()) {
          s.to = std::move(upper.v);
          q = upper.pos;
        }
      }
      a.subscripts.push_back(std::move(s));
      q = skip_ws(q);
      if (at(q, ",")) {
        ++q;
        continue;
      }
      if (at(q, "]")) return Out<PathAccessor>{St::Ok, std::move(a), q + 1, {}};
      return miss<PathAccessor>(p);
    }
  }

  // ---- predicates ----

  static PredPtr make_pred(PathPredicate p) {
    p.height = 1 + std::max({height_of(p.left), height_of(p.right), height_of(p.inner_left),
                             height_of(p.inner_right)});
    return std::make_shared<const PathPredicate>(std::move(p));
  }

  Out<PredPtr> or_predicate(std::size_t p) {
    // One pair of parentheses can cause the same start to be asked for three times: by primary(),
    // by the "is unknown" form and by delimited(). Without the memo that would multiply with each
    // level of nesting, so ten levels could cost about 3^10 = 59049 readings of the innermost
    // part.
    if (auto hit = or_memo_.find(p); hit != or_memo_.end()) return hit->second;
    Out<PredPtr> r = chain(p, true);
    or_memo_.emplace(p, r);
    return r;
  }

  // "||" over conjunctions (`disjunction`) or "&&" over predicate primaries.
  Out<PredPtr> chain(std::size_t p, bool disjunction) {
    // Conjunctions are the operands of the "||" level, so a || b && c groups as a || (b && c). As
    // in binary_chain, an operator without a right side is left unread.
    Out<PredPtr> r = disjunction ? chain(p, false) : predicate_primary(p);
    if (!r.ok()) return r;
    const std::string_view op = disjunction ? "||" : "&&";
    while (true) {
      const std::size_t o = skip_ws(r.pos);
      if (!at(o, op)) break;
      Out<PredPtr> rhs = disjunction ? chain(skip_ws(o + 2), false) : predicate_primary(skip_ws(o + 2));
      if (rhs.st == St::Fail) return rhs;
      if (rhs.st == St::Miss) break;
      PathPredicate node;
      node.kind = disjunction ? PathPredicate::Kind::Or : PathPredicate::Kind::And;
      node.inner_left = std::move(r.v);
      node.inner_right = std::move(rhs.v);
      PredPtr made = make_pred(std::move(node));
      if (made->height > kMaxPathHeight) return fail<PredPtr>(o, kTooDeep);
      r = Out<PredPtr>{St::Ok, std::move(made), rhs.pos, {}};
    }
    return r;
  }

  Out<PredPtr> predicate_primary(std::size_t p) {
    Guard g(depth_);
    if (too_deep()) return fail<PredPtr>(p, kTooDeep);
    auto done = [](PathPredicate node, std::size_t end) { return Out<PredPtr>{St::Ok, make_pred(std::move(node)), end, {}}; };
    // 1. comparison; 3. starts with; 4. like_regex: all begin with an expression.
    Out<ExprPtr> subject = additive(p);
    // A miss does not settle the matter, since "!" and exists() begin with no expression. A
    // success is kept in `subject` for the starts with and like_regex forms further down.
    if (subject.st == St::Fail) return pass<PredPtr>(subject);
    if (subject.ok()) {
      const std::size_t o = skip_ws(subject.pos);
      // Two-character operators come before their first character alone. With "<" ahead of "<=", $
      // <= 1 would match "<", find "=" where an operand should be and give up at the break below.
      static constexpr std::pair<std::string_view, PathCompareOp> kOps[] = {
          {"==", PathCompareOp::Eq}, {"!=", PathCompareOp::Ne}, {"<>", PathCompareOp::Ne}, {"<=", PathCompareOp::Le},
          {"<", PathCompareOp::Lt},  {">=", PathCompareOp::Ge}, {">", PathCompareOp::Gt}};
      for (const auto& [text, op] : kOps) {
        if (!at(o, text)) continue;
        Out<ExprPtr> rhs = additive(skip_ws(o + text.size()));
        if (rhs.st == St::Fail) return pass<PredPtr>(rhs);
        if (rhs.ok()) {
          PathPredicate node;
          node.kind = PathPredicate::Kind::Comparison;
          node.op = op;
          node.left = subject.v;
          node.right = std::move(rhs.v);
          return done(std::move(node), rhs.pos);
        }
        break;
      }
    }
    // 2. "(" predicate ")" is unknown
    if (at(p, "(")) {
      // This form has to come before delimited(), which would take the parenthesized predicate on
      // its own and leave "is unknown" behind as stray text.
      Out<PredPtr> inner = or_predicate(skip_ws(p + 1));
      if (inner.st == St::Fail) return inner;
      if (inner.ok()) {
        const std::size_t close = skip_ws(inner.pos);
        if (at(close, ")")) {
          const std::size_t is = keyword(skip_ws(close + 1), "is");
          const std::size_t unknown = is == std::string_view::npos ? is : keyword(skip_ws(is), "unknown");
          if (unknown != std::string_view::npos) {
            PathPredicate node;
            node.kind = PathPredicate::Kind::IsUnknown;
            node.inner_left = std::move(inner.v);
            return done(std::move(node), unknown);
          }
        }
      }
    }
    if (subject.ok()) {
      const std::size_t o = skip_ws(subject.pos);
      // 3. starts with
      if (const std::size_t s = keyword(o, "starts"); s != std::string_view::npos) {
        if (const std::size_t w = keyword(skip_ws(s), "with"); w != std::string_view::npos) {
          const std::size_t q = skip_ws(w);
          // The prefix may be a string literal or a named variable, not a general expression. One
          // that was read ends beyond position 0, so an `end` of 0 can stand for "none found".
          PathScalar prefix;
          std::size_t end = 0;
          Out<std::string> lit = string_literal(q);
          if (lit.st == St::Fail) return pass<PredPtr>(lit);
          if (lit.ok()) {
            auto literal = std::make_shared<const JsonValue>(JsonValue::string(lit.v));
            prefix = PathScalar{PathScalar::Kind::String, false, std::move(lit.v), std::move(literal)};
            end = lit.pos;
          } else if (at(q, "$")) {
            if (Out<std::string> var = name(q + 1); var.ok()) {
              prefix = PathScalar{PathScalar::Kind::Variable, false, std::move(var.v), nullptr};
              end = var.pos;
            }
          }
          if (end != 0) {
            PathPredicate node;
            node.kind = PathPredicate::Kind::StartsWith;
            node.left = subject.v;
            node.prefix = std::move(prefix);
            return done(std::move(node), end);
          }
        }
      }
      // 4. like_regex
      if (const std::size_t l = keyword(o, "like_regex"); l != std::string_view::npos) {
        Out<std::string> pattern = string_literal(skip_ws(l));
        if (pattern.st == St::Fail) return pass<PredPtr>(pattern);
        if (pattern.ok()) {
          std::size_t end = pattern.pos;
          std::string flags;
          if (const std::size_t f = keyword(skip_ws(end), "flag"); f != std::string_view::npos) {
            Out<std::string> flag_text = string_literal(skip_ws(f));
            if (flag_text.st == St::Fail) return pass<PredPtr>(flag_text);
            if (flag_text.ok()) {
              flags = std::move(flag_text.v);
              end = flag_text.pos;
            }
          }
          PathPredicate node;
          node.kind = PathPredicate::Kind::LikeRegex;
          node.left = subject.v;
          std::string error;
          // The pattern is compiled while parsing, so a bad one is a syntax error with its own
          // message, placed at the start of the predicate.
          if (!compile_like_regex(pattern.v, flags, node.pattern, error)) return fail<PredPtr>(p, std::move(error));
          return done(std::move(node), end);
        }
      }
    }
    // 5. "!" delimited
    if (at(p, "!")) {
      // Negation takes only a delimited predicate, so !($.a == 1) and !exists($.a) read, but !$.a
      // == 1 does not.
      Out<PredPtr> inner = delimited(skip_ws(p + 1));
      if (inner.st == St::Fail) return inner;
      if (inner.ok()) {
        PathPredicate node;
        node.kind = PathPredicate::Kind::Not;
        node.inner_left = std::move(inner.v);
        return done(std::move(node), inner.pos);
      }
      return miss<PredPtr>(p);
    }
    return delimited(p);
  }

  Out<PredPtr> delimited(std::size_t p) {
    if (at(p, "(")) {
      Out<PredPtr> inner = or_predicate(skip_ws(p + 1));
      if (inner.st == St::Fail) return inner;
      if (inner.ok()) {
        const std::size_t close = skip_ws(inner.pos);
        // Parentheses leave no node behind: the inner predicate itself is returned, with just the
        // end position moved past the ")".
        if (at(close, ")")) return Out<PredPtr>{St::Ok, std::move(inner.v), close + 1, {}};
      }
      return miss<PredPtr>(p);
    }
    const std::size_t e = keyword(p, "exists");
    if (e == std::string_view::npos) return miss<PredPtr>(p);
    const std::size_t open = skip_ws(e);
    if (!at(open, "(")) return miss<PredPtr>(p);
    Out<ExprPtr> operand = additive(skip_ws(open + 1));
    if (operand.st == St::Fail) return pass<PredPtr>(operand);
    if (operand.st == St::Miss) return miss<PredPtr>(p);
    const std::size_t close = skip_ws(operand.pos);
    if (!at(close, ")")) return miss<PredPtr>(p);
    PathPredicate node;
    node.kind = PathPredicate::Kind::Exists;
    node.left = std::move(operand.v);
    return Out<PredPtr>{St::Ok, make_pred(std::move(node)), close + 1, {}};
  }

  static bool compile_like_regex(const std::string& pattern, const std::string& flags, LikeRegexPattern& out,
                                 std::string& error) {
    RE2::Options options;
    // Errors come back through `error`, so RE2 need not log them as well.
    options.set_log_errors(false);
    bool quote = false;
    for (const char c : flags) {
      switch (c) {
        case 'i': options.set_case_sensitive(false); break;
        case 'm':
          // RE2 looks at one_line only under posix syntax, so letting ^ and $ match at line breaks
          // needs both settings.
          options.set_posix_syntax(true);
          options.set_one_line(false);
          break;
        case 's': options.set_dot_nl(true); break;
        case 'q': quote = true; break;
        case 'x': error = "XQuery \"x\" flag (expanded regular expressions) is not implemented"; return false;
        default:
          error = std::string("Unrecognized flag character \"") + c + "\" in LIKE_REGEX predicate.";
          return false;
      }
      if (out.flags.find(c) == std::string::npos) out.flags += c;
    }
    if (options.posix_syntax()) {
      // Posix syntax turns these off by default; keep the engine's usual syntax.
      options.set_perl_classes(true);
      options.set_word_boundary(true);
    }
    std::string translated;
    if (quote) {
      // With "q" the pattern is literal text, so the dot in "a.b" matches only a dot; "i" still
      // applies through the options.
      translated = RE2::QuoteMeta(pattern);
    } else {
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A backslash and the character after it are handled as a pair. \b becomes a backspace,
        // where RE2 would see a word boundary, and in \\b the pair is the two backslashes, so the
        // b stays a letter. A lone backslash at the end is copied and left for RE2 to refuse.
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
          if (pattern[i + 1] == 'b') translated += "\\x08";
          else translated += pattern.substr(i, 2);
          ++i;
        } else {
          translated += pattern[i];
        }
      }
    }
    auto regex = std::make_shared<const RE2>(translated, options);
    if (!regex->ok()) {
      error = regex->error();
      return false;
    }
    out.regex = std::move(regex);
    return true;
  }

  // ---- errors ----

  std::string near_token(std::size_t p) const {
    while (p > 0 && (static_cast<unsigned char>(t_[p]) & 0xC0) == 0x80) --p;
    // Reads on as long as the text could belong to a number or word; a sign counts only right
    // after e or E. From the start of "1e+5x" that takes all five characters.
    auto extend = [&](std::size_t start, std::size_t from) {
      std::size_t e = from;
      while (e < t_.size()) {
        const char c = t_[e];
        if (is_digit(c) || is_alpha(c) || c == '.' || c == '_') {
          ++e;
        } else if ((c == '+' || c == '-') && e > start && (t_[e - 1] == 'e' || t_[e - 1] == 'E')) {
          ++e;
        } else {
          break;
        }
      }
      return std::string(t_.substr(start, e - start));
    };
    const char c = t_[p];
    // An error at the dot of a number shows the whole number: for "12.5a" with p at the dot, s
    // moves back to 0 and the token is "12.5a".
    if (c == '.' && p > 0 && is_digit(t_[p - 1])) {
      std::size_t s = p;
      while (s > 0 && (is_digit(t_[s - 1]) || t_[s - 1] == '_')) --s;
      return extend(s, p);
    }
    if (is_digit(c)) return extend(p, p);
    if (static_cast<unsigned char>(c) < 0x80 && !is_alpha(c) && c != '_') return std::string(1, c);
    std::size_t e = p;
    while (e < t_.size() && is_name_char(t_[e])) ++e;
    return std::string(t_.substr(p, e - p));
  }

  JsonPathSyntaxError error_at(std::size_t p, const std::string& own) const {
    if (!own.empty()) return JsonPathSyntaxError{own, p};
    // near_token reads t_[p] without a bounds test, so the end of the text has to be sorted out
    // first.
    if (p >= t_.size()) return JsonPathSyntaxError{"syntax error at end of jsonpath input", t_.size()};
    return JsonPathSyntaxError{"syntax error at or near \"" + near_token(p) + "\" of jsonpath input", p};
  }

  std::string_view t_;
  int depth_ = 0;
  std::unordered_map<std::size_t, Out<ExprPtr>> additive_memo_;
  std::unordered_map<std::size_t, Out<PredPtr>> or_memo_;
};

// True when the text holds only Unicode white space.
bool blank_text(std::string_view t) {
  // The bytes are compared as UTF-8 without decoding: U+0085 and U+00A0 take two bytes; U+1680,
  // U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 take three. `left` is tested ahead
  // of the byte accesses, so a sequence cut off at the end is not read past. Empty text counts as
  // blank.
  std::size_t i = 0;
  while (i < t.size()) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[i + k]); };
    const std::size_t left = t.size() - i;
    if (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r')) {
      ++i;
    } else if (left >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) {
      i += 2;
    } else if (left >= 3 && ((b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) ||
                             (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80) ||
                             (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) ||
                             (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80))) {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// Where "@" and "last" may stand: the first misplaced node's message.
struct ContextCheck {
  // `current` and `last` say whether "@" and "last" are allowed at this node; both are handed down
  // unchanged except where a filter or subscript widens them. nullopt means nothing is misplaced.
  // Children are visited from left to right and the first message found is returned.
  std::optional<std::string> expr(const PathExpr& e, bool current, bool last) const {
    switch (e.kind) {
      case PathExpr::Kind::Primary: {
        const PathPrimary& p = e.primary;
        if (p.kind == PathPrimary::Kind::Current && !current) return "@ is not allowed in root expressions";
        if (p.kind == PathPrimary::Kind::Last && !last) return "LAST is allowed only in array subscripts";
        if (p.kind == PathPrimary::Kind::Parenthesized) return body(p.body, current, last);
        return std::nullopt;
      }
      case PathExpr::Kind::Accessor: {
        // The base is checked with the outer flags: what a filter permits does not reach the path
        // it filters, so "@ ? (@ > 1)" at the root is refused.
        if (auto m = expr(*e.left, current, last)) return m;
        // Inside the filter "@" becomes legal, but `last` keeps its setting from outside, so $ ?
        // (@ > last) is refused at the root while the same filter within a subscript is allowed.
        if (e.step.kind == PathAccessor::Kind::Filter) return pred(*e.step.filter, true, last);
        for (const ArraySubscript& s : e.step.subscripts) {
          if (auto m = expr(*s.from, true, true)) return m;
          if (s.to) {
            if (auto m = expr(*s.to, true, true)) return m;
          }
        }
        return std::nullopt;
      }
      case PathExpr::Kind::Unary: return expr(*e.left, current, last);
      case PathExpr::Kind::Binary: {
        if (auto m = expr(*e.left, current, last)) return m;
        return expr(*e.right, current, last);
      }
    }
    return std::nullopt;
  }
  std::optional<std::string> pred(const PathPredicate& p, bool current, bool last) const {
    if (p.left) {
      if (auto m = expr(*p.left, current, last)) return m;
    }
    if (p.right) {
      if (auto m = expr(*p.right, current, last)) return m;
    }
    if (p.inner_left) {
      if (auto m = pred(*p.inner_left, current, last)) return m;
    }
    if (p.inner_right) return pred(*p.inner_right, current, last);
    return std::nullopt;
  }
  std::optional<std::string> body(const JsonPathBody& b, bool current, bool last) const {
    return b.is_predicate() ? pred(*b.pred, current, last) : expr(*b.expr, current, last);
  }
};

bool expr_uses_time_tz(const PathExpr& e);
bool pred_uses_time_tz(const PathPredicate& p) {
  return (p.left && expr_uses_time_tz(*p.left)) || (p.right && expr_uses_time_tz(*p.right)) ||
         (p.inner_left && pred_uses_time_tz(*p.inner_left)) || (p.inner_right && pred_uses_time_tz(*p.inner_right));
}
bool expr_uses_time_tz(const PathExpr& e) {
  switch (e.kind) {
    case PathExpr::Kind::Primary: return e.primary.kind == PathPrimary::Kind::Parenthesized && uses_time_tz(e.primary.body);
    case PathExpr::Kind::Accessor: {
      if (expr_uses_time_tz(*e.left)) return true;
      const PathAccessor& s = e.step;
      // A method step carries neither filter nor subscripts, so the answer is final here. Only
      // time_tz counts; timestamp_tz does not.
      if (s.kind == PathAccessor::Kind::Method) return s.method.kind == ItemMethod::Kind::TimeTz;
      if (s.filter && pred_uses_time_tz(*s.filter)) return true;
      for (const ArraySubscript& sub : s.subscripts) {
        if (expr_uses_time_tz(*sub.from) || (sub.to && expr_uses_time_tz(*sub.to))) return true;
      }
      return false;
    }
    case PathExpr::Kind::Unary: return expr_uses_time_tz(*e.left);
    case PathExpr::Kind::Binary: return expr_uses_time_tz(*e.left) || expr_uses_time_tz(*e.right);
  }
  return false;
}

}  // namespace

bool uses_time_tz(const JsonPathBody& body) {
  // A parsed body has exactly one of pred and expr set, so is_predicate() must be asked before
  // either is dereferenced.
  return body.is_predicate() ? pred_uses_time_tz(*body.pred) : expr_uses_time_tz(*body.expr);
}

const char* op_text(PathUnaryOp op) { return op == PathUnaryOp::Plus ? "+" : "-"; }
const char* op_text(PathBinaryOp op) {
  // Indexed by the enum's value, so the texts and the enum's order must be changed together; the
  // same goes for the names in method_name.
  static constexpr const char* kText[] = {"+", "-", "*", "/", "%"};
  return kText[static_cast<int>(op)];
}
const char* method_name(ItemMethod::Kind kind) {
  static constexpr const char* kNames[] = {"type",   "size",   "double",  "ceiling", "floor",   "abs",  "keyvalue",
                                           "datetime", "bigint", "integer", "number", "decimal", "string", "boolean",
                                           "date",   "time",   "time_tz", "timestamp", "timestamp_tz"};
  return kNames[static_cast<int>(kind)];
}

std::expected<JsonPath, JsonPathSyntaxError> jsonpath_parse(std::string_view text) {
  if (blank_text(text)) return std::unexpected(JsonPathSyntaxError{"empty jsonpath", 0});
  Parser parser(text);
  JsonPath path;
  std::size_t p = parser.skip_ws(0);
  if (const std::size_t e = parser.keyword(p, "strict"); e != std::string_view::npos) {
    path.strict = true;
    p = e;
  } else if (const std::size_t l = parser.keyword(p, "lax"); l != std::string_view::npos) {
    p = l;
  }
  const std::size_t body_start = parser.skip_ws(p);
  auto pred = parser.or_predicate(body_start);
  if (pred.st == St::Fail) return std::unexpected(parser.error_at(pred.pos, pred.msg));
  // A predicate counts only if it reaches the end of the text. For (1 == 1).type() the predicate
  // reader stops after the ")", so the text is read again as an expression, this time whole.
  if (pred.ok() && parser.skip_ws(pred.pos) == text.size()) {
    path.body.pred = std::move(pred.v);
  } else {
    auto expr = parser.additive(body_start);
    if (!expr.ok()) return std::unexpected(parser.error_at(expr.pos, expr.msg));
    const std::size_t rest = parser.skip_ws(expr.pos);
    // Text left over is the error. In "$ ==" the comparison misses for want of a right side, the
    // expression stops after "$", and the error is placed at the "==".
    if (rest != text.size()) return std::unexpected(parser.error_at(rest, {}));
    path.body.expr = std::move(expr.v);
  }
  // A root body stands in neither a filter nor a subscript, so both flags start as false. The
  // check returns a message without a place, hence position 0.
  if (auto message = ContextCheck{}.body(path.body, false, false)) {
    return std::unexpected(JsonPathSyntaxError{std::move(*message), 0});
  }
  return path;
}

}  // namespace orvanta::sql::jsonpath
