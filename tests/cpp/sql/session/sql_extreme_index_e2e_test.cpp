// Index and count arguments at the ends of the 64-bit range, through SQL on a
// connection: every JSON writer, reader and deleter that takes an array
// position, the SQL/JSON path subscripts and SUBSTR. An index is the caller's
// number, so negating it or adding a length to it must never overflow into a
// position inside (or before) the array.
//
// Where PostgreSQL 15 answers, the answers below are its answers (its text
// paths take 32-bit positions, so the 64-bit ends answer as its 32-bit ends
// do: before the start, past the end). SUBSTR follows this dialect's window
// rules, which count a negative start from the end.
#include <gtest/gtest.h>

#include <string>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlExtremeIndex : public SqlE2e {};

// What [1, 2] becomes or gives with the last path step at `index`.
struct ArrayIndexCase {
  const char* index;
  const char* set;           // create_missing true (the default)
  const char* set_existing;  // create_missing false
  const char* insert;        // before the position
  const char* insert_after;
  const char* element;       // NULL when there is none
  const char* removed;
};

constexpr const char* kMin = "-9223372036854775808";
constexpr const char* kMax = "9223372036854775807";

const ArrayIndexCase kArrayIndexCases[] = {
    {kMin, "[5,1,2]", "[1,2]", "[5,1,2]", "[5,1,2]", "NULL", "[1,2]"},
    {"-9223372036854775807", "[5,1,2]", "[1,2]", "[5,1,2]", "[5,1,2]", "NULL", "[1,2]"},
    {"-2147483648", "[5,1,2]", "[1,2]", "[5,1,2]", "[5,1,2]", "NULL", "[1,2]"},
    {"-3", "[5,1,2]", "[1,2]", "[5,1,2]", "[5,1,2]", "NULL", "[1,2]"},
    {"-2", "[5,2]", "[5,2]", "[5,1,2]", "[1,5,2]", "1", "[2]"},
    {"-1", "[1,5]", "[1,5]", "[1,5,2]", "[1,2,5]", "2", "[1]"},
    {"0", "[5,2]", "[5,2]", "[5,1,2]", "[1,5,2]", "1", "[2]"},
    {"1", "[1,5]", "[1,5]", "[1,5,2]", "[1,2,5]", "2", "[1]"},
    {"2", "[1,2,5]", "[1,2]", "[1,2,5]", "[1,2,5]", "NULL", "[1,2]"},
    {"2147483647", "[1,2,5]", "[1,2]", "[1,2,5]", "[1,2,5]", "NULL", "[1,2]"},
    {"9223372036854775806", "[1,2,5]", "[1,2]", "[1,2,5]", "[1,2,5]", "NULL", "[1,2]"},
    {kMax, "[1,2,5]", "[1,2]", "[1,2,5]", "[1,2,5]", "NULL", "[1,2]"},
};

std::string repeated(const char* answer, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? "|" : "") + std::string(answer);
  return out;
}

// The writers once negated the index to test "before the start", which for
// the most negative one overflowed and inserted far outside the array.
TEST_F(SqlExtremeIndex, ArrayWritersPlaceEveryIndexAtAnEndOrInside) {
  for (const ArrayIndexCase& c : kArrayIndexCases) {
    const std::string i = c.index;
    const std::string brace = "'{" + i + "}'", dollar = "'$[" + i + "]'";
    const std::string jsonb = "CAST('[1, 2]' AS JSONB)", json = "CAST('[1, 2]' AS JSON)";
    const std::string five = "CAST('5' AS JSONB)";
    // One path written four ways: a brace list, a dollar path, an INTEGER,
    // and as the second step under an object member.
    EXPECT_EQ(rows("SELECT JSONB_SET(" + jsonb + ", " + brace + ", " + five + "), JSON_SET(" + json + ", " + brace +
                   ", 5), JSONB_SET(" + jsonb + ", " + dollar + ", " + five + "), JSONB_SET(" + jsonb + ", " + i +
                   ", " + five + ")"),
              repeated(c.set, 4))
        << i;
    EXPECT_EQ(rows("SELECT JSONB_SET(" + jsonb + ", " + brace + ", " + five + ", false), JSON_SET(" + json + ", " +
                   dollar + ", 5, false)"),
              repeated(c.set_existing, 2))
        << i;
    EXPECT_EQ(rows("SELECT JSONB_INSERT(" + jsonb + ", " + brace + ", " + five + "), JSON_INSERT(" + json + ", " + i +
                   ", 5, false)"),
              repeated(c.insert, 2))
        << i;
    EXPECT_EQ(rows("SELECT JSONB_INSERT(" + jsonb + ", " + brace + ", " + five + ", true), JSON_INSERT(" + json +
                   ", " + dollar + ", 5, true), JSONB_INSERT(" + jsonb + ", " + i + ", " + five + ", true)"),
              repeated(c.insert_after, 3))
        << i;
    EXPECT_EQ(rows("SELECT JSONB_SET(CAST('{\"a\": [1, 2]}' AS JSONB), '{a," + i + "}', " + five + ") -> 'a'"),
              c.set)
        << i;
  }
}

