// The dump's literals and names, and the integrity report's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/dump_command.h"
#include "cli/maintenance_commands.h"
#include "sql/catalog/schema_rows.h"
#include "sql/session/session_test_support.h"
#include "txn/integrity_issue.h"
#include "txn/write_txn.h"

namespace orvanta::cli {
namespace {

using sql::Value;

// Values are compared by their written text, so NaN, which equals nothing, can stand in the table
// too. The expected texts show the units: 45'000'000'000 microseconds are 45,000 seconds, or
// 12:30:00, and 19723 days after 1970-01-01 is 2024-01-01.
TEST(SqlLiteral, EveryKindOfValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::null(), "NULL"},
      {Value::integer(-42), "-42"},
      {Value::real(100.0), "100"},
      {Value::real(1e-7), "0.0000001"},
      {Value::real(0.5), "0.5"},
      {Value::real(-0.0), "-0.0"},  // "-0" would read back as the INTEGER 0
      {Value::real(std::nan("")), "'NaN'::REAL"},
      {Value::real(inf), "'inf'::REAL"},
      {Value::real(-inf), "'-inf'::REAL"},
      {Value::text("O'Brien"), "'O''Brien'"},
      {Value::blob({0x00, 0xAB}), "X'00AB'"},
      {Value::blob({}), "X''"},
      {Value::boolean(true), "TRUE"},
      {Value::boolean(false), "FALSE"},
      {Value::date(19723), "DATE '2024-01-01'"},
      {Value::time(45'000'000'000), "TIME '12:30:00'"},
      {Value::json("{\"a\":\"it's\"}"), "'{\"a\":\"it''s\"}'::json"},
      {Value::array({Value::integer(1), Value::integer(2)}), "ARRAY[1, 2]"},
      {Value::array({Value::real(std::nan("")), Value::null()}), "ARRAY['NaN'::REAL, NULL]"},
      {Value::vector({1.0F, 2.5F, -3.0F}), "'[1,2.5,-3]'::VECTOR(3)"},
  };
  // sql_literal takes the whole list in one call and answers in the same order, so result i
  // belongs to case i.
  std::vector<Value> values;
  for (const auto& [value, text] : cases) values.push_back(value);
  const std::vector<std::string> literals = sql_literal(values);
  // Must stop the test on a mismatch, because the loop below indexes literals by the positions of
  // cases.
  ASSERT_EQ(literals.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(literals[i], cases[i].second) << i;
}

// Upper case alone does not force quotes (T_1 stays bare), while a word of the language is quoted
// in any case with its spelling kept (Only). A quote inside a name is doubled, and an empty name
// becomes a bare pair of quotes.
TEST(DumpIdentifier, PlainNamesBareOthersQuoted) {
  const std::pair<const char*, const char*> cases[] = {
      {"t", "t"},           {"T_1", "T_1"},         {"_x", "_x"},
      {"my tab", "\"my tab\""}, {"x\"y", "\"x\"\"y\""}, {"select", "\"select\""},
      {"1a", "\"1a\""},     {"", "\"\""},           {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      // Words read as a value, a call or a clause where a name stands.
      {"current_user", "\"current_user\""}, {"Only", "\"Only\""}, {"case", "\"case\""},
      {"not", "\"not\""},   {"if", "\"if\""},     {"user_name", "user_name"},
  };
  for (const auto& [name, written] : cases) EXPECT_EQ(dump_identifier(name), written) << name;
}

TEST(VerifyReport, IssuesAndTheAlteredCount) {
  IntegrityReport healthy;
  healthy.pages_checked = 9;
  EXPECT_EQ(verify_report_text(healthy), "Pages checked: 9\nNo errors found.\n");

  // An unreadable page counts as an error but not as altered bytes, so the closing line about
  // altered bytes is absent here.
  IntegrityReport unreadable;
  unreadable.pages_checked = 7;
  unreadable.issues.emplace_back(IntegrityIssue::PageReadFailed{3, "disk on fire"});
  EXPECT_EQ(verify_report_text(unreadable),
            "Pages checked: 7\nErrors found: 1\n  page:3 could not be read: disk on fire\n");

  // Starts from a copy of the report above, so the issues are one unreadable page and one tampered
  // page: two errors found, of which the last line counts one.
  IntegrityReport both = unreadable;
  both.issues.emplace_back(IntegrityIssue::PageTampered{4});
  EXPECT_EQ(verify_report_text(both),
            "Pages checked: 7\nErrors found: 2\n  page:3 could not be read: disk on fire\n"
            "  page:4 failed its authentication tag; contents were altered\n"
            "1 of those mean the bytes on disk were altered, not merely unreadable.\n");
}

// A key to a table that is gone (a file from when a key could name a TEMP
// table) would refuse the CREATE TABLE at the load: the dump says so first.
TEST(DumpRefusal, AForeignKeyToATableTheDumpDoesNotHold) {
  // Outlives both connections below, so the second one meets the tables and the changed row that
  // the first block leaves.
  auto db = sql::session::test::memory_db();
  {
    sql::session::Connection connection = sql::session::test::connect(db);
    ASSERT_TRUE(connection.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(connection.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, q INTEGER REFERENCES p(id))"));
    EXPECT_EQ(dump_refusal(connection, std::nullopt), std::nullopt);
    // A local copy: changing it alters nothing in the database until its row is written and
    // committed.
    sql::TableSchema c = *connection.table_schema("c");
    c.foreign_keys[0].foreign_table = "gone";
    auto txn = db->txn_manager().begin_write();
    // Two checks, since the call can fail and the handle inside can be empty; the next line
    // dereferences both.
    ASSERT_TRUE(txn && *txn);
    ASSERT_TRUE(sql::catalog::write_schema_row(**txn, c));
    // Commit takes ownership of the transaction, so txn must not be used after this.
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  // Opened after the commit, so it starts with the catalog row that names the missing table.
  sql::session::Connection connection = sql::session::test::connect(db);
  EXPECT_EQ(dump_refusal(connection, std::nullopt),
            "Error: cannot dump table 'c': its foreign key references 'gone', which is not a table the dump holds; "
            "drop the key's column first");
  // The key goes with its column, as the refusal advises, and the whole database can be dumped
  // again.
  ASSERT_TRUE(connection.execute("ALTER TABLE c DROP COLUMN q"));
  EXPECT_EQ(dump_refusal(connection, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orvanta::cli
