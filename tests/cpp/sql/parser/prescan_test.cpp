// The WITH NO DATA pre-scan of CREATE MATERIALIZED VIEW statements.
#include <gtest/gtest.h>

#include "sql/parser/prescan.h"

namespace orvanta::sql::parser {
namespace {

// `text` is the statement text expected after the scan. `flags` has one entry for each CREATE
// MATERIALIZED VIEW in source order, and is empty when there is none.
struct PrescanCase {
  const char* sql;
  const char* text;
  std::vector<bool> flags;
};

// The clause matches in any letter case and with tabs or newlines between its words, and the blank
// before it goes too, while a following ";" stays. It must start at a word boundary, so "xwith no
// data" is left alone. A ";" inside '...' or $$...$$ does not end the statement. A plain view
// keeps its clause and adds no flag, and a view with an unterminated string still gets its false
// flag.
TEST(Prescan, RemovesTrailingWithNoDataAndRecordsOneFlagPerMatview) {
  const PrescanCase cases[] = {
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA;", "CREATE MATERIALIZED VIEW mv AS SELECT 1;", {true}},
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1;", "CREATE MATERIALIZED VIEW mv AS SELECT 1;", {false}},
      {"create or replace temp materialized view m as select 2 with\tno\n  data",
       "create or replace temp materialized view m as select 2", {true}},
      {"CREATE TEMPORARY MATERIALIZED VIEW m AS SELECT 1 With No Data", "CREATE TEMPORARY MATERIALIZED VIEW m AS SELECT 1", {true}},
      {"CREATE MATERIALIZED VIEW m AS SELECT xwith no data", "CREATE MATERIALIZED VIEW m AS SELECT xwith no data", {false}},
      {"-- lead\n/* block */ CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA",
       "-- lead\n/* block */ CREATE MATERIALIZED VIEW m AS SELECT 1", {true}},
      {"CREATE MATERIALIZED VIEW a AS SELECT 1; CREATE MATERIALIZED VIEW b AS SELECT 2 WITH NO DATA;",
       "CREATE MATERIALIZED VIEW a AS SELECT 1; CREATE MATERIALIZED VIEW b AS SELECT 2;", {false, true}},
      {"CREATE MATERIALIZED VIEW m AS SELECT ';' WITH NO DATA", "CREATE MATERIALIZED VIEW m AS SELECT ';'", {true}},
      {"CREATE MATERIALIZED VIEW m AS SELECT $$ ; $$ WITH NO DATA; SELECT 1",
       "CREATE MATERIALIZED VIEW m AS SELECT $$ ; $$; SELECT 1", {true}},
      {"CREATE VIEW v AS SELECT 1 WITH NO DATA", "CREATE VIEW v AS SELECT 1 WITH NO DATA", {}},
      {"SELECT 1", "SELECT 1", {}},
      {"CREATE MATERIALIZED VIEW m AS SELECT 'open", "CREATE MATERIALIZED VIEW m AS SELECT 'open", {false}},
  };
  for (const PrescanCase& c : cases) {
    const PrescanResult r = prescan_sql(c.sql);
    // text() is handed the same SQL that was scanned, so a result has to be used together with its
    // own input.
    EXPECT_EQ(r.text(c.sql), c.text) << c.sql;
    // Comparing whole vectors checks the count too: two views with the clause only on the second
    // must give exactly {false, true}.
    EXPECT_EQ(r.with_no_data, c.flags) << c.sql;
  }
}

// A comment that reads "with no data" is a comment, not the clause.
TEST(Prescan, TrailingCommentIsNotTheClause) {
  const char* sql = "CREATE MATERIALIZED VIEW m AS SELECT 1 -- with no data";
  const PrescanResult r = prescan_sql(sql);
  EXPECT_EQ(r.text(sql), sql);
  // The view still gets an entry, which is false; an empty vector would mean that no materialized
  // view was seen.
  EXPECT_EQ(r.with_no_data, std::vector<bool>{false});
  const PrescanResult block = prescan_sql("CREATE MATERIALIZED VIEW m AS SELECT 1 /* WITH NO DATA */");
  EXPECT_EQ(block.with_no_data, std::vector<bool>{false});
  // A comment after the clause does not stop it from being the trailing clause. Only the clause is
  // cut out, so the comment and its newline stay in place.
  const PrescanResult after = prescan_sql("CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA -- note\n");
  EXPECT_EQ(after.text("CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA -- note\n"), "CREATE MATERIALIZED VIEW m AS SELECT 1 -- note\n");
  EXPECT_EQ(after.with_no_data, std::vector<bool>{true});
}

}  // namespace
}  // namespace orvanta::sql::parser
