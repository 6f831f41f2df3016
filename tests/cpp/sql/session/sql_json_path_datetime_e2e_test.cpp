// SQL/JSON path datetime items through a connection: strings read without a
// template (offsets, zone abbreviations, years before the era and beyond four
// digits), templates (with the meridiem and era read from the input), the
// typed methods and their conversions, precision, comparisons, and the
// session zone that the _TZ functions and operators let a path use.
#include <string>
#include <vector>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace datetime_path_e2e {

// One path over one JSON document: what JSONB_PATH_QUERY_FIRST gives (the
// item as JSON text) or its exact message.
struct PathCase {
  // Pasted between single quotes and cast to jsonb, so a JSON string carries its own double quotes
  // and a single quote would end the SQL literal.
  const char* doc;
  // Also pasted into a single-quoted literal. A quote inside a template is escaped twice, once for
  // C++ and once for the path string.
  const char* path;
  // Owns its text because eval_error builds messages at run time. A JSON string keeps its quotes
  // here; lower-case null is a JSON null item, while NULL means the path gave no item.
  std::string expected;
};

// Adds the prefix that path evaluation errors carry, so the cases spell out just the part that
// differs.
std::string eval_error(std::string_view message) { return "invalid value: JSON path eval: " + std::string(message); }

// The queries read literals, so no table is needed. The state that matters is the session time
// zone: only the last test sets it, and results such as "05:00:00+00:00" in the others hold
// because the session starts at a zero offset.
class SqlJsonPathDatetimeE2e : public SqlE2e {
 protected:
  // The function named must take a document and a path and give one value per case. Callers pass a
  // _TZ name to run the same kind of case with the session zone in use.
  void expect_first(const std::vector<PathCase>& cases, std::string_view function = "JSONB_PATH_QUERY_FIRST") {
    for (const PathCase& c : cases) {
      // For the document "2024-1-5" and the path $.datetime() this builds SELECT
      // JSONB_PATH_QUERY_FIRST('"2024-1-5"'::jsonb, '$.datetime()').
      const std::string sql =
          std::string("SELECT ") + std::string(function) + "('" + c.doc + "'::jsonb, '" + c.path + "')";
      // rows() gives an error's message as text too, so values and errors are compared the same
      // way. A mismatch prints its statement and the loop goes on to the next case.
      EXPECT_EQ(rows(sql), c.expected) << sql;
    }
  }
};

