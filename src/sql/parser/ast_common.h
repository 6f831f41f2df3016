// Leaf records of the SQL syntax tree: identifiers, object names, literals,
// date/time fields and data types.
//
// The syntax tree records what was written, not what it means: identifiers keep
// their case and quoting, number literals keep their text. Folding and
// interpretation belong to the lowering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/parser/ast_box.h"

namespace orvanta::sql::parser {

// Deepest syntax tree the parser builds, counted in nested nodes. Beyond it the
// parse fails with the recursion-limit error, so every later recursive walk
// (rendering, lowering, evaluation, destruction) stays within this depth.
inline constexpr uint32_t kMaxTreeDepth = 1000;

// One identifier. `quote` is 0 for a plain word, otherwise the opening
// delimiter: '"', '`' or '['.
struct Ident {
  std::string value;
  char quote = 0;
  bool operator==(const Ident&) const = default;
};

// A possibly qualified name: schema.table, a.b.c.
struct ObjectName {
  std::vector<Ident> parts;
  bool operator==(const ObjectName&) const = default;
};

enum class LiteralKind : uint8_t {
  Number,        // text: the token as written
  SingleQuoted,  // text: content, '' already undoubled
  DollarQuoted,  // text: content; tag: the tag between the dollars
  Escaped,       // E'...'  text: content as written (backslash escapes kept)
  Unicode,       // U&'...' text: content as written
  Hex,           // X'...'  text: content, '' undoubled
  Bit,           // B'...'  text: content, '' undoubled
  National,      // N'...'  text: content, '' undoubled
  Boolean,       // boolean
  Null,
  Placeholder,   // text: "$1", "$x", "?"
};

struct Literal {
  LiteralKind kind = LiteralKind::Null;
  std::string text;
  std::string tag;
  bool boolean = false;
  bool operator==(const Literal&) const = default;
};

// AS name [(column, ...)] after a FROM item or a CTE name.
struct TableAlias {
  Ident name;
  std::vector<Ident> columns;
  bool operator==(const TableAlias&) const = default;
};

// Fields of EXTRACT and of INTERVAL qualifiers.
enum class DateTimeFieldKind : uint8_t {
  Year, Years, Month, Months, Week, Weeks, Day, Days, Date, Datetime, Hour, Hours,
  Minute, Minutes, Second, Seconds, Century, Decade, Dow, Doy, Epoch, Isodow,
  Isoyear, Isoweek, Julian, Microsecond, Microseconds, Millenium, Millennium,
  Millisecond, Milliseconds, Nanosecond, Nanoseconds, Quarter, Time, Timezone,
  TimezoneHour, TimezoneMinute, Dayofweek, Dayofyear,
  Custom,  // custom: a word or a quoted string naming the field
};

struct DateTimeField {
  DateTimeFieldKind kind = DateTimeFieldKind::Year;
  Ident custom;
  bool operator==(const DateTimeField&) const = default;
};

enum class TypeName : uint8_t {
  Char, Character, CharacterVarying, Varchar, Nvarchar, Text, String, Blob, Bytea,
  Float, Float4, Float8, Float64, Real, Double, DoublePrecision, TinyInt, SmallInt,
  Int2, Int, Int4, Integer, BigInt, Int8, Bool, Boolean, Date, Time, Timestamp,
  Interval, Json, Jsonb, Numeric, Decimal, Uuid, TsVector, TsQuery, Bit, Varbit,
  Custom,  // custom name with optional modifiers, e.g. VECTOR(3)
  Array,   // element[]
};

enum class TimeZoneInfo : uint8_t {
  None,     // no clause
  With,     // WITH TIME ZONE
  Without,  // WITHOUT TIME ZONE
  Tz,       // the TIMESTAMPTZ / TIMETZ spelling
};

struct DataType {
  TypeName name = TypeName::Text;
  std::optional<uint64_t> precision;  // length, precision or time precision
  std::optional<uint64_t> scale;      // NUMERIC / DECIMAL scale
  TimeZoneInfo tz = TimeZoneInfo::None;
  ObjectName custom;                  // TypeName::Custom
  std::vector<std::string> modifiers; // TypeName::Custom, each as written
  Box<DataType> element;              // TypeName::Array
  bool operator==(const DataType&) const = default;
};

}  // namespace orvanta::sql::parser
