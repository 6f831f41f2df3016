// lower_expr: one dispatch over the parser's expression forms. 33 forms are
// lowered; every other one is refused as "expression: " + its debug rendering.
#include "sql/frontend/lower_expr.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "sql/frontend/lower_function.h"
#include "sql/frontend/lower_query.h"
#include "sql/frontend/lowering_support.h"
#include "sql/frontend/typed_literals.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::frontend {
namespace {

using parser::LiteralKind;

// Converts parser expressions into the engine's expression tree by recursive descent. lower_expr
// guards the nesting depth and passes the node to lower_node, which picks a branch by the node's
// type; the helpers call lower_expr again for their operands. Syntax with a function equivalent,
// such as EXTRACT or TRIM, becomes an ordinary function call, and date, time, interval and JSON
// literals are parsed at once. Name, operator, type and collation lowering are offered to the
// other clause files too. The one state shared between calls is a thread-local switch for
// qualifier spelling.
SqlError refused_expression(const parser::Expr& e) { return unsupported("expression: " + parser::debug_string(e)); }

// Lowers a child and puts it in a box, the form in which tree nodes hold their operands. An error
// passes through before anything is boxed.
Result<Boxed<Expr>, SqlError> lower_boxed(const parser::Expr& e) {
  Expr lowered = ORV_TRY(lower_expr(e));
  return boxed(std::move(lowered));
}

// The whole text as a u64 of decimal digits, with an optional leading "+".
std::optional<std::uint64_t> read_u64(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  // At most one "+" has been removed, so "++5" stops here, as do an empty text and a lone sign.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow is reported through ec, and a rest that was not consumed shows in end: "12a" stops
  // after two characters and yields no number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads the sign separately and the digits as unsigned, because the magnitude of the smallest
// value, 9223372036854775808, does not fit in a signed 64-bit integer.
std::optional<std::int64_t> read_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = read_u64(text, false);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 9223372036854775808
    // passes here but fails the test for positive numbers.
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    // The subtraction wraps in unsigned arithmetic, where overflow is defined. For 5 it gives 2^64
    // - 5, which converts to -5; for 2^63 it gives 2^63 again, which converts to the minimum.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// A decimal floating-point text, rounded to the nearest double; a magnitude
// beyond the double range is infinity, one below it zero.
std::optional<double> read_double(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // A text with a remainder, such as 1.5x, is refused before ec is looked at, because from_chars
  // moves end past the number even when its value is out of range.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc()) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') return 0.0;
  const std::string_view mantissa_int = text.substr(0, std::min(e, text.find('.')));
  const bool big = mantissa_int.find_first_not_of('0') != std::string_view::npos;
  return big ? std::numeric_limits<double>::infinity() : 0.0;
}

// Integers are tried first, so 42 is INTEGER and 4.0 is REAL. An integer too large for 64 bits
// fails the first reading and becomes a REAL: 9223372036854775808 turns into a double.
Result<Expr, SqlError> lower_number(const std::string& text) {
  if (auto i = read_i64(text)) return make_literal(Value::integer(*i));
  if (auto d = read_double(text)) return make_literal(Value::real(*d));
  return std::unexpected(invalid_value("cannot parse number: " + text));
}

// X'...': two hexadecimal digits, either case, per byte, the form in which
// BLOB values are written as SQL text.
Result<Expr, SqlError> lower_hex_blob(const std::string& digits) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const auto refused = [&] {
    return std::unexpected(invalid_value("not a hexadecimal BLOB literal: X'" + digits + "'"));
  };
  // An even length is needed for the digits[i + 1] read in the loop. An empty text passes and
  // gives an empty BLOB.
  if (digits.size() % 2 != 0) return refused();
  Bytes bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = nibble(digits[i]);
    const int low = nibble(digits[i + 1]);
    if (high < 0 || low < 0) return refused();
    // The first digit is the high half: 4F gives 4 * 16 + 15 = 79.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return make_literal(Value::blob(std::move(bytes)));
}

// Accepts the numbered form alone: $3 becomes parameter 3, counted from 1 and stored without
// shifting. A "+" after the dollar sign is allowed, so $+3 is the same parameter.
Result<Expr, SqlError> lower_placeholder(const std::string& text) {
  if (text.empty() || text.front() != '$') return std::unexpected(parse_error("invalid placeholder: " + text));
  auto index = read_u64(std::string_view(text).substr(1), true);
  if (!index) return std::unexpected(parse_error("invalid placeholder index: " + text));
  // Zero reads as a valid number, so it needs its own test to keep the numbering starting at 1.
  if (*index == 0) return std::unexpected(parse_error("placeholder index must be >= 1"));
  return Expr::Parameter{static_cast<std::size_t>(*index)};
}

Result<Expr, SqlError> lower_literal(const parser::Literal& lit) {
  switch (lit.kind) {
    case LiteralKind::Number: return lower_number(lit.text);
    case LiteralKind::SingleQuoted: return make_literal(Value::text(lit.text));
    case LiteralKind::Boolean: return make_literal(Value::boolean(lit.boolean));
    // A default-constructed Value stands for NULL.
    case LiteralKind::Null: return make_literal(Value());
    case LiteralKind::Placeholder: return lower_placeholder(lit.text);
    case LiteralKind::Hex: return lower_hex_blob(lit.text);
    default: return std::unexpected(unsupported("value type: " + parser::debug_string(lit)));
  }
}

// -x: the one folding is -9223372036854775808, whose magnitude has no INTEGER.
Result<Expr, SqlError> lower_negation(const parser::Expr& operand) {
  if (const auto* lit = operand.as<parser::LiteralExpr>(); lit && lit->value.kind == LiteralKind::Number) {
    constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
    // The literal is examined before lowering, because lower_number would already have made it a
    // REAL and the exact minimum would be lost. Text that is no plain integer, such as 1.5,
    // compares unequal and goes on below.
    if (read_u64(lit->value.text, false) == kTwoTo63)
      return make_literal(Value::integer(std::numeric_limits<std::int64_t>::min()));
  }
  Expr inner = ORV_TRY(lower_expr(operand));
  // Other negative numbers stay an operation: -5 becomes Neg applied to the literal 5.
  return make_unary(UnaryOperator::Neg, std::move(inner));
}

// The enclosing expression is passed along just for the refusal message, which renders the
// complete form and not the operand alone.
Result<Expr, SqlError> lower_unary(const parser::Expr& whole, const parser::UnaryExpr& u) {
  switch (u.op) {
    case parser::UnaryOp::Not: {
      Expr inner = ORV_TRY(lower_expr(*u.operand));
      return make_unary(UnaryOperator::Not, std::move(inner));
    }
    case parser::UnaryOp::Minus: return lower_negation(*u.operand);
    case parser::UnaryOp::Prior: return std::unexpected(refused_expression(whole));
    default: return std::unexpected(unsupported("unary op: " + parser::unary_operator_sql(u.op)));
  }
}

Result<Expr, SqlError> lower_binary(const parser::BinaryExpr& b) {
  // The order left, operator, right decides which error is reported when more than one part is
  // unsupported.
  Boxed<Expr> left = ORV_TRY(lower_boxed(*b.left));
  const BinaryOperator op = ORV_TRY(lower_binary_operator(b.op));
  Boxed<Expr> right = ORV_TRY(lower_boxed(*b.right));
  return Expr::BinaryOp{std::move(left), op, std::move(right)};
}

// The text of a typed string: string content as is, other literals rendered,
// then every leading and trailing single quote stripped.
std::string typed_string_text(const parser::Literal& lit) {
  std::string text = lit.kind == LiteralKind::SingleQuoted ? lit.text : parser::to_sql(lit);
  const std::size_t first = text.find_first_not_of('\'');
  // Empty text, or text made of quotes alone, has no first character to keep. Returning here
  // avoids a substr call that starts at npos.
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of('\'');
  // For the seven characters '12:30' with quotes, first is 1 and last is 5, so five characters are
  // kept: 12:30.
  return text.substr(first, last - first + 1);
}

// DATE, TIME, TIMESTAMP and INTERVAL strings are parsed now, so a malformed one is refused during
// lowering. Other types become a cast of a text literal and leave the conversion to the cast.
Result<Expr, SqlError> lower_typed_string(const parser::TypedString& t) {
  const std::string text = typed_string_text(t.value);
  switch (t.type.name) {
    case parser::TypeName::Date: return make_literal(ORV_TRY(date_literal(text)));
    case parser::TypeName::Time: return make_literal(ORV_TRY(time_literal(text)));
    case parser::TypeName::Timestamp: return make_literal(ORV_TRY(timestamp_literal(text)));
    case parser::TypeName::Interval: return make_literal(ORV_TRY(interval_literal(text)));
    default: {
      const DataType type = ORV_TRY(lower_data_type(t.type));
      return Expr::Cast{boxed(make_literal(Value::text(text))), type};
    }
  }
}

bool is_builtin_type_keyword(const parser::DataType& t) { return t.name != parser::TypeName::Custom; }

Result<Expr, SqlError> lower_cast(const parser::Cast& c) {
  const auto* lit = c.operand->as<parser::LiteralExpr>();
  // A NULL cast to a one-part user type name is kept as a typed null record with the name as
  // written. The test has to precede lower_data_type, which would refuse such a name as an unknown
  // type.
  if (!is_builtin_type_keyword(c.type) && c.type.custom.parts.size() == 1 && c.type.modifiers.empty() && lit &&
      lit->value.kind == LiteralKind::Null) {
    return Expr::TypedNullRecord{c.type.custom.parts[0].value};
  }
  // The type goes first, so an unsupported type is reported ahead of an error in the operand.
  const DataType type = ORV_TRY(lower_data_type(c.type));
  Expr operand = ORV_TRY(lower_expr(*c.operand));
  if (type.tag() == TypeTag::Json || type.tag() == TypeTag::Jsonb) {
    // The lowered operand is inspected, where parentheses are already gone, so ('[1]')::jsonb is
    // folded just like '[1]'::jsonb. Operands that are no text literal keep a cast node.
    if (const auto* l = operand.as<Expr::Literal>(); l && l->value.is(TypeTag::Text)) {
      return make_literal(ORV_TRY(type.tag() == TypeTag::Json ? json_literal(l->value.as_text())
                                                                : jsonb_literal(l->value.as_text())));
    }
  }
  return Expr::Cast{boxed(std::move(operand)), type};
}

// Maps the parser's field kinds to one spelling for each field, so that DATE and DAY both give
// "day" and MICROSECOND gives "microseconds". Field kinds without an entry are an
// InvalidExtractField error and not an Unsupported one.
Result<std::string, SqlError> extract_field_name(const parser::DateTimeField& f) {
  using K = parser::DateTimeFieldKind;
  switch (f.kind) {
    case K::Year: return "year";
    case K::Month: return "month";
    case K::Week: return "week";
    case K::Day:
    case K::Date: return "day";
    case K::Hour: return "hour";
    case K::Minute: return "minute";
    case K::Second: return "second";
    case K::Century: return "century";
    case K::Decade: return "decade";
    case K::Dow: return "dow";
    case K::Doy: return "doy";
    case K::Epoch: return "epoch";
    case K::Isodow: return "isodow";
    case K::Isoyear: return "isoyear";
    case K::Julian: return "julian";
    case K::Microsecond:
    case K::Microseconds: return "microseconds";
    case K::Millennium: return "millennium";
    case K::Millisecond:
    case K::Milliseconds: return "milliseconds";
    case K::Quarter: return "quarter";
    default: return std::unexpected(SqlError(SqlError::InvalidExtractField{parser::debug_string(f)}));
  }
}

// Builds the function node for SQL forms with keyword syntax, leaving its last two members at
// false and empty. The name is taken as given, without going through lower_function_call.
Expr call(std::string name, std::vector<Expr> args) {
  return Expr::Function{std::move(name), std::move(args), false, {}};
}

Result<Expr, SqlError> lower_extract(const parser::Extract& e) {
  std::string field = ORV_TRY(extract_field_name(e.field));
  Expr operand = ORV_TRY(lower_expr(*e.operand));
  std::vector<Expr> args;
  // The field becomes the first argument as a text literal: EXTRACT(DATE FROM d) turns into
  // EXTRACT('day', d).
  args.push_back(make_literal(Value::text(field)));
  args.push_back(std::move(operand));
  return call("EXTRACT", std::move(args));
}

Result<Expr, SqlError> lower_substring(const parser::Substring& s) {
  std::vector<Expr> args;
  args.push_back(ORV_TRY(lower_expr(*s.operand)));
  if (s.from) args.push_back(ORV_TRY(lower_expr(*s.from)));
  if (s.for_count) {
    // SUBSTR takes its arguments by position, so a length without a start needs the start filled
    // in: SUBSTRING(s FOR 3) becomes SUBSTR(s, 1, 3).
    if (!s.from) args.push_back(make_literal(Value::integer(1)));
    args.push_back(ORV_TRY(lower_expr(*s.for_count)));
  }
  return call("SUBSTR", std::move(args));
}

// The side picks the function name, with TRIM for both ends. The trimmed string goes first and the
// characters second, the reverse of the SQL order: TRIM(LEADING 'x' FROM s) becomes LTRIM(s, 'x').
Result<Expr, SqlError> lower_trim(const parser::Trim& t) {
  const char* name = "TRIM";
  if (t.where == parser::TrimWhere::Leading) name = "LTRIM";
  if (t.where == parser::TrimWhere::Trailing) name = "RTRIM";
  std::vector<Expr> args;
  args.push_back(ORV_TRY(lower_expr(*t.operand)));
  if (t.what) {
    args.push_back(ORV_TRY(lower_expr(*t.what)));
  } else if (!t.characters.empty()) {
    args.push_back(ORV_TRY(lower_expr(t.characters.front())));
  }
  return call(name, std::move(args));
}

Result<Expr, SqlError> lower_like(const parser::Expr& whole, const parser::Like& l) {
  if (l.kind == parser::LikeKind::SimilarTo) return std::unexpected(refused_expression(whole));
  // The box stays empty when no ESCAPE was written, which tells that case from an explicit escape
  // character.
  Boxed<Expr> escape;
  if (l.escape) escape = boxed(ORV_TRY(lower_like_escape(*l.escape)));
  Boxed<Expr> operand = ORV_TRY(lower_boxed(*l.operand));
  Boxed<Expr> pattern = ORV_TRY(lower_boxed(*l.pattern));
  return Expr::Like{std::move(operand), std::move(pattern), std::move(escape), l.negated};
}

Result<Expr, SqlError> lower_any_all(const parser::Quantified& q) {
  Boxed<Expr> left = ORV_TRY(lower_boxed(*q.left));
  const BinaryOperator op = ORV_TRY(lower_binary_operator(q.op));
  // Tested before the right side is lowered, so x + ANY(...) is refused for its operator whatever
  // the right side holds.
  if (!is_comparison(op)) {
    return std::unexpected(
        unsupported(std::string("ANY/ALL only supports comparison operators, got ") + binary_operator_name(op)));
  }
  const Quantifier quantifier = q.quantifier == parser::Quantifier::All ? Quantifier::All : Quantifier::Any;
  // The subquery form is recognised on the parser's node. Sent through lower_boxed it would become
  // a scalar subquery and be taken for an array operand.
  if (const auto* sub = q.right->as<parser::Subquery>()) {
    SelectStmt select = ORV_TRY(lower_subquery(*sub->query));
    return Expr::Quantified{std::move(left), op, quantifier, Expr::Quantified::Subquery{boxed(std::move(select))}};
  }
  Boxed<Expr> array = ORV_TRY(lower_boxed(*q.right));
  return Expr::Quantified{std::move(left), op, quantifier, Expr::Quantified::Array{std::move(array)}};
}

Result<Expr, SqlError> lower_case(const parser::Case& c) {
  // An empty operand means the searched form, CASE WHEN condition THEN ..., and an empty
  // else_result means that no ELSE was written.
  Boxed<Expr> operand;
  if (c.operand) operand = ORV_TRY(lower_boxed(*c.operand));
  auto conditions = ORV_TRY(lower_case_conditions(c.whens));
  Boxed<Expr> else_result;
  if (c.else_result) else_result = ORV_TRY(lower_boxed(*c.else_result));
  return Expr::Case{std::move(operand), std::move(conditions), std::move(else_result)};
}

// The branches are chosen at compile time from the type of the visited node, and a node type
// without a branch ends in the final refusal. A new parser form is therefore refused until it gets
// a branch here.
Result<Expr, SqlError> lower_node(const parser::Expr& whole) {
  return std::visit(
      [&](const auto& n) -> Result<Expr, SqlError> {
        using T = std::decay_t<decltype(n)>;
        namespace p = parser;
        if constexpr (std::is_same_v<T, p::Identifier>) {
          return make_column(lower_ascii(n.ident.value));
        } else if constexpr (std::is_same_v<T, p::CompoundIdentifier>) {
          // lower_ident_parts reads the last part, so an empty list has to stop here.
          if (n.parts.empty()) return std::unexpected(refused_expression(whole));
          return lower_ident_parts(n.parts);
        } else if constexpr (std::is_same_v<T, p::IsTest>) {
          // IsTest covers several tests, of which the tree has nodes for NULL and NOT NULL. The
          // others are refused before the operand is lowered.
          if (n.kind != p::IsKind::Null && n.kind != p::IsKind::NotNull)
            return std::unexpected(refused_expression(whole));
          Boxed<Expr> operand = ORV_TRY(lower_boxed(*n.operand));
          if (n.kind == p::IsKind::Null) return Expr::IsNull{std::move(operand)};
          return Expr::IsNotNull{std::move(operand)};
        } else if constexpr (std::is_same_v<T, p::IsDistinctFrom>) {
          Boxed<Expr> left = ORV_TRY(lower_boxed(*n.left));
          Boxed<Expr> right = ORV_TRY(lower_boxed(*n.right));
          return Expr::IsDistinctFrom{std::move(left), std::move(right), n.negated};
        } else if constexpr (std::is_same_v<T, p::InList>) {
          Boxed<Expr> operand = ORV_TRY(lower_boxed(*n.operand));
          std::vector<Expr> list = ORV_TRY(lower_expr_list(n.list));
          return Expr::InList{std::move(operand), std::move(list), n.negated};
        } else if constexpr (std::is_same_v<T, p::InSubquery>) {
          Boxed<Expr> operand = ORV_TRY(lower_boxed(*n.operand));
          SelectStmt select = ORV_TRY(lower_subquery(*n.subquery));
          return Expr::InSubquery{std::move(operand), boxed(std::move(select)), n.negated};
        } else if constexpr (std::is_same_v<T, p::Between>) {
          Boxed<Expr> operand = ORV_TRY(lower_boxed(*n.operand));
          Boxed<Expr> low = ORV_TRY(lower_boxed(*n.low));
          Boxed<Expr> high = ORV_TRY(lower_boxed(*n.high));
          return Expr::Between{std::move(operand), std::move(low), std::move(high), n.negated};
        } else if constexpr (std::is_same_v<T, p::BinaryExpr>) {
          return lower_binary(n);
        } else if constexpr (std::is_same_v<T, p::Like>) {
          return lower_like(whole, n);
        } else if constexpr (std::is_same_v<T, p::Quantified>) {
          return lower_any_all(n);
        } else if constexpr (std::is_same_v<T, p::UnaryExpr>) {
          return lower_unary(whole, n);
        } else if constexpr (std::is_same_v<T, p::Cast>) {
          return lower_cast(n);
        } else if constexpr (std::is_same_v<T, p::AtTimeZone>) {
          std::vector<Expr> args;
          args.push_back(ORV_TRY(lower_expr(*n.timestamp)));
          args.push_back(ORV_TRY(lower_expr(*n.zone)));
          // x AT TIME ZONE z becomes AT_TIMEZONE(x, z), the timestamp first.
          return call("AT_TIMEZONE", std::move(args));
        } else if constexpr (std::is_same_v<T, p::Extract>) {
          return lower_extract(n);
        } else if constexpr (std::is_same_v<T, p::CeilFloor>) {
          std::vector<Expr> args;
          args.push_back(ORV_TRY(lower_expr(*n.operand)));
          return call(n.floor ? "FLOOR" : "CEIL", std::move(args));
        } else if constexpr (std::is_same_v<T, p::Position>) {
          std::vector<Expr> args;
          // INSTR wants the searched string first, so the SQL order is swapped: POSITION('b' IN s)
          // becomes INSTR(s, 'b').
          args.push_back(ORV_TRY(lower_expr(*n.haystack)));
          args.push_back(ORV_TRY(lower_expr(*n.needle)));
          return call("INSTR", std::move(args));
        } else if constexpr (std::is_same_v<T, p::Substring>) {
          return lower_substring(n);
        } else if constexpr (std::is_same_v<T, p::Trim>) {
          return lower_trim(n);
        } else if constexpr (std::is_same_v<T, p::Collate>) {
          const Collation collation = ORV_TRY(lower_collation(n.collation));
          Boxed<Expr> operand = ORV_TRY(lower_boxed(*n.operand));
          return Expr::Collate{std::move(operand), collation};
        } else if constexpr (std::is_same_v<T, p::Nested>) {
          // Parentheses leave no node behind, since the tree's shape already holds the grouping.
          // The call through lower_expr still makes them count toward the nesting depth.
          return lower_expr(*n.inner);
        } else if constexpr (std::is_same_v<T, p::LiteralExpr>) {
          return lower_literal(n.value);
        } else if constexpr (std::is_same_v<T, p::TypedString>) {
          return lower_typed_string(n);
        } else if constexpr (std::is_same_v<T, p::FunctionCall>) {
          return lower_function_call(n.function);
        } else if constexpr (std::is_same_v<T, p::Case>) {
          return lower_case(n);
        } else if constexpr (std::is_same_v<T, p::Exists>) {
          SelectStmt select = ORV_TRY(lower_subquery(*n.subquery));
          return Expr::Exists{boxed(std::move(select)), n.negated};
        } else if constexpr (std::is_same_v<T, p::Subquery>) {
          // A subquery in value position becomes a scalar subquery. IN, EXISTS and ANY/ALL handle
          // theirs in their own branches and do not come through here.
          SelectStmt select = ORV_TRY(lower_subquery(*n.query));
          return Expr::ScalarSubquery{boxed(std::move(select))};
        } else if constexpr (std::is_same_v<T, p::ArrayExpr>) {
          std::vector<Expr> elements = ORV_TRY(lower_expr_list(n.elements));
          return Expr::ArrayLiteral{std::move(elements)};
        } else if constexpr (std::is_same_v<T, p::IntervalExpr>) {
          return lower_interval(n);
        } else {
          return std::unexpected(refused_expression(whole));
        }
      },
      whole.node);
}

}  // namespace

