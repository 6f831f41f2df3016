// The errors of SQL/JSON path: the parser's syntax error and the one error
// value of evaluation.
//
// Layer: sql (SQL/JSON path).
#pragma once

#include <cstdint>
#include <string>

namespace orvanta::sql::jsonpath {

struct JsonPathSyntaxError {
  std::string message;
  std::size_t position = 0;  // byte offset into the path text as given
  // "at position {}, {}"
  std::string text() const;
};

struct JsonPathError {
  // In message-table order.
  enum class Kind : std::uint8_t {
    NoSuchKey, ArrayAccessorOnNonArray, WildcardArrayAccessorOnNonArray, MemberAccessorOnNonObject,
    WildcardMemberAccessorOnNonObject, ArraySubscriptOutOfBounds, ArraySubscriptOutOfIntegerRange,
    ArraySubscriptNotSingleNumber, NoSuchVariable, VarsNotObject, UnaryOperandNotNumeric,
    LeftOperandNotSingleNumber, RightOperandNotSingleNumber, ItemMethodNeedsNumber, SizeOnNonArray,
    KeyValueOnNonObject, DivisionByZero, ValueOverflowsNumericFormat, SingleBooleanResultExpected,
    DatetimeOnNonString, DatetimeFormatNotRecognized, DatetimeZonedButNotTimed, InvalidDatetimeInput,
    InvalidDatetimeFormatSeparator, InvalidFieldValue, TrailingCharacters, UnmatchedFormatCharacter,
    InputTooShort, TimeZoneConversion, InvalidDatetimeTemplate, UnsupportedTemplateDirective,
    ItemMethodNeedsStringOrNumber, InvalidItemMethodArgument, BooleanMethodInvalidInput,
    StringMethodInvalidInput, ItemMethodNeedsString, FormatNotRecognized, NanOrInfinityNotAllowed,
    NumericPrecisionOutOfRange, NumericScaleOutOfRange, DecimalPrecisionOutOfRange, DecimalScaleOutOfRange,
    TimePrecisionOutOfRange,
    // Not a path-language error: a cancelled statement, never silenced.
    Cancelled,
  };

  Kind kind;
  // Payloads in placeholder order: texts, names and operator characters as
  // text, integers in `number`.
  std::string first{};
  std::string second{};
  std::string third{};
  std::int64_t number = 0;

  std::string message() const;
  // Silenced by the SQL functions' silent flag.
  bool silenceable() const;
};

}  // namespace orvanta::sql::jsonpath
