// Data-type grammar.
#include <charconv>

#include "sql/parser/parser.h"

namespace orvanta::sql::parser {

namespace {

// Array suffixes beyond this many dimensions fail with the recursion-limit
// error: each one nests the element type one level deeper.
constexpr int kMaxArrayDimensions = 16;

// Maps one keyword to its type. The word must be in upper case because it is compared with the
// token's upper field.
struct TypeWord {
  std::string_view word;
  TypeName name;
};

// Types written as a single word. Words are compared whole, so INT does not catch INT4 and the
// order of entries is free. Spellings such as INT and INTEGER keep separate names. Types with
// several words or special arguments are handled in parse_data_type.
constexpr TypeWord kSimpleTypes[] = {
    {"NVARCHAR", TypeName::Nvarchar}, {"VARCHAR", TypeName::Varchar}, {"TEXT", TypeName::Text},
    {"STRING", TypeName::String}, {"BLOB", TypeName::Blob}, {"BYTEA", TypeName::Bytea},
    {"FLOAT", TypeName::Float}, {"FLOAT4", TypeName::Float4}, {"FLOAT8", TypeName::Float8},
    {"FLOAT64", TypeName::Float64}, {"REAL", TypeName::Real}, {"TINYINT", TypeName::TinyInt},
    {"SMALLINT", TypeName::SmallInt}, {"INT2", TypeName::Int2}, {"INT", TypeName::Int},
    {"INT4", TypeName::Int4}, {"INTEGER", TypeName::Integer}, {"BIGINT", TypeName::BigInt},
    {"INT8", TypeName::Int8}, {"BOOL", TypeName::Bool}, {"BOOLEAN", TypeName::Boolean},
    {"DATE", TypeName::Date}, {"INTERVAL", TypeName::Interval}, {"JSON", TypeName::Json},
    {"JSONB", TypeName::Jsonb}, {"UUID", TypeName::Uuid}, {"TSVECTOR", TypeName::TsVector},
    {"TSQUERY", TypeName::TsQuery}, {"BIT", TypeName::Bit}, {"VARBIT", TypeName::Varbit},
};

// For the other simple types a following bracket is not consumed: after INT(11) the parser stands
// at the bracket.
bool takes_length(TypeName n) {
  return n == TypeName::Varchar || n == TypeName::Nvarchar || n == TypeName::Float || n == TypeName::Bit ||
         n == TypeName::Varbit;
}

}  // namespace

// Consumes the token only on success.
ParseResult<uint64_t> Parser::parse_unsigned() {
  const Token& t = peek();
  uint64_t value = 0;
  if (t.kind == TokenKind::Number) {
    const char* first = t.text.data();
    const char* last = first + t.text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole token must be digits that fit in 64 bits. For 1.5 the conversion stops at the
    // point, so ptr differs from last; 18446744073709551616 sets ec for overflow. Both end in the
    // same error.
    if (ec == std::errc() && ptr == last) {
      advance();
      return value;
    }
  }
  return std::unexpected(expected("an unsigned integer"));
}

ParseResult<std::optional<uint64_t>> Parser::parse_optional_precision() {
  if (!consume_symbol("(")) return std::optional<uint64_t>{};
  const uint64_t value = ORV_TRY(parse_unsigned());
  ORV_CHECK(expect_symbol(")"));
  return std::optional<uint64_t>{value};
}

// Tries built-in names first, then falls back to a custom name, and finally wraps the result in
// array types.
ParseResult<DataType> Parser::parse_data_type() {
  const Token& t = peek();
  if (t.kind != TokenKind::Word) return std::unexpected(expected("a data type name"));
  DataType type;
  bool known = false;
  // A quoted word is never matched against the built-in names, so "date" in quotes becomes a
  // custom type.
  if (t.quote == 0) {
    known = true;
    if (t.is_keyword("CHAR") || t.is_keyword("CHARACTER")) {
      const bool character = t.is_keyword("CHARACTER");
      advance();
      // CHAR VARYING and CHARACTER VARYING share one type name; without VARYING the two spellings
      // stay apart.
      type.name = parse_keyword("VARYING") ? TypeName::CharacterVarying
                                           : (character ? TypeName::Character : TypeName::Char);
      type.precision = ORV_TRY(parse_optional_precision());
    } else if (t.is_keyword("DOUBLE")) {
      advance();
      type.name = parse_keyword("PRECISION") ? TypeName::DoublePrecision : TypeName::Double;
    } else if (t.is_keyword("TIME") || t.is_keyword("TIMESTAMP")) {
      type.name = t.is_keyword("TIME") ? TypeName::Time : TypeName::Timestamp;
      advance();
      // The precision comes before the zone words, as in TIME(3) WITH TIME ZONE. With no zone
      // words type.tz is left alone, so that case differs from WITHOUT TIME ZONE.
      type.precision = ORV_TRY(parse_optional_precision());
      if (parse_keywords({"WITH", "TIME", "ZONE"})) type.tz = TimeZoneInfo::With;
      else if (parse_keywords({"WITHOUT", "TIME", "ZONE"})) type.tz = TimeZoneInfo::Without;
    } else if (t.is_keyword("TIMETZ") || t.is_keyword("TIMESTAMPTZ")) {
      type.name = t.is_keyword("TIMETZ") ? TypeName::Time : TypeName::Timestamp;
      // Tz is kept separate from With, so TIMETZ can be told from TIME WITH TIME ZONE although the
      // type name is the same.
      type.tz = TimeZoneInfo::Tz;
      advance();
      type.precision = ORV_TRY(parse_optional_precision());
    } else if (t.is_keyword("NUMERIC") || t.is_keyword("DECIMAL") || t.is_keyword("DEC")) {
      type.name = t.is_keyword("NUMERIC") ? TypeName::Numeric : TypeName::Decimal;
      advance();
      if (consume_symbol("(")) {
        type.precision = ORV_TRY(parse_unsigned());
        // NUMERIC(10, 2) gives precision 10 and scale 2; NUMERIC(10) leaves the scale unset.
        if (consume_symbol(",")) type.scale = ORV_TRY(parse_unsigned());
        ORV_CHECK(expect_symbol(")"));
      }
    } else {
      known = false;
      for (const TypeWord& w : kSimpleTypes) {
        if (t.upper == w.word) {
          type.name = w.name;
          known = true;
          advance();
          if (takes_length(w.name)) type.precision = ORV_TRY(parse_optional_precision());
          break;
        }
      }
    }
  }
  if (!known) {
    type.name = TypeName::Custom;
    type.custom = ORV_TRY(parse_object_name());
    if (consume_symbol("(")) {
      do {
        const Token& m = peek();
        std::string text;
        // A sign and its number are two tokens but one modifier: -5 is stored as the text "-5".
        // This advance skips the sign, and the shared one below skips the number.
        if ((m.is_symbol("+") || m.is_symbol("-")) && peek(1).kind == TokenKind::Number) {
          text = m.text + peek(1).text;
          advance();
        } else if (m.kind == TokenKind::Number || m.kind == TokenKind::Word || m.kind == TokenKind::String) {
          text = m.text;
        } else {
          // Empty brackets after a custom name also end here, since a closing bracket is not a
          // modifier.
          return std::unexpected(expected("a type modifier"));
        }
        advance();
        type.modifiers.push_back(std::move(text));
      } while (consume_symbol(","));
      ORV_CHECK(expect_symbol(")"));
    }
  }
  int dimensions = 0;
  while (peek_symbol("[")) {
    advance();
    ORV_CHECK(expect_symbol("]"));
    // The loop does not recurse, so it counts for itself: 16 pairs of brackets pass and the 17th
    // fails.
    if (++dimensions > kMaxArrayDimensions) return std::unexpected(recursion_limit_error());
    DataType array;
    array.name = TypeName::Array;
    // Each pair wraps the type built so far. INT[][] becomes an array of INT, then an array of
    // that array. The old type must be moved into element before type is overwritten.
    array.element = std::move(type);
    type = std::move(array);
  }
  return type;
}

}  // namespace orvanta::sql::parser