TEST_F(SqlExtremeIndex, ArrayReadersAndDeletersFindNothingOutsideTheArray) {
  for (const ArrayIndexCase& c : kArrayIndexCases) {
    const std::string i = c.index;
    const std::string brace = "'{" + i + "}'";
    for (const char* type : {"JSONB", "JSON"}) {
      const std::string doc = std::string("CAST('[1, 2]' AS ") + type + ")";
      EXPECT_EQ(rows("SELECT " + doc + " -> " + i + ", " + doc + " ->> " + i + ", " + doc + " #> " + brace + ", " +
                     doc + " #>> " + brace + ", JSON_EXTRACT(" + doc + ", '$[" + i + "]'), " +
                     type + "_EXTRACT_PATH(" + doc + ", '" + i + "')"),
                repeated(c.element, 6))
          << type << " " << i;
      EXPECT_EQ(rows("SELECT " + doc + " #- " + brace + ", " + doc + " - " + i), repeated(c.removed, 2))
          << type << " " << i;
    }
  }
}

// SQL/JSON path subscripts are 32-bit: a 64-bit end is refused, a 32-bit
// end lies outside a short array.
TEST_F(SqlExtremeIndex, PathSubscriptsRefuseWhatIsOutOfIntegerRange) {
  const std::string range = "invalid value: JSON path eval: jsonpath array subscript is out of integer range";
  const std::string bounds = "invalid value: JSON path eval: jsonpath array subscript is out of bounds";
  const auto query = [&](const std::string& path) {
    return rows("SELECT JSONB_PATH_QUERY_ARRAY(CAST('[1, 2]' AS JSONB), '" + path + "')");
  };
  for (const char* i : {kMin, "-9223372036854775807", "9223372036854775806", kMax}) {
    const std::string n = std::string(i).substr(i[0] == '-' ? 1 : 0);
    for (const std::string& path : {"lax $[" + std::string(i) + "]", "strict $[" + std::string(i) + "]",
                                    "lax $[last - " + n + "]", "lax $[last + " + n + "]",
                                    "lax $[" + std::string(i) + " to last]", "lax $[0 to " + std::string(i) + "]"}) {
      EXPECT_EQ(query(path), range) << path;
    }
  }
  const std::vector<SqlCase> cases = {
      {"lax $[-2147483648]", "[]"},
      {"strict $[-2147483648]", ""},
      {"lax $[2147483647]", "[]"},
      {"strict $[2147483647]", ""},
      {"lax $[last - 2147483648]", "[]"},
      {"lax $[last - 2147483647]", "[]"},
      {"lax $[-2147483648 to last]", "[1,2]"},
      {"lax $[0 to 2147483647]", "[1,2]"},
      {"lax $[2147483647 to last]", "[]"},
      {"lax $[0 to -2147483648]", "[]"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(query(c.sql), *c.expected ? c.expected : bounds) << c.sql;
}

// SUBSTR's start and length at the ends of the range: the window is worked
// out without overflow and always lies inside the text.
TEST_F(SqlExtremeIndex, SubstrWindowsAtTheEndsOfTheRange) {
  const std::vector<SqlCase> cases = {
      {"SUBSTR('hello', -9223372036854775808)", "hello"},
      {"SUBSTR('hello', 9223372036854775807)", ""},
      {"SUBSTR('hello', -9223372036854775808, 9223372036854775807)", "hell"},
      {"SUBSTR('hello', -9223372036854775807, 9223372036854775807)", "hello"},
      {"SUBSTR('hello', -9223372036854775808, 9223372036854775806)", "hel"},
      {"SUBSTR('hello', -9223372036854775808, -9223372036854775808)", ""},
      {"SUBSTR('hello', -9223372036854775808, 3)", ""},
      {"SUBSTR('hello', 9223372036854775807, -9223372036854775808)", "hello"},
      {"SUBSTR('hello', 9223372036854775806, -9223372036854775807)", "hello"},
      {"SUBSTR('hello', 9223372036854775807, 9223372036854775807)", ""},
      {"SUBSTR('hello', 3, -9223372036854775808)", "he"},
      {"SUBSTR('hello', -3, -9223372036854775808)", "he"},
      {"SUBSTR('hello', 0, -9223372036854775808)", ""},
      {"SUBSTR('hello', 0, 9223372036854775807)", "hello"},
      {"SUBSTR('hello', -3, 9223372036854775807)", "llo"},
      {"SUBSTR(CAST('hello' AS BLOB), -9223372036854775808, 9223372036854775807) = CAST('hell' AS BLOB)", "TRUE"},
      {"SUBSTR(CAST('hello' AS BLOB), 9223372036854775807, -9223372036854775808) = CAST('hello' AS BLOB)", "TRUE"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(rows(std::string("SELECT ") + c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace orvanta::sql::session::test