// A leading minus counts years BC, and the output has a year 0, so the number shifts by one: -0044
// prints as -0043 and -0001 as 0000. The limits are tested from both sides: -4714-11-24 is read
// and the day before it refused, 5874897-12-31 is the last date, and a timestamp already ends with
// the year 294276.
TEST_F(SqlJsonPathDatetimeE2e, strings_are_recognised_without_a_template) {
  // A space may stand before a numeric offset but not before an abbreviation, so "12:00:00 +5" is
  // read and "12:00:00 EST" is not. The offset -0:30 keeps its sign although its hour is zero. In
  // the last case the path unwraps the array and fails on "x", although the first element is a
  // valid date: the first item is not returned before the rest have been evaluated.
  expect_first({
      {"\"2024-01-01 10:00:00.123400\"", "$.datetime()", "\"2024-01-01T10:00:00.1234\""},
      {"\"2024-01-01T10:00:00\"", "$.datetime()", "\"2024-01-01T10:00:00\""},
      {"\"  2024-01-01  \"", "$.datetime().type()", "\"date\""},
      {"\"2024-1-5\"", "$.datetime()", "\"2024-01-05\""},
      {"\"2024-01-01  1:2:3\"", "$.datetime().type()", "\"timestamp without time zone\""},
      {"\"10:00:00.5\"", "$.datetime().type()", "\"time without time zone\""},
      {"\"10:00:00+01\"", "$.datetime().type()", "\"time with time zone\""},
      {"\"2024-01-01T10:00:00-01\"", "$.datetime().type()", "\"timestamp with time zone\""},
      // Numeric offsets in their short forms.
      {"\"12:00:00 +5\"", "$.datetime()", "\"12:00:00+05:00\""},
      {"\"2024-01-01 10:00:00 +5:30\"", "$.datetime()", "\"2024-01-01T10:00:00+05:30\""},
      {"\"2020-01-01 12:00:00-0:30\"", "$.datetime()", "\"2020-01-01T12:00:00-00:30\""},
      {"\"10:00:00 7\"", "$.datetime()", "\"10:00:00+07:00\""},
      {"\"10:00:00+16\"", "$.datetime()", eval_error("datetime format is not recognized: \"10:00:00+16\"")},
      {"\"10:00:00+05:30:00\"", "$.datetime()", eval_error("datetime format is not recognized: \"10:00:00+05:30:00\"")},
      // Zone abbreviations: fixed ones, and ones read in a named zone at that date.
      {"\"12:00:00EST\"", "$.datetime()", "\"12:00:00-05:00\""},
      {"\"2024-01-01T10:00:00Z\"", "$.datetime()", "\"2024-01-01T10:00:00+00:00\""},
      {"\"2024-01-01T10:00:00utc\"", "$.datetime()", "\"2024-01-01T10:00:00+00:00\""},
      {"\"2024-06-01 12:00:00MSK\"", "$.datetime()", "\"2024-06-01T12:00:00+03:00\""},
      {"\"12:00:00 EST\"", "$.datetime()", eval_error("datetime format is not recognized: \"12:00:00 EST\"")},
      {"\"12:00:00XYZ\"", "$.datetime()", eval_error("datetime format is not recognized: \"12:00:00XYZ\"")},
      // Years before the era are astronomical; years beyond four digits.
      {"\"-0044-03-15\"", "$.datetime()", "\"-0043-03-15\""},
      {"\"-0001-01-01\"", "$.datetime()", "\"0000-01-01\""},
      {"\"-4714-11-24\"", "$.datetime()", "\"-4713-11-24\""},
      {"\"-4714-11-23\"", "$.datetime()", eval_error("datetime format is not recognized: \"-4714-11-23\"")},
      {"\"+2024-01-01\"", "$.datetime()", "\"2024-01-01\""},
      {"\"10000-01-01\"", "$.datetime()", "\"10000-01-01\""},
      {"\"5874897-12-31\"", "$.datetime()", "\"5874897-12-31\""},
      {"\"5874898-01-01\"", "$.datetime()", eval_error("datetime format is not recognized: \"5874898-01-01\"")},
      {"\"294276-12-31 23:59:59\"", "$.datetime()", "\"294276-12-31T23:59:59\""},
      {"\"294277-01-01 00:00:00\"", "$.datetime()",
       eval_error("datetime format is not recognized: \"294277-01-01 00:00:00\"")},
      // Dates and times that do not exist.
      {"\"2024-02-30\"", "$.datetime()", eval_error("datetime format is not recognized: \"2024-02-30\"")},
      {"\"24:00:00\"", "$.datetime()", eval_error("datetime format is not recognized: \"24:00:00\"")},
      {"\"10:00:00.1234567\"", "$.datetime()", eval_error("datetime format is not recognized: \"10:00:00.1234567\"")},
      {"1", "$.datetime()", eval_error("jsonpath item method .datetime() can only be applied to a string")},
      {"[\"2024-01-01\", \"x\"]", "$.datetime()", eval_error("datetime format is not recognized: \"x\"")},
  });
}