// The helpers return here for child expressions, which makes this the one place to bound the
// recursion. The depth object has to stay a named local so that it lives until lower_node has
// returned.
Result<Expr, SqlError> lower_expr(const parser::Expr& expr) {
  LoweringDepth depth;
  if (depth.exceeded()) return std::unexpected(LoweringDepth::error());
  return lower_node(expr);
}

// Keeps the order of the list and stops at the first item that fails. An empty list gives an empty
// result.
Result<std::vector<Expr>, SqlError> lower_expr_list(std::span<const parser::Expr> list) {
  std::vector<Expr> out;
  out.reserve(list.size());
  for (const parser::Expr& e : list) out.push_back(ORV_TRY(lower_expr(e)));
  return out;
}

// Joins the parts with dots and neither folds nor quotes them, so Main.Users stays "Main.Users".
// Callers that compare names have to fold the result themselves.
std::string object_name_to_string(const parser::ObjectName& name) {
  std::string out;
  for (std::size_t i = 0; i < name.parts.size(); ++i) {
    if (i) out += '.';
    out += name.parts[i].value;
  }
  return out;
}

namespace {
// Set through WrittenQualifiers and read by lower_ident_parts. Being thread-local, it leaves
// lowering on other threads unaffected.
thread_local bool keep_written_qualifiers = false;
}  // namespace

