// The parsed SQL/JSON path: an immutable tree built once by jsonpath_parse
// and then evaluated any number of times, on any thread.
//
// Layer: sql (SQL/JSON path). Nodes are shared read-only (a copy of a path
// shares its nodes, which are never changed after parsing); every tree the
// parser returns is at most kMaxPathHeight nodes high, so walks over it may
// recurse.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/datetime/civil_calendar.h"
#include "sql/datetime/time_zone.h"
#include "sql/json/json_value.h"

namespace re2 {
class RE2;
}

namespace orvanta::sql::jsonpath {

inline constexpr int kMaxPathHeight = 256;

struct PathExpr;
struct PathPredicate;
using ExprPtr = std::shared_ptr<const PathExpr>;
using PredPtr = std::shared_ptr<const PathPredicate>;

enum class PathUnaryOp : std::uint8_t { Plus, Minus };
enum class PathBinaryOp : std::uint8_t { Add, Sub, Mul, Div, Mod };
enum class PathCompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

const char* op_text(PathUnaryOp op);
const char* op_text(PathBinaryOp op);

struct PathScalar {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Variable };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // number text, string content or variable name
  // The literal as a JSON value, built once at parse time (not for variables).
  std::shared_ptr<const JsonValue> literal;
};

// An expression or a predicate: the body of a path or of a parenthesised operand.
struct JsonPathBody {
  ExprPtr expr;  // set for an expression body
  PredPtr pred;  // set for a predicate body
  bool is_predicate() const { return pred != nullptr; }
};

struct PathPrimary {
  enum class Kind : std::uint8_t { Root, Current, Last, Scalar, Parenthesized };
  Kind kind = Kind::Root;
  PathScalar scalar;
  JsonPathBody body;
};

struct RecursiveLevel {
  bool last = false;
  std::uint32_t number = 0;
  bool operator==(const RecursiveLevel&) const = default;
};

struct RecursiveLevels {
  enum class Kind : std::uint8_t { Range, All, Exact };
  Kind kind = Kind::All;
  RecursiveLevel from, to;  // Exact uses `from`
};

struct ItemMethod {
  enum class Kind : std::uint8_t {
    Type, Size, Double, Ceiling, Floor, Abs, KeyValue, Datetime, Bigint, Integer, Number, Decimal, String, Boolean,
    Date, Time, TimeTz, Timestamp, TimestampTz,
  };
  Kind kind = Kind::Type;
  std::optional<std::string> datetime_template;
  std::optional<std::int64_t> precision;
  std::optional<std::int64_t> scale;
};
// The method's name in messages ("abs", "timestamp_tz").
const char* method_name(ItemMethod::Kind kind);

struct ArraySubscript {
  ExprPtr from;  // the index, or the first bound of a range
  ExprPtr to;    // set for a range
};

struct PathAccessor {
  enum class Kind : std::uint8_t { Method, WildcardMember, Recursive, WildcardElement, Member, Subscripts, Filter };
  Kind kind = Kind::Member;
  ItemMethod method;
  RecursiveLevels levels;
  std::string key;
  std::vector<ArraySubscript> subscripts;
  PredPtr filter;
};

struct PathExpr {
  enum class Kind : std::uint8_t { Primary, Accessor, Unary, Binary };
  Kind kind = Kind::Primary;
  int height = 1;
  PathPrimary primary;
  PathAccessor step;
  PathUnaryOp unary_op = PathUnaryOp::Plus;
  PathBinaryOp binary_op = PathBinaryOp::Add;
  ExprPtr left;  // the accessor base, the unary operand, the left operand
  ExprPtr right;
};

// The compiled pattern of like_regex, shared by every evaluation.
struct LikeRegexPattern {
  std::string flags;
  std::shared_ptr<const re2::RE2> regex;
};

struct PathPredicate {
  enum class Kind : std::uint8_t { Comparison, Exists, And, Or, Not, IsUnknown, StartsWith, LikeRegex };
  Kind kind = Kind::Comparison;
  int height = 1;
  PathCompareOp op = PathCompareOp::Eq;
  ExprPtr left;   // comparison left, exists operand, starts-with / like_regex subject
  ExprPtr right;  // comparison right
  PredPtr inner_left;   // And / Or left, Not / IsUnknown operand
  PredPtr inner_right;  // And / Or right
  PathScalar prefix;    // starts with
  LikeRegexPattern pattern;
};

struct JsonPath {
  JsonPathBody body;
  bool strict = false;
  // The session zone and the statement clock's date in it, attached to a copy
  // of the cached path; without them UTC and today's date in UTC serve.
  std::optional<TimeZone> time_zone;
  std::optional<CivilDate> evaluation_date;
};

// Whether a .time_tz() step occurs anywhere in the body.
bool uses_time_tz(const JsonPathBody& body);

}  // namespace orvanta::sql::jsonpath