// Fields that a template leaves out come from 1970-01-01, so "September 05" becomes 1970-09-05 and
// the month "xii" alone 1970-12-01. A lone Y digit 5 gives 2025. J reads its digits but does not
// move the date, which stays 1970-01-01.
TEST_F(SqlJsonPathDatetimeE2e, templates_read_their_fields) {
  // SSSSS counts seconds since midnight: 03661 is 3600 + 60 + 1, or 01:01:01, while 99999 reaches
  // hour 27 and is refused. MM takes two characters, so "2-05" hands it "2-" and fails. The era in
  // the input wins over the one in the template: "0044 BC" under AD is year -43. Letter case is
  // free for the meridiem, but the dots must match the keyword's form.
  expect_first({
      {"\"05/02/2024\"", "$.datetime(\"DD/MM/YYYY\")", "\"2024-02-05\""},
      {"\" 2024-02-29 \"", "$.datetime(\"YYYY-MM-DD\")", "\"2024-02-29\""},
      {"\"Feb 05 2024\"", "$.datetime(\"Mon DD YYYY\").type()", "\"date\""},
      {"\"September 05\"", "$.datetime(\"MONTH DD\")", "\"1970-09-05\""},
      {"\"xii\"", "$.datetime(\"RM\")", "\"1970-12-01\""},
      {"\"Tuesday 05 03 2024\"", "$.datetime(\"DY DD MM YYYY\")", "\"2024-03-05\""},
      {"\"5\"", "$.datetime(\"Y\")", "\"2025-01-01\""},
      {"\"03661\"", "$.datetime(\"SSSSS\")", "\"01:01:01\""},
      {"\"2024-01-02 03:04:05.120\"", "$.datetime(\"YYYY-MM-DD HH24:MI:SS.FF3\")", "\"2024-01-02T03:04:05.12\""},
      {"\"2024-01-02T03:04:05\"", "$.datetime(\"YYYY-MM-DD\\\"T\\\"HH24:MI:SS\")", "\"2024-01-02T03:04:05\""},
      {"\"2024-01-02 03:04 -00:30\"", "$.datetime(\"YYYY-MM-DD HH24:MI TZH:TZM\")", "\"2024-01-02T03:04:00-00:30\""},
      {"\"2024-01-02 03:04 +05:30\"", "$.datetime(\"YYYY-MM-DD HH24:MI OF\")", "\"2024-01-02T03:04:00+05:30\""},
      {"\"10:30 +3\"", "$.datetime(\"HH24:MI TZH\").type()", "\"time with time zone\""},
      {"\"123\"", "$.datetime(\"J\")", "\"1970-01-01\""},
      // The meridiem and the era come from the input, in the keyword's form.
      {"\"12:15 AM\"", "$.datetime(\"HH:MI AM\")", "\"00:15:00\""},
      {"\"10:30 PM\"", "$.datetime(\"HH:MI AM\")", "\"22:30:00\""},
      {"\"10:30 pM\"", "$.datetime(\"HH:MI am\")", "\"22:30:00\""},
      {"\"10:30 p.m.\"", "$.datetime(\"HH:MI A.M.\")", "\"22:30:00\""},
      {"\"0044 BC\"", "$.datetime(\"YYYY AD\")", "\"-000043-01-01\""},
      {"\"0044 AD\"", "$.datetime(\"YYYY BC\")", "\"0044-01-01\""},
      {"\"10:30 XX\"", "$.datetime(\"HH:MI AM\")", eval_error("invalid value \"XX\" for \"AM\"")},
      {"\"10:30 PM\"", "$.datetime(\"HH:MI A.M.\")", eval_error("invalid value \"PM\" for \"A.M.\"")},
      {"\"0044 B\"", "$.datetime(\"YYYY BC\")", eval_error("invalid value \"B\" for \"BC\"")},
      // Template errors come before the input is looked at.
      {"\"05\"", "$.datetime(\"DDSP\")", eval_error("template directive SP is not supported by jsonpath")},
      {"\"05\"", "$.datetime(\"\\\"abc\")", eval_error("invalid datetime template: unterminated literal")},
      {"\"05\"", "$.datetime(\"FM\")", eval_error("invalid datetime format separator: \"?\"")},
      {"\"2024-01-02 T 03:04:05\"", "$.datetime(\"YYYY-MM-DD T HH24:MI:SS\")",
       eval_error("invalid datetime format separator: \"T\"")},
      // "TH" after a keyword is its ordinal suffix, so "DDTHH24" stops at the H.
      {"\"2024-01-02T03:04:05\"", "$.datetime(\"YYYY-MM-DDTHH24:MI:SS\")",
       eval_error("invalid datetime format separator: \"H\"")},
      {"\"2024\"", "$.datetime(\"YYYY TZH\")", eval_error("datetime format is zoned but not timed")},
      {"\"+01:00\"", "$.datetime(\"TZH:TZM\")",
       eval_error("invalid datetime template: template has no date or time fields")},
      // Matching errors, then range errors.
      {"\"2024-2-05\"", "$.datetime(\"YYYY-MM-DD\")", eval_error("invalid value \"2-\" for \"MM\"")},
      {"\"2024-02-05x\"", "$.datetime(\"YYYY-MM-DD\")",
       eval_error("trailing characters remain in input string after datetime format")},
      {"\"2024-02\"", "$.datetime(\"YYYY-MM-DD\")", eval_error("input string is too short for datetime format")},
      {"\"05-02-2024\"", "$.datetime(\"DD/MM/YYYY\")", eval_error("unmatched format character \"/\"")},
      {"\"Fbr 05 2024\"", "$.datetime(\"Mon DD YYYY\")", eval_error("invalid datetime input: unknown month: Fbr")},
      {"\"2023-02-29\"", "$.datetime(\"YYYY-MM-DD\")",
       eval_error("invalid datetime input: date: day 29 is out of range 1..28 for 2023-02")},
      {"\"99999\"", "$.datetime(\"SSSSS\")", eval_error("invalid datetime input: time: hour 27 is out of range 0..23")},
  });
}