// Turns the switch on for the lifetime of the object and remembers the previous value. Nested
// objects therefore work: when the inner one ends, the switch stays on for the outer one.
WrittenQualifiers::WrittenQualifiers() noexcept : saved_(keep_written_qualifiers) { keep_written_qualifiers = true; }
WrittenQualifiers::~WrittenQualifiers() { keep_written_qualifiers = saved_; }

// Needs at least one part. The last is the column and is folded in either mode; the parts before
// it are joined into the qualifier, so S.T.Id gives qualifier "s.t" and column "id", or "S.T" and
// "id" while a WrittenQualifiers object is alive.
Expr lower_ident_parts(std::span<const parser::Ident> parts) {
  if (parts.size() == 1) return make_column(lower_ascii(parts[0].value));
  std::string table;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) table += '.';
    table += keep_written_qualifiers ? parts[i].value : lower_ascii(parts[i].value);
  }
  return Expr::QualifiedColumn{std::move(table), lower_ascii(parts.back().value)};
}

Result<BinaryOperator, SqlError> lower_binary_operator(const parser::BinaryOperator& op) {
  using B = parser::BinOp;
  switch (op.kind) {
    case B::Plus: return BinaryOperator::Add;
    case B::Minus: return BinaryOperator::Sub;
    case B::Multiply: return BinaryOperator::Mul;
    case B::Divide: return BinaryOperator::Div;
    case B::Modulo: return BinaryOperator::Mod;
    case B::Eq: return BinaryOperator::Eq;
    case B::NotEq: return BinaryOperator::NotEq;
    case B::Lt: return BinaryOperator::Lt;
    case B::Gt: return BinaryOperator::Gt;
    case B::LtEq: return BinaryOperator::LtEq;
    case B::GtEq: return BinaryOperator::GtEq;
    case B::And: return BinaryOperator::And;
    case B::Or: return BinaryOperator::Or;
    case B::StringConcat: return BinaryOperator::Concat;
    case B::Arrow: return BinaryOperator::JsonGet;
    case B::LongArrow: return BinaryOperator::JsonGetText;
    case B::HashArrow: return BinaryOperator::JsonPath;
    case B::HashLongArrow: return BinaryOperator::JsonPathText;
    case B::AtArrow: return BinaryOperator::JsonContains;
    case B::ArrowAt: return BinaryOperator::JsonContainedBy;
    case B::Question: return BinaryOperator::JsonHasKey;
    case B::QuestionPipe: return BinaryOperator::JsonHasAnyKey;
    case B::QuestionAnd: return BinaryOperator::JsonHasAllKeys;
    case B::HashMinus: return BinaryOperator::JsonDeletePath;
    case B::AtQuestion: return BinaryOperator::JsonPathExists;
    case B::AtAt: return BinaryOperator::JsonPathMatch;
    // The <=> token means cosine distance between vectors here, not a null-safe comparison.
    case B::Spaceship: return BinaryOperator::VectorCosine;
    case B::Geometric:
      // The vector distance operators reach this point under the parser's general kinds, so their
      // text decides. A text without a match leaves the switch and is refused below.
      if (op.text == "<->") return BinaryOperator::VectorL2;
      break;
    case B::Custom:
      if (op.text == "<#>") return BinaryOperator::VectorInner;
      if (op.text == "@?_tz") return BinaryOperator::JsonPathExistsTz;
      if (op.text == "@@_tz") return BinaryOperator::JsonPathMatchTz;
      break;
    default: break;
  }
  return std::unexpected(unsupported("binary op: " + parser::binary_operator_sql(op)));
}

