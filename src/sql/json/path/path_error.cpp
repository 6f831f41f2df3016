/*
 * Turns path errors into the text a user reads. A syntax error prints its position and message,
 * while an evaluation error carries a kind and raw payloads that are worded only when message() is
 * called. Which payload fills which placeholder is therefore a contract between the code that
 * raises a kind and its case here. The kind alone also decides whether silent mode may drop the
 * error.
 */
#include "sql/json/path/path_error.h"

#include <fmt/format.h>

namespace orvanta::sql::jsonpath {

// The position goes out unchanged, so it counts bytes: a multi-byte character before the error
// moves it by more than one. Position 7 with message "x" gives "at position 7, x".
std::string JsonPathSyntaxError::text() const { return fmt::format("at position {}, {}", position, message); }

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a new kind that still lacks its text.
std::string JsonPathError::message() const {
  using K = Kind;
  const std::string& a = first;
  const std::string& b = second;
  switch (kind) {
    case K::NoSuchKey: return fmt::format("JSON object does not contain key \"{}\"", a);
    case K::ArrayAccessorOnNonArray: return "jsonpath array accessor can only be applied to an array";
    case K::WildcardArrayAccessorOnNonArray: return "jsonpath wildcard array accessor can only be applied to an array";
    case K::MemberAccessorOnNonObject: return "jsonpath member accessor can only be applied to an object";
    case K::WildcardMemberAccessorOnNonObject:
      return "jsonpath wildcard member accessor can only be applied to an object";
    case K::ArraySubscriptOutOfBounds: return "jsonpath array subscript is out of bounds";
    case K::ArraySubscriptOutOfIntegerRange: return "jsonpath array subscript is out of integer range";
    case K::ArraySubscriptNotSingleNumber: return "jsonpath array subscript is not a single numeric value";
    case K::NoSuchVariable: return fmt::format("could not find jsonpath variable \"{}\"", a);
    case K::VarsNotObject: return "\"vars\" argument is not an object";
    case K::UnaryOperandNotNumeric: return fmt::format("operand of unary jsonpath operator {} is not a numeric value", a);
    case K::LeftOperandNotSingleNumber:
      return fmt::format("left operand of jsonpath operator {} is not a single numeric value", a);
    case K::RightOperandNotSingleNumber:
      return fmt::format("right operand of jsonpath operator {} is not a single numeric value", a);
    // The payload is the bare method name; the dot and parentheses are added here, so "abs" prints
    // as .abs().
    case K::ItemMethodNeedsNumber: return fmt::format("jsonpath item method .{}() can only be applied to a numeric value", a);
    case K::SizeOnNonArray: return "jsonpath item method .size() can only be applied to an array";
    case K::KeyValueOnNonObject: return "jsonpath item method .keyvalue() can only be applied to an object";
    case K::DivisionByZero: return "division by zero";
    case K::ValueOverflowsNumericFormat: return "value overflows numeric format";
    case K::SingleBooleanResultExpected: return "single boolean result is expected";
    case K::DatetimeOnNonString: return "jsonpath item method .datetime() can only be applied to a string";
    case K::DatetimeFormatNotRecognized: return fmt::format("datetime format is not recognized: {}", a);
    case K::DatetimeZonedButNotTimed: return "datetime format is zoned but not timed";
    case K::InvalidDatetimeInput: return fmt::format("invalid datetime input: {}", a);
    case K::InvalidDatetimeFormatSeparator: return fmt::format("invalid datetime format separator: {}", a);
    // The value comes first and the field second: "13" and "MM" give "invalid value 13 for MM".
    case K::InvalidFieldValue: return fmt::format("invalid value {} for {}", a, b);
    case K::TrailingCharacters: return "trailing characters remain in input string after datetime format";
    case K::UnmatchedFormatCharacter: return fmt::format("unmatched format character {}", a);
    case K::InputTooShort: return "input string is too short for datetime format";
    case K::TimeZoneConversion:
      // The source type goes in first and the target type in second; swapping them would reverse
      // the meaning of the message.
      return fmt::format("cannot convert value from {} to {} without time zone usage", a, b);
    case K::InvalidDatetimeTemplate: return fmt::format("invalid datetime template: {}", a);
    case K::UnsupportedTemplateDirective: return fmt::format("template directive {} is not supported by jsonpath", a);
    case K::ItemMethodNeedsStringOrNumber:
      return fmt::format("jsonpath item method .{}() can only be applied to a string or numeric value", a);
    case K::InvalidItemMethodArgument:
      // The one kind that uses all three payloads: the argument text, the method name, then the
      // type name.
      return fmt::format("argument \"{}\" of jsonpath item method .{}() is invalid for type {}", a, b, third);
    case K::BooleanMethodInvalidInput:
      return "jsonpath item method .boolean() can only be applied to a boolean, string, or numeric value";
    case K::StringMethodInvalidInput:
      return "jsonpath item method .string() can only be applied to a boolean, string, numeric, or datetime value";
    case K::ItemMethodNeedsString: return fmt::format("jsonpath item method .{}() can only be applied to a string", a);
    case K::FormatNotRecognized: return fmt::format("{} format is not recognized: \"{}\"", a, b);
    case K::NanOrInfinityNotAllowed: return fmt::format("NaN or Infinity is not allowed for jsonpath item method .{}()", a);
    // The offending value travels in number, not in first; 1001 prints as "NUMERIC precision 1001
    // must be between 1 and 1000". The range itself is checked where the error is raised.
    case K::NumericPrecisionOutOfRange: return fmt::format("NUMERIC precision {} must be between 1 and 1000", number);
    case K::NumericScaleOutOfRange: return fmt::format("NUMERIC scale {} must be between -1000 and 1000", number);
    case K::DecimalPrecisionOutOfRange:
      return "precision of jsonpath item method .decimal() is out of range for type integer";
    case K::DecimalScaleOutOfRange: return "scale of jsonpath item method .decimal() is out of range for type integer";
    case K::TimePrecisionOutOfRange:
      return fmt::format("time precision of jsonpath item method .{}() is out of range for type integer", a);
    case K::Cancelled: return "the operation was cancelled";
  }
  // Reached only when kind holds a value that is none of the enumerators.
  return {};
}

// A new kind is silenceable unless it is added here. A missing variable and a cancellation are
// also the kinds that a predicate operand never absorbs. A time zone conversion differs: an
// enclosing operand may still turn it into unknown, but once it reaches the caller the silent flag
// does not hide it.
bool JsonPathError::silenceable() const {
  return kind != Kind::NoSuchVariable && kind != Kind::TimeZoneConversion && kind != Kind::Cancelled;
}

}  // namespace orvanta::sql::jsonpath
