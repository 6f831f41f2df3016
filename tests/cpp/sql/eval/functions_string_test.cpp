// String and miscellaneous functions: character counting over UTF-8, the
// substring window, trims, NULL rules, collations in GREATEST/LEAST/MIN/MAX,
// RANDOM's range and per-thread sequences, and the result-size limit.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scalar_function_test_util.h"
#include "sql/rows/column_map.h"
#include "sql/eval/siphash.h"

namespace orvanta::sql::eval::test {
namespace {

// Runs text functions, the extremum functions and RANDOM through SQL and compares the rendered
// result or error. Most tests are tables of SQL and expected text, with blobs passed as expression
// trees. The column test also binds a scope, because there the collation comes from a column's
// definition and not from the SQL. The hash test stands apart and calls siphash13 directly on raw
// bytes.
TEST(StringFunctions, results_and_null_rules) {
  // Case mapping touches ASCII letters alone, so Ä and ß stay. Positions count characters: in
  // 'héllo' the first 'l' is the fourth byte but INSTR gives 3. REPLACE scans left to right
  // without overlap, so 'aaa' becomes 'b' plus the leftover 'a'; an empty search text returns the
  // input even if the replacement is NULL. The second argument of the trims is a set of
  // characters, not a prefix: LTRIM('abcba', 'ab') drops a and b and stops at c.
  const std::vector<SqlCase> cases = {
      {"LOWER('ÄB')", "TEXT Äb"},
      {"LOWER('ÀBC')", "TEXT Àbc"},
      {"UPPER('straße')", "TEXT STRAßE"},
      {"UPPER(1.5)", "TEXT 1.5"},
      {"LOWER(NULL)", "NULL"},
      {"LENGTH('héllo')", "INTEGER 5"},
      {"LENGTH(123)", "INTEGER 3"},
      {"LENGTH(TRUE)", "INTEGER 4"},
      {"LENGTH(NULL)", "NULL"},
      {"INSTR('héllo', 'l')", "INTEGER 3"},
      {"INSTR('abc', '')", "INTEGER 1"},
      {"INSTR('abc', 'z')", "INTEGER 0"},
      {"INSTR(12345, 34)", "INTEGER 3"},
      {"INSTR(NULL, 'a')", "NULL"},
      {"REPLACE('aaa', 'aa', 'b')", "TEXT ba"},
      {"REPLACE('abc', '', NULL)", "TEXT abc"},
      {"REPLACE('abc', 'b', NULL)", "NULL"},
      {"REPLACE('a.b.c', '.', '--')", "TEXT a--b--c"},
      {"REPLACE(NULL, 'a', 'b')", "NULL"},
      {"TRIM('  x  ')", "TEXT x"},
      {"TRIM(' x\t')", "TEXT x\t"},
      {"TRIM('xxhixx', 'x')", "TEXT hi"},
      {"LTRIM('abcba', 'ab')", "TEXT cba"},
      {"RTRIM('abcba', 'ab')", "TEXT abc"},
      {"TRIM('éaé', 'é')", "TEXT a"},
      {"TRIM('xx', 'x')", "TEXT "},
      {"TRIM('x', NULL)", "NULL"},
      {"RTRIM(NULL)", "NULL"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
  // A blob is measured in bytes, so a zero byte counts and invalid UTF-8 does not matter.
  expect_tree_cases({{"LENGTH(x'00ff')", fn("LENGTH", {blob({0x00, 0xff})}), "INTEGER 2"}});
}

TEST(StringFunctions, substr_windows) {
  // The window is laid over positions that may lie outside the text, then clipped. With start -7
  // on five characters it begins at 5 - 7 + 1 = -1, and length 3 covers -1, 0 and 1, leaving 'h'.
  // A negative length takes the characters before the start: (4, -2) covers 2 and 3, 'el'. The
  // extreme starts and lengths check that this arithmetic does not overflow.
  const std::vector<SqlCase> cases = {
      {"SUBSTR('hello', 2, 3)", "TEXT ell"},
      {"SUBSTR('hello', -3)", "TEXT llo"},
      {"SUBSTR('hello', 0, 2)", "TEXT h"},
      {"SUBSTR('hello', -7, 3)", "TEXT h"},
      {"SUBSTR('hello', -7, -1)", "TEXT "},
      {"SUBSTR('hello', 4, -2)", "TEXT el"},
      {"SUBSTR('hello', 9)", "TEXT "},
      {"SUBSTR('hello', -9223372036854775807 - 1)", "TEXT hello"},
      {"SUBSTR('hello', 1, -9223372036854775808)", "TEXT "},
      {"SUBSTR('hello', 9223372036854775807, 9223372036854775807)", "TEXT "},
      {"SUBSTRING('héllo', 2, 1)", "TEXT é"},
      {"SUBSTR(12345, 2, 2)", "TEXT 23"},
      {"SUBSTR('abc', '1')", "type mismatch: expected INTEGER, got TEXT"},
      {"SUBSTR('abc', 1, 1.5)", "type mismatch: expected INTEGER, got REAL"},
      {"SUBSTR('abc', NULL)", "NULL"},
      {"SUBSTR(NULL, 'x')", "NULL"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
  expect_tree_cases({
      {"SUBSTR(x'0102030405', 2, 2)", fn("SUBSTR", {blob({1, 2, 3, 4, 5}), i(2), i(2)}), "BLOB X'0203'"},
      {"SUBSTR(x'0102030405', -2)", fn("SUBSTR", {blob({1, 2, 3, 4, 5}), i(-2)}), "BLOB X'0405'"},
  });
}

TEST(StringFunctions, greatest_least_min_max) {
  // GREATEST and LEAST skip NULLs; MAX and MIN with several arguments return NULL if one is NULL.
  // In the last row NOCASE puts 'ABD' above 'abc', while byte order would pick 'abc', as 'a' is
  // 0x61 and 'A' is 0x41.
  const std::vector<SqlCase> cases = {
      {"GREATEST(NULL, 3, NULL, 7)", "INTEGER 7"},
      {"LEAST(NULL, NULL)", "NULL"},
      {"LEAST(3, 1.5, 2)", "REAL 1.5"},
      {"MAX(3, NULL)", "NULL"},
      {"MAX(1, 5, 3)", "INTEGER 5"},
      {"MIN(4, 2, 8)", "INTEGER 2"},
      {"GREATEST('abc', 'ABD' COLLATE NOCASE)", "TEXT ABD"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

TEST(StringFunctions, a_nocase_column_decides_the_comparison) {
  const ColumnMap map(columns({{"name", Collation::NoCase}}));
  // Holds one value per column of the map, in the same order, so name reads as 'B'.
  const std::vector<Value> row = {Value::text("B")};
  EvalScope scope;
  scope.columns = &map;
  scope.row = row;
  // Under NOCASE 'B' and 'b' tie, and the tie rule picks the result. In byte order 'b' is greater,
  // so GREATEST and MAX would return 'b' and MIN 'B'; those three lines show that the column's
  // collation was used.
  EXPECT_EQ(eval_sql("GREATEST(name, 'b')", scope), "TEXT B");  // equal: the first stays
  EXPECT_EQ(eval_sql("LEAST(name, 'b')", scope), "TEXT B");
  EXPECT_EQ(eval_sql("MIN(name, 'b')", scope), "TEXT b");  // equal: the later wins
  EXPECT_EQ(eval_sql("MAX(name, 'b')", scope), "TEXT B");
  EXPECT_EQ(eval_sql("MAX('a', 'B')"), "TEXT a");  // binary order without a collation
}

TEST(StringFunctions, replace_refuses_an_oversize_result_before_building_it) {
  // The inner call builds 1 MiB of 'b'; the outer would make each 'b' 1025
  // bytes, just over the 1 GiB value limit, and is refused before building.
  const std::string sql = "REPLACE(REPLACE('" + std::string(1024, 'a') + "', 'a', '" + std::string(1024, 'b') +
                          "'), 'b', '" + std::string(1025, 'c') + "')";
  // The inner result has 1024 x 1024 = 1048576 characters, and 1048576 x 1025 = 1074790400 bytes.
  // The message carries the computed size, which is known from the match count alone.
  EXPECT_EQ(eval_sql(sql),
            "invalid value: function result of 1074790400 bytes exceeds the largest value (1073741824 bytes)");
}

TEST(RandomFunction, range_and_independent_thread_sequences) {
  std::set<std::string> seen;
  for (int n = 0; n < 200; ++n) {
    const std::string r = eval_sql("RANDOM()");
    // rfind from index 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(r.rfind("INTEGER ", 0), 0U) << r;
    // The excluded value is the one INTEGER whose ABS overflows.
    EXPECT_NE(r, "INTEGER -9223372036854775808");
    seen.insert(r);
  }
  // With 64-bit values, a chance repeat among 200 draws has odds of about 1 in 10^15.
  EXPECT_EQ(seen.size(), 200U);
  std::string other;
  std::thread t([&other] { other = eval_sql("RANDOM()"); });
  // The join must come before other is read, since the thread writes it through a reference.
  t.join();
  // Were the new thread to replay the sequence drawn in the loop, its value would already be in
  // seen.
  EXPECT_EQ(seen.count(other), 0U);
}

TEST(RandomFunction, siphash13_known_answers) {
  // Zero keys; values as produced by an independent SipHash-1-3.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"abc", 13851880170939887858ULL},
      {"0123456789abcdef", 2108444454683020324ULL},
      {"hello world!", 839851713330019024ULL},
  };
  // SipHash reads 8-byte words and then a tail. The lengths 3, 16 and 12 cover a tail alone, whole
  // words with no leftover bytes, and a word followed by 4 bytes.
  for (const auto& [text, expected] : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(siphash13(0, 0, {p, text.size()}), expected) << text;
  }
}

}  // namespace
}  // namespace orvanta::sql::eval::test