Result<Collation, SqlError> lower_collation(const parser::ObjectName& name) {
  const std::string written = object_name_to_string(name);
  // Matched without regard to ASCII case, while the refusal quotes the name as written. A
  // qualified name keeps its dot and so matches none of the three.
  const std::string upper = upper_ascii(written);
  if (upper == "BINARY") return Collation::Binary;
  if (upper == "NOCASE") return Collation::NoCase;
  if (upper == "RTRIM") return Collation::Rtrim;
  return std::unexpected(unsupported("collation '" + written + "' not supported (BINARY/NOCASE/RTRIM only)"));
}

// Folds the many SQL spellings into the engine's few types. Modifiers are read for VECTOR alone:
// VARCHAR(10) becomes plain Text and BIGINT and SMALLINT are the same Integer.
Result<DataType, SqlError> lower_data_type(const parser::DataType& type) {
  using N = parser::TypeName;
  switch (type.name) {
    case N::Char:
    case N::Character:
    case N::Varchar:
    case N::Text:
    case N::String: return DataType(TypeTag::Text);
    case N::Blob:
    case N::Bytea: return DataType(TypeTag::Blob);
    case N::Float:
    case N::Float4:
    case N::Float64:
    case N::Real:
    case N::Double:
    case N::DoublePrecision: return DataType(TypeTag::Real);
    case N::TinyInt:
    case N::Int2:
    case N::SmallInt:
    case N::Int:
    case N::Int4:
    case N::Int8:
    case N::Integer:
    case N::BigInt: return DataType(TypeTag::Integer);
    case N::Bool:
    case N::Boolean: return DataType(TypeTag::Boolean);
    case N::Date: return DataType(TypeTag::Date);
    case N::Time: return DataType(TypeTag::Time);
    case N::Timestamp: return DataType(TypeTag::Timestamp);
    case N::Interval: return DataType(TypeTag::Interval);
    case N::Json: return DataType(TypeTag::Json);
    case N::Jsonb: return DataType(TypeTag::Jsonb);
    case N::TsVector: return DataType(TypeTag::TsVector);
    case N::TsQuery: return DataType(TypeTag::TsQuery);
    case N::Custom:
      // VECTOR is no keyword of the parser and arrives as a custom name, which is why its
      // dimension is checked here.
      if (type.custom.parts.size() == 1 && lower_ascii(type.custom.parts[0].value) == "vector") {
        if (type.modifiers.size() != 1)
          return std::unexpected(parse_error("VECTOR requires exactly one dimension argument"));
        const std::string& modifier = type.modifiers[0];
        const auto dim = read_u64(modifier, true);
        // The bound keeps the narrowing to 16 bits below exact: 65535 is accepted and 65536
        // refused, where the cast alone would turn it into 0.
        if (!dim || *dim > 0xFFFF)
          return std::unexpected(parse_error("VECTOR dimension must be a positive integer, got '" + modifier + "'"));
        if (*dim == 0) return std::unexpected(parse_error("VECTOR dimension must be >= 1"));
        return DataType::vector(static_cast<std::uint16_t>(*dim));
      }
      break;
    default: break;
  }
  return std::unexpected(unsupported("data type: " + parser::debug_string(type)));
}