// Each conversion starts from a string, so .date() after .datetime() is refused. A date becomes a
// timestamp at midnight without a zone, but going between zoned and unzoned kinds needs one. That
// is why .timestamp_tz() of a plain date and .time() of a zoned time fail here.
TEST_F(SqlJsonPathDatetimeE2e, typed_methods_convert_and_round) {
  // Timestamps round as a distance from 2000-01-01, which is the zero that halves move away from.
  // Half a second after midnight in 2020 goes up to :01, while 1999-12-31T23:59:59.5 lies at -0.5
  // s and goes to -1 s, or 23:59:59. A precision of 100 is clamped to 6, but 2147483648 does not
  // fit an integer and is an error. In the +05:30 case the UTC side rounds to 18:30:00 and stays
  // in range; only the local side would reach the year 294277.
  expect_first({
      {"\"2024-01-01T10:00:00\"", "$.time()", "\"10:00:00\""},
      {"\"2024-01-01T10:00:00\"", "$.date()", "\"2024-01-01\""},
      {"\"2024-01-01\"", "$.timestamp()", "\"2024-01-01T00:00:00\""},
      {"\"2024-01-01T10:00:00+05:00\"", "$.time_tz()", "\"05:00:00+00:00\""},
      {"\"10:00:00\"", "$.date()", eval_error("date format is not recognized: \"10:00:00\"")},
      {"\"5874897-12-31\"", "$.timestamp()", eval_error("timestamp format is not recognized: \"5874897-12-31\"")},
      {"\"2024-01-01\"", "$.timestamp_tz()",
       eval_error("cannot convert value from date to timestamptz without time zone usage")},
      {"\"10:00:00+03\"", "$.time()", eval_error("cannot convert value from timetz to time without time zone usage")},
      {"\"2024-01-01\"", "$.datetime().date()",
       eval_error("jsonpath item method .date() can only be applied to a string")},
      // Precision: clamped to 0..6, halves away from zero.
      {"\"23:59:59.5\"", "$.time(0)", "\"24:00:00\""},
      {"\"10:00:00.12345\"", "$.time(3)", "\"10:00:00.123\""},
      {"\"10:00:00.12345\"", "$.time(100)", "\"10:00:00.12345\""},
      {"\"10:00:00\"", "$.time(2147483648)",
       eval_error("time precision of jsonpath item method .time() is out of range for type integer")},
      {"\"2020-01-01T00:00:00.5\"", "$.timestamp(0)", "\"2020-01-01T00:00:01\""},
      {"\"1999-12-31T23:59:59.5\"", "$.timestamp(0)", "\"1999-12-31T23:59:59\""},
      {"\"2020-01-01T23:59:59.999+05:00\"", "$.timestamp_tz(2)", "\"2020-01-02T00:00:00+05:00\""},
      {"\"294276-12-31T23:59:59.5\"", "$.timestamp(0)", eval_error("invalid datetime input: 294276-12-31T23:59:59.5")},
      // Rounding must not carry the local side past the last day either.
      {"\"294276-12-31T23:59:59.9+05:30\"", "$.timestamp_tz(0)",
       eval_error("invalid datetime input: 294276-12-31T23:59:59.9+05:30")},
  });
}

