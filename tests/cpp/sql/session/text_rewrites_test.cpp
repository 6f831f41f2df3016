// The text-level rewrites of Connection::execute, as pure functions.
#include <gtest/gtest.h>

#include "sql/session/text_rewrites.h"

namespace orvanta::sql::session {
namespace {

// Checks two functions that work on statement text alone, with no database. One turns a few SHOW
// statements into a SELECT over catalog views, the other moves the literals of a single-row INSERT
// into a parameter list. Both answer with an empty optional for text they do not recognise, so the
// tests pair accepted spellings with near misses. The constant is the common start of the expected
// trigger queries, to which a filter and an ORDER BY are added.
constexpr std::string_view kTriggers =
    "SELECT trigger_name, event_object_table AS table_name, action_timing, event_manipulation, "
    "action_orientation, action_statement FROM information_schema.triggers";

TEST(ShowRewrite, WhatIsRewrittenAndWhatIsLeftAlone) {
  struct Case {
    const char* sql;
    std::optional<std::string> query;
  };
  const std::string all = std::string(kTriggers) + " ORDER BY trigger_name";
  // The expected literal is 'orders' for the input Orders: the name is folded to lower case before
  // it goes into the query.
  const std::string orders =
      std::string(kTriggers) + " WHERE LOWER(event_object_table) = LOWER('orders') ORDER BY trigger_name";
  // The quote in o'k is doubled, so that the name stays inside one SQL literal.
  const std::string quoted =
      std::string(kTriggers) + " WHERE LOWER(event_object_table) = LOWER('o''k') ORDER BY trigger_name";
  const std::string matviews =
      "SELECT matviewname, ispopulated, hasindexes, definition FROM pg_matviews ORDER BY matviewname";
  // White space around the statement and closing semicolons are ignored, including spaces outside
  // ASCII. Between the keywords exactly one space is required, and ON needs a name after it.
  const Case cases[] = {
      {"SHOW TRIGGERS", all},
      {" SHOW TRIGGERS ON Orders ;", orders},
      {"show triggers on o'k;;", quoted},
      {"SHOW TRIGGERS ON", std::nullopt},
      {"SHOW TRIGGERS ON ;", std::nullopt},
      {"SHOW  TRIGGERS", std::nullopt},
      {"SHOW TRIGGERSX", std::nullopt},
      {"show materialized views;", matviews},
      {"\xC2\xA0SHOW MATERIALIZED VIEWS\xE3\x80\x80", matviews},
      {"show materialized  views", std::nullopt},
      {"SELECT 1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(show_rewrite(c.sql), c.query) << c.sql;
}

TEST(InsertParameterisation, LiteralRowsBecomeParameters) {
  const auto rewritten = parameterize_insert("INSERT INTO t VALUES (1, 'a''b', -2.5, TRUE, NULL)");
  ASSERT_TRUE(rewritten);
  // Parameters are numbered from left to right. The doubled quote in 'a''b' is undone in the
  // value, the minus sign belongs to the number, and NULL becomes a parameter as well.
  EXPECT_EQ(rewritten->text, "INSERT INTO t VALUES ($1, $2, $3, $4, $5)");
  ASSERT_EQ(rewritten->params.size(), 5u);
  EXPECT_EQ(rewritten->params[0].to_display(), "1");
  EXPECT_EQ(rewritten->params[1].to_display(), "a'b");
  EXPECT_EQ(rewritten->params[2].to_display(), "-2.5");
  EXPECT_EQ(rewritten->params[3].to_display(), "TRUE");
  EXPECT_TRUE(rewritten->params[4].is_null());

  const auto listed = parameterize_insert("insert\tinto t (a, b, c) values(1,'x',false) ; ");
  ASSERT_TRUE(listed);
  // The text before the value list is kept as typed, tab and lower case included. The list is
  // written anew with one space before it, and the closing semicolon is dropped.
  EXPECT_EQ(listed->text, "insert\tinto t (a, b, c) values ($1, $2, $3)");
  // The table name itself starts with "values", so the keyword must be matched as a whole word.
  const auto values_table = parameterize_insert("INSERT INTO values_t VALUES (7)");
  ASSERT_TRUE(values_table);
  EXPECT_EQ(values_table->text, "INSERT INTO values_t VALUES ($1)");
}

TEST(InsertParameterisation, AnythingElseRunsAsWritten) {
  // The out-of-range number is one above the largest signed 64-bit integer, 9223372036854775807.
  // The entry nullx checks that a word merely beginning with NULL is not read as NULL.
  const char* cases[] = {
      " INSERT INTO t VALUES (1)",                // leading space
      "INSERT INTO t VALUES (1), (2)",            // two rows
      "INSERT INTO t VALUES (1) RETURNING a",     // RETURNING
      "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
      "INSERT INTO t VALUES (9223372036854775808)",  // out of range
      "INSERT INTO t VALUES (-)",
      "INSERT INTO t VALUES (+1)",
      "INSERT INTO t VALUES (.5)",
      "INSERT INTO t VALUES (1e3)",
      "INSERT INTO t VALUES ('open)",
      "INSERT INTO t VALUES (x)",
      "INSERT INTO t VALUES (DEFAULT)",
      "INSERT INTO t VALUES ($1)",
      "INSERT INTO t VALUES (nullx)",
      "INSERT INTO t SELECT 1",
      "INSERTINTO t VALUES (1)",
      "UPDATE t SET a = 1",
      "",
  };
  for (const char* sql : cases) EXPECT_FALSE(parameterize_insert(sql)) << sql;
}

}  // namespace
}  // namespace orvanta::sql::session