// Reduces both ways of writing an interval to one text for interval_literal: INTERVAL '3' DAY
// becomes "3 days", and INTERVAL '3 days' passes unchanged. The content of the text is not
// examined here.
Result<std::string, SqlError> interval_literal_text(const parser::IntervalExpr& interval) {
  const auto* lit = interval.value->as<parser::LiteralExpr>();
  // The value has to be a literal, since the interval is computed during lowering, when no column
  // or parameter has a value.
  if (!lit) {
    return std::unexpected(
        SqlError(SqlError::InvalidIntervalLiteral{"unsupported inner expr: " + parser::debug_string(*interval.value)}));
  }
  if (lit->value.kind != LiteralKind::Number && lit->value.kind != LiteralKind::SingleQuoted) {
    return std::unexpected(
        SqlError(SqlError::InvalidIntervalLiteral{"unsupported inner value: " + parser::debug_string(lit->value)}));
  }
  std::string text = lit->value.text;
  if (!interval.leading_field) return text;
  using K = parser::DateTimeFieldKind;
  const K field = interval.leading_field->kind;
  // A clock text already says what its numbers mean. Adding a unit would give "1:30 hours", so it
  // is returned as it stands.
  if (field == K::Hour && text.find(':') != std::string::npos) return text;  // INTERVAL '1:30' HOUR ...
  const char* unit = nullptr;
  switch (field) {
    case K::Year: unit = "years"; break;
    case K::Month: unit = "months"; break;
    case K::Week: unit = "weeks"; break;
    case K::Day: unit = "days"; break;
    case K::Hour: unit = "hours"; break;
    case K::Minute: unit = "minutes"; break;
    case K::Second: unit = "seconds"; break;
    default:
      return std::unexpected(SqlError(SqlError::InvalidIntervalLiteral{
          "unsupported leading field: " + parser::debug_string(*interval.leading_field)}));
  }
  return text + " " + unit;
}