// A datetime item keeps its own type until .string() turns it into text. Comparing it with a plain
// string, or using starts with on it, is therefore unknown and prints as a JSON null, not as false
// or an error.
TEST_F(SqlJsonPathDatetimeE2e, datetime_items_are_neither_strings_nor_numbers) {
  // The same member access is tried in both modes: the default lax mode yields no item, hence
  // NULL, while strict raises the error. .size() counts a single item as an array of one.
  expect_first({
      {"\"2024-01-01\"", "$.datetime().string()", "\"2024-01-01\""},
      {"\"2024-01-01\"", "$.datetime().size()", "1"},
      {"\"2024-01-01\"", "$.datetime().a", "NULL"},
      {"\"2024-01-01\"", "strict $.datetime().a",
       eval_error("jsonpath member accessor can only be applied to an object")},
      {"\"2024-01-01\"", "$.datetime().double()",
       eval_error("jsonpath item method .double() can only be applied to a string or numeric value")},
      {"\"2024-01-01\"", "$.datetime().datetime()",
       eval_error("jsonpath item method .datetime() can only be applied to a string")},
      {"\"2024-01-01\"", "$.datetime() starts with \"2024\"", "null"},
      {"\"2024-01-01\"", "$.datetime() == \"2024-01-01\"", "null"},
  });
}

// Two zoned or two unzoned values compare without a session zone; one of each is an error outside
// the _TZ functions. A date and a time have no common order, so that comparison is unknown and
// gives null.
TEST_F(SqlJsonPathDatetimeE2e, comparisons_need_the_zone_only_across_zoned_and_unzoned) {
  // Both elements name the same moment when the session is at a zero offset, so the document fits
  // the error case and the _TZ cases below.
  const char* date_and_instant = "[\"2024-01-01\",\"2024-01-01T00:00:00+00:00\"]";
  // 10:00:00+02 and 08:00:00+00 are the same instant, yet < is true: the tie is broken by the
  // offset, and the one further east sorts first.
  expect_first({
      {date_and_instant, "$[0].datetime() < $[1].datetime()",
       eval_error("cannot convert value from date to timestamptz without time zone usage")},
      {"[\"10:00:00\",\"08:00:00+00\"]", "$[0].datetime() < $[1].datetime()",
       eval_error("cannot convert value from time to timetz without time zone usage")},
      {"[\"2024-01-01\",\"2024-01-01T00:00:00\"]", "$[0].datetime() == $[1].datetime()", "true"},
      {"[\"10:00:00+02\",\"08:00:00+00\"]", "$[0].datetime() < $[1].datetime()", "true"},
      {"[\"2024-01-01\",\"10:00:00\"]", "$[0].datetime() < $[1].datetime()", "null"},
      {"[\"2024-01-01\",\"2023-01-01\"]", "$[*].datetime() ? (@ > \"2023-06-01\".datetime())", "\"2024-01-01\""},
  });
  // With the zone allowed, the date becomes midnight at offset zero, which equals the second
  // element. So < is false and == is true where the plain function raised an error.
  expect_first({{date_and_instant, "$[0].datetime() < $[1].datetime()", "false"},
                {date_and_instant, "$[0].datetime() == $[1].datetime()", "true"}},
               "JSONB_PATH_QUERY_TZ");
  // The date is placed at 00:00 in the session zone, one hour before the 01:00:00+00 it is
  // compared with, so the predicates hold. The last case passes TRUE as the silent argument and
  // still expects the error.
  expect_rows({
      {"SELECT JSONB_PATH_EXISTS_TZ('[\"2024-01-01\"]'::jsonb, '$[*] ? (@.datetime() < "
       "\"2024-01-01T01:00:00+00\".datetime())')",
       "TRUE"},
      {"SELECT JSONB_PATH_MATCH_TZ('[\"2024-01-01\"]'::jsonb, '$[0].datetime() < "
       "\"2024-01-01T01:00:00+00\".datetime()')",
       "TRUE"},
      {"SELECT JSONB_PATH_QUERY_ARRAY_TZ('[\"2024-01-01\",\"10:00:00\"]'::jsonb, '$[0].timestamp_tz()')",
       "[\"2024-01-01T00:00:00+00:00\"]"},
      {"SELECT '[\"2024-01-01\"]'::jsonb @?_tz '$[*].timestamp_tz()', '[\"2024-01-01\"]'::jsonb @@_tz "
       "'$[0].datetime() < \"2024-01-01T01:00:00+00\".datetime()'",
       "TRUE|TRUE"},
      // The zone error is never silenced.
      {"SELECT JSONB_PATH_EXISTS('[\"2024-01-01\"]'::jsonb, '$[0].timestamp_tz()', NULL, TRUE)",
       "invalid value: JSON path eval: cannot convert value from date to timestamptz without time zone usage"},
  });
}

