// REFRESH MATERIALIZED VIEW and REINDEX, recognised before the parser.
#include <gtest/gtest.h>

#include "sql/parser/extra_statements.h"

namespace orvanta::sql::parser {
namespace {

using Kind = ExtraStatementError::Kind;

// parse_extra_statements has three outcomes: an error, a success holding a statement, and a
// success holding nothing, which leaves the text to the parser. Hence both r and *r are tested
// before **r unwraps the two layers.
TEST(ExtraStatements, RefreshMaterializedView) {
  // The name comes out in lower case even when quoted, so "Sales" gives sales. CONCURRENTLY is an
  // option only when a name follows it; as the last word it is the name itself.
  const std::pair<const char*, RefreshMaterializedView> ok[] = {
      {"REFRESH MATERIALIZED VIEW mv", {"mv", false}},
      {"refresh materialized view CONCURRENTLY \"Sales\";", {"sales", true}},
      {"REFRESH MATERIALIZED VIEW concurrently", {"concurrently", false}},
      {"REFRESH MATERIALIZED VIEW \"my view\"", {"my view", false}},
      {"  REFRESH MATERIALIZED VIEW s.MV ;; ", {"s.mv", false}},
  };
  for (const auto& [sql, expected] : ok) {
    auto r = parse_extra_statements(sql);
    ASSERT_TRUE(r && *r) << sql;
    EXPECT_EQ(std::get<RefreshMaterializedView>(**r), expected) << sql;
  }
  for (const char* sql : {"REFRESH MATERIALIZED VIEW", "REFRESH MATERIALIZED VIEW ;", "REFRESH MATERIALIZED VIEW \"\""}) {
    auto r = parse_extra_statements(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error(), (ExtraStatementError{Kind::Parse, "REFRESH MATERIALIZED VIEW requires a name"})) << sql;
  }
  // Two spaces: not this form; the parser will reject it.
  auto spaced = parse_extra_statements("REFRESH  MATERIALIZED VIEW mv");
  ASSERT_TRUE(spaced);
  EXPECT_FALSE(*spaced);
}

// Text after the name is an error, not silently dropped.
TEST(ExtraStatements, RefreshRefusesTrailingText) {
  for (const char* sql : {"REFRESH MATERIALIZED VIEW mv; DROP TABLE t", "REFRESH MATERIALIZED VIEW mv extra",
                          "REFRESH MATERIALIZED VIEW my view"}) {
    auto r = parse_extra_statements(sql);
    ASSERT_FALSE(r) << sql;
    // Trailing text has its own kind, Kind::Parser, while a missing name is Kind::Parse.
    EXPECT_EQ(r.error().kind, Kind::Parser) << sql;
  }
}

TEST(ExtraStatements, Reindex) {
  // REINDEX names keep their case, unlike REFRESH names: Ix stays Ix. With neither TABLE nor INDEX
  // in front, the target stays open as TableOrIndex.
  const std::pair<const char*, Reindex> ok[] = {
      {"REINDEX", {ReindexTarget::All, ""}},
      {"reindex database;", {ReindexTarget::All, ""}},
      {"REINDEX t", {ReindexTarget::TableOrIndex, "t"}},
      {"REINDEX TABLE s.t", {ReindexTarget::Table, "s.t"}},
      {"REINDEX INDEX Ix", {ReindexTarget::Index, "Ix"}},
      {"REINDEX TABLE \"My T\"", {ReindexTarget::Table, "My T"}},
  };
  for (const auto& [sql, expected] : ok) {
    auto r = parse_extra_statements(sql);
    ASSERT_TRUE(r && *r) << sql;
    EXPECT_EQ(std::get<Reindex>(**r), expected) << sql;
  }
  // A target word with no name after it is refused; TABLE is not taken as the name of a relation.
  for (const char* sql : {"REINDEX SYSTEM", "REINDEX DATABASE d", "REINDEX (VERBOSE) TABLE t",
                          "REINDEX TABLE CONCURRENTLY t", "REINDEX TABLE", "REINDEX SCHEMA s"}) {
    auto r = parse_extra_statements(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error(), (ExtraStatementError{Kind::Unsupported, "REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name"}))
        << sql;
  }
  auto extra = parse_extra_statements("REINDEX TABLE t u");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind, Kind::Parser);
  // The keyword must end at a word boundary. Letters, an underscore and the non-ASCII é all
  // continue the word, so these texts give an empty success and not an error.
  for (const char* sql : {"reindexing", "REINDEX_x", "SELECT 1", "REINDEXé"}) {
    auto r = parse_extra_statements(sql);
    ASSERT_TRUE(r) << sql;
    EXPECT_FALSE(*r) << sql;
  }
}

}  // namespace
}  // namespace orvanta::sql::parser