Result<Expr, SqlError> lower_interval(const parser::IntervalExpr& interval) {
  const std::string text = ORV_TRY(interval_literal_text(interval));
  // The text is parsed right away, so a malformed interval fails the statement here and the tree
  // holds a finished value.
  return make_literal(ORV_TRY(interval_literal(text)));
}

Result<Expr, SqlError> lower_like_escape(const parser::Literal& escape) {
  // The escape has to be a quoted string. Other literals, a NULL or a placeholder among them, are
  // refused.
  if (escape.kind != LiteralKind::SingleQuoted)
    return std::unexpected(unsupported("ESCAPE value: " + parser::debug_string(escape)));
  return make_literal(Value::text(escape.text));
}

// Gives pairs of condition and result in written order, which has to be kept because CASE takes
// the first branch that matches. In the form with an operand, the first of a pair is the value to
// compare with.
Result<std::vector<std::pair<Expr, Expr>>, SqlError> lower_case_conditions(std::span<const parser::WhenClause> whens) {
  std::vector<std::pair<Expr, Expr>> out;
  out.reserve(whens.size());
  for (const parser::WhenClause& w : whens) {
    Expr condition = ORV_TRY(lower_expr(w.condition));
    Expr result = ORV_TRY(lower_expr(w.result));
    out.emplace_back(std::move(condition), std::move(result));
  }
  return out;
}

Result<SelectStmt, SqlError> lower_subquery(const parser::Query& query) {
  // Tested on the parser's node before lowering, so a WITH is reported even if the query behind it
  // would fail as well.
  if (query.with) return std::unexpected(unsupported("CTEs in subqueries"));
  QueryBody body = ORV_TRY(lower_query(query));
  switch (body.kind()) {
    // The SELECT is moved out of the local body, which is not used afterwards. Expression nodes
    // hold a SelectStmt, so the other kinds of body have no place in them and are refused.
    case QueryBodyKind::Select: return std::move(*body.as_select());
    case QueryBodyKind::Compound: return std::unexpected(unsupported("UNION/INTERSECT/EXCEPT in subqueries"));
    default: return std::unexpected(unsupported("WITH-DML inside subqueries (PG forbids)"));
  }
}

}  // namespace orvanta::sql::frontend