// New York skips from 02:00 to 03:00 on 2024-03-10, so 02:30 does not exist and takes the offset
// in force before the jump, -05:00. On 2024-11-03 the time 01:30 happens twice, first at -04:00
// and then at -05:00, and the later one is taken.
TEST_F(SqlJsonPathDatetimeE2e, the_session_zone_places_local_times_before_gaps_and_after_folds) {
  // Stops the test if the zone is not set, since the offsets expected below depend on it.
  ASSERT_EQ(exec("SET TIME ZONE 'America/New_York'"), "ok");
  // 03:30 UTC in July is 23:30 of the day before at -04:00, which moves the date as well. A zoned
  // time without a date just loses its offset: 10:00:00+03 stays 10:00:00. In the comparison,
  // local midnight is 04:00:00 UTC, one second after the other value; at a zero offset the answer
  // would be false.
  expect_first(
      {
          {"\"2024-03-10 02:30:00\"", "$.timestamp_tz()", "\"2024-03-10T02:30:00-05:00\""},
          {"\"2024-11-03 01:30:00\"", "$.timestamp_tz()", "\"2024-11-03T01:30:00-05:00\""},
          {"\"2024-07-01\"", "$.timestamp_tz()", "\"2024-07-01T00:00:00-04:00\""},
          {"\"2024-07-01T03:30:00+00:00\"", "$.date()", "\"2024-06-30\""},
          {"\"2024-07-01T03:30:00+00:00\"", "$.timestamp()", "\"2024-06-30T23:30:00\""},
          {"\"2024-07-01T03:30:00+00:00\"", "$.time()", "\"23:30:00\""},
          {"\"10:00:00+03\"", "$.time()", "\"10:00:00\""},
          {"[\"2024-07-01\",\"2024-07-01T03:59:59+00\"]", "$[0].datetime() > $[1].datetime()", "true"},
      },
      "JSONB_PATH_QUERY_FIRST_TZ");
  // .time_tz() of an instant reads the session zone even outside the _TZ forms.
  expect_first({{"\"2024-01-01T10:00:00+05:00\"", "$.time_tz()", "\"00:00:00-05:00\""}});
}

}  // namespace datetime_path_e2e
}  // namespace orvanta::sql::session::test
