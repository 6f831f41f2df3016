// CAST at evaluation: the basic conversions, the delegated targets, and the
// interruptible forms.
#include <cmath>
#include <gtest/gtest.h>

#include "eval_test_util.h"
#include "sql/eval/cast.h"

namespace orvanta::sql::eval::test {
namespace {

// One conversion and its result. The expected text is what outcome() gives, either the type and
// value or the error message, so conversions and refusals share one table.
struct CastCase {
  // Only a label for failure messages; it is not parsed. The input and target fields decide what
  // runs.
  const char* sql;
  Value input;
  DataType target;
  const char* expected;
};

TEST(EvalCast, conversions_and_exact_refusals) {
  // Spaces around text are ignored when it is converted, but an error quotes the input as given,
  // as with ' x '. BOOLEAN takes integers but no REAL, and of the words tried here it accepts Yes
  // and off but not t. A NULL input gives NULL, and so does the NULL target for any input tried.
  const std::vector<CastCase> cases = {
      {"' 42 ' AS INTEGER", Value::text(" 42 "), TypeTag::Integer, "INTEGER 42"},
      {"'+7' AS INTEGER", Value::text("+7"), TypeTag::Integer, "INTEGER 7"},
      {"'9007199254740993' AS INTEGER", Value::text("9007199254740993"), TypeTag::Integer,
       "INTEGER 9007199254740993"},
      {"'1.9' AS INTEGER", Value::text("1.9"), TypeTag::Integer, "INTEGER 1"},
      {"'-1.9' AS INTEGER", Value::text("-1.9"), TypeTag::Integer, "INTEGER -1"},
      {"'1e30' AS INTEGER", Value::text("1e30"), TypeTag::Integer, "INTEGER 9223372036854775807"},
      {"'nan' AS INTEGER", Value::text("nan"), TypeTag::Integer, "invalid value: cannot cast 'nan' to INTEGER"},
      {"NaN AS INTEGER", Value::real(std::nan("")), TypeTag::Integer, "invalid value: integer out of range"},
      {"-NaN AS INTEGER", Value::real(-std::nan("")), TypeTag::Integer, "invalid value: integer out of range"},
      {"-inf AS INTEGER", Value::real(-HUGE_VAL), TypeTag::Integer, "INTEGER -9223372036854775808"},
      {"'abc' AS INTEGER", Value::text("abc"), TypeTag::Integer, "invalid value: cannot cast 'abc' to INTEGER"},
      {"' x ' AS INTEGER", Value::text(" x "), TypeTag::Integer, "invalid value: cannot cast ' x ' to INTEGER"},
      {"-1e30 AS INTEGER", Value::real(-1e30), TypeTag::Integer, "INTEGER -9223372036854775808"},
      {"2.5 AS INTEGER", Value::real(2.5), TypeTag::Integer, "INTEGER 2"},
      {"TRUE AS INTEGER", Value::boolean(true), TypeTag::Integer, "INTEGER 1"},
      {"DATE AS INTEGER", Value::date(1), TypeTag::Integer, "invalid value: cannot cast DATE to INTEGER"},
      {"' Yes ' AS BOOLEAN", Value::text(" Yes "), TypeTag::Boolean, "BOOLEAN TRUE"},
      {"'off' AS BOOLEAN", Value::text("off"), TypeTag::Boolean, "BOOLEAN FALSE"},
      {"'t' AS BOOLEAN", Value::text("t"), TypeTag::Boolean, "invalid value: cannot cast 't' to BOOLEAN"},
      {"2 AS BOOLEAN", Value::integer(2), TypeTag::Boolean, "BOOLEAN TRUE"},
      {"0.0 AS BOOLEAN", Value::real(0.0), TypeTag::Boolean, "invalid value: cannot cast REAL to BOOLEAN"},
      {"TRUE AS REAL", Value::boolean(true), TypeTag::Real, "REAL 1.0"},
      {"' 2.5e1 ' AS REAL", Value::text(" 2.5e1 "), TypeTag::Real, "REAL 25.0"},
      {"'0x10' AS REAL", Value::text("0x10"), TypeTag::Real, "invalid value: cannot cast '0x10' to REAL"},
      {"'abc' AS BLOB", Value::text("abc"), TypeTag::Blob, "BLOB X'616263'"},
      {"1 AS BLOB", Value::integer(1), TypeTag::Blob, "invalid value: cannot cast INTEGER to BLOB"},
      {"12 AS TEXT", Value::integer(12), TypeTag::Text, "TEXT 12"},
      {"'[1, 2, 3]' AS VECTOR(3)", Value::text("[1, 2, 3]"), DataType::vector(3), "VECTOR(3) [1,2,3]"},
      {"'[1, x]' AS VECTOR(2)", Value::text("[1, x]"), DataType::vector(2),
       "invalid value: invalid vector element: 'x'"},
      {"VECTOR(2) AS VECTOR(3)", Value::vector({1, 2}), DataType::vector(3),
       "invalid value: cannot cast VECTOR(2) to VECTOR(3) (dim mismatch)"},
      {"1 AS VECTOR(3)", Value::integer(1), DataType::vector(3), "invalid value: cannot cast INTEGER to VECTOR(3)"},
      {"'2024-02-29' AS DATE", Value::text("2024-02-29"), TypeTag::Date, "DATE 2024-02-29"},
      {"'garbage' AS DATE", Value::text("garbage"), TypeTag::Date, "invalid value: cannot cast TEXT to DATE"},
      {"1.5 AS INTERVAL", Value::real(1.5), TypeTag::Interval, "invalid value: cannot cast REAL to INTERVAL"},
      {"NULL AS INTEGER", Value(), TypeTag::Integer, "NULL"},
      {"1 AS NULL", Value::integer(1), TypeTag::Null, "NULL"},
  };
  for (const CastCase& c : cases) {
    EXPECT_EQ(outcome(eval_cast(c.input, c.target)), c.expected) << c.sql;
    // A flag that is present but not set must change neither values nor messages, so each case
    // runs through both functions against the same expectation.
    CancelFlag idle{false};
    EXPECT_EQ(outcome(eval_cast_with_interrupt(c.input, c.target, &idle)), c.expected) << c.sql << " (flag)";
  }
}

TEST(EvalCast, json_targets_keep_their_text_and_hide_parser_messages) {
  CancelFlag idle{false};
  // Runs the checks without a flag and with an idle one. The casts give both list elements the
  // same pointer type, which the braced list needs to deduce its own.
  for (const CancelFlag* flag : {static_cast<const CancelFlag*>(nullptr), static_cast<const CancelFlag*>(&idle)}) {
    // JSON keeps the input text as it is, with its spaces and with b before a.
    EXPECT_EQ(outcome(eval_cast_with_interrupt(Value::text("{\"b\": 1, \"a\": 2}"), TypeTag::Json, flag)),
              "JSON {\"b\": 1, \"a\": 2}");
    // The error names only the two types; nothing of what the JSON parser reported reaches the
    // caller.
    EXPECT_EQ(outcome(eval_cast_with_interrupt(Value::text("{oops"), TypeTag::Json, flag)),
              "invalid value: cannot cast TEXT to JSON");
    EXPECT_EQ(outcome(eval_cast_with_interrupt(Value::text("[1,"), TypeTag::Jsonb, flag)),
              "invalid value: cannot cast TEXT to JSONB");
  }
  const auto jsonb = eval_cast_with_interrupt(Value::text("{\"b\": 1, \"a\": [true]}"), TypeTag::Jsonb, &idle);
  ASSERT_TRUE(jsonb.has_value());
  // JSONB does not keep the input text: the keys come back in order, a before b, and without
  // spaces.
  EXPECT_EQ(outcome(eval_cast_with_interrupt(*jsonb, TypeTag::Text, &idle)), "TEXT {\"a\":[true],\"b\":1}");
  // Going on to JSON does not bring the first text back; it takes the JSONB form.
  EXPECT_EQ(outcome(eval_cast_with_interrupt(*jsonb, TypeTag::Json, &idle)), "JSON {\"a\":[true],\"b\":1}");
}

TEST(EvalCast, text_reads_as_the_text_form_of_a_tsvector_or_tsquery_but_is_not_stored_as_one) {
  CancelFlag idle{false};
  for (const CancelFlag* flag : {static_cast<const CancelFlag*>(nullptr), static_cast<const CancelFlag*>(&idle)}) {
    // Entries are given out of order on purpose. The text form sorts them, keeps positions with
    // their weight letters, and doubles the quote in it's again; that last entry has no position
    // at all.
    const auto vector = eval_cast_with_interrupt(Value::text("'b':2B 'a':1,3A 'it''s'"), TypeTag::TsVector, flag);
    ASSERT_TRUE(vector.has_value());
    EXPECT_EQ(outcome(eval_cast_with_interrupt(*vector, TypeTag::Text, flag)), "TEXT 'a':1,3A 'b':2B 'it''s'");
    // The query's text form is the input unchanged: the prefix mark, the weight and the
    // parentheses around the OR all survive.
    const auto query = eval_cast_with_interrupt(Value::text("'a':*B & !('b' | 'c')"), TypeTag::TsQuery, flag);
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(outcome(eval_cast_with_interrupt(*query, TypeTag::Text, flag)), "TEXT 'a':*B & !('b' | 'c')");
    // The offset counts from zero: in 'a':1,,2 the second comma is at 6, where a position should
    // stand.
    EXPECT_EQ(outcome(eval_cast_with_interrupt(Value::text("'a':1,,2"), TypeTag::TsVector, flag)),
              "invalid value: malformed tsvector text at offset 6: expected a position");
    // Unlike the tsvector message, this one gives no offset or reason, only the types.
    EXPECT_EQ(outcome(eval_cast_with_interrupt(Value::text("'a' &"), TypeTag::TsQuery, flag)),
              "invalid value: cannot cast TEXT to TSQUERY");
    EXPECT_EQ(outcome(eval_cast_with_interrupt(Value::integer(1), TypeTag::TsVector, flag)),
              "invalid value: cannot cast INTEGER to TSVECTOR");
  }
  // A column takes no TEXT for these types: storing converts through
  // Value::cast, which has no such conversion.
  EXPECT_FALSE(Value::cast(Value::text("'a':1"), DataType(TypeTag::TsVector)).has_value());
  EXPECT_FALSE(Value::cast(Value::text("'a'"), DataType(TypeTag::TsQuery)).has_value());
  // The text is valid for the target, so the flag alone can make this cast fail.
  CancelFlag tripped{true};
  EXPECT_EQ(outcome(eval_cast_with_interrupt(Value::text("'a':1"), TypeTag::TsVector, &tripped)),
            "storage error: the operation was cancelled");
}

// The flag has to be looked at before any shortcut. NULL would otherwise give NULL at once, and
// integer 1 to INTEGER needs no conversion, yet both must report the cancellation.
TEST(EvalCast, a_tripped_flag_is_the_cancellation_error_even_for_null) {
  CancelFlag tripped{true};
  for (const Value& v : {Value(), Value::text("{\"a\": 1}"), Value::integer(1)}) {
    for (const DataType target : {DataType(TypeTag::Integer), DataType(TypeTag::Json), DataType(TypeTag::Jsonb)}) {
      // The pairs include casts that would fail anyway, such as the JSON text to INTEGER; there
      // the cancellation must win over the conversion error.
      EXPECT_EQ(outcome(eval_cast_with_interrupt(v, target, &tripped)),
                "storage error: the operation was cancelled");
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::eval::test
