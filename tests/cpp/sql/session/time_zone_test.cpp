// SET TIME ZONE: the zone names kept, LOCAL against plain inside a
// transaction, and what COMMIT and ROLLBACK leave in force.
#include <gtest/gtest.h>

#include "sql/session/session.h"
#include "session_test_support.h"

namespace orvanta::sql::session::test {
namespace {

// Runs SET TIME ZONE statements on a connection and reads the zone name that the session holds
// afterwards. The helper stops at the first failing statement and returns that statement with its
// error instead of a zone, so a table of cases can expect either kind of text. The tests cover how
// a zone is named, how its scope follows the transaction, and that a refused zone changes nothing.
std::string zone_after(Connection& connection, std::initializer_list<const char*> script) {
  for (const char* sql : script) {
    auto result = connection.execute(sql);
    if (!result) return std::string(sql) + " -> " + result.error().message();
  }
  return connection.session_for_internal_use().time_zone.name;
}

TEST(SetTimeZone, NamesOfTheZones) {
  struct Case {
    const char* sql;
    const char* name;
  };
  // Offsets are given in hours: 5.5 is 5 hours and 30 minutes, hence +05:30. Seconds appear in the
  // name only where there are any, and a quoted name loses its outer spaces.
  const Case cases[] = {
      {"SET TIME ZONE 'Europe/Paris'", "Europe/Paris"},
      {"SET TIME ZONE '  Asia/Tokyo '", "Asia/Tokyo"},
      {"SET TIME ZONE DEFAULT", "UTC"},
      {"SET TIME ZONE LOCAL", "UTC"},
      {"SET TIME ZONE 5.5", "+05:30"},
      {"SET TIME ZONE -1", "-01:00"},
      {"SET TIME ZONE INTERVAL '-01:30:15' HOUR TO SECOND", "-01:30:15"},
      {"SET TIME ZONE '+03:00'", "+03:00"},
      {"SET timezone = 'UTC'", "UTC"},
  };
  auto db = memory_db();
  Connection connection = connect(db);
  // All cases share one connection, so each has to replace the zone before it: DEFAULT has to lead
  // from Asia/Tokyo back to UTC.
  for (const Case& c : cases) EXPECT_EQ(zone_after(connection, {c.sql}), c.name) << c.sql;
}

TEST(SetTimeZone, TransactionScopes) {
  struct Case {
    std::initializer_list<const char*> script;
    const char* zone;
  };
  // A plain SET outlives COMMIT but not ROLLBACK, and a LOCAL one ends with the transaction. With
  // both in one transaction, COMMIT goes back to the plain one, so the fourth script ends in
  // Europe/Paris rather than UTC or Asia/Tokyo.
  const Case cases[] = {
      {{"BEGIN", "SET LOCAL TIME ZONE 'Europe/Paris'", "COMMIT"}, "UTC"},
      {{"BEGIN", "SET TIME ZONE 'Europe/Paris'", "COMMIT"}, "Europe/Paris"},
      {{"BEGIN", "SET TIME ZONE 'Europe/Paris'", "ROLLBACK"}, "UTC"},
      {{"BEGIN", "SET TIME ZONE 'Europe/Paris'", "SET LOCAL TIME ZONE 'Asia/Tokyo'", "COMMIT"},
       "Europe/Paris"},
      {{"BEGIN READ ONLY", "SET TIME ZONE 'Asia/Tokyo'", "ROLLBACK"}, "UTC"},
      {{"SET LOCAL TIME ZONE 'Europe/Paris'"}, "SET LOCAL TIME ZONE 'Europe/Paris' -> no active transaction"},
  };
  for (const Case& c : cases) {
    // A new database and connection for each script, since a zone kept by one would become the
    // starting zone of the next.
    auto db = memory_db();
    Connection connection = connect(db);
    EXPECT_EQ(zone_after(connection, c.script), c.zone) << *c.script.begin();
  }
}

TEST(SetTimeZone, BadZonesLeaveTheSessionZone) {
  auto db = memory_db();
  Connection connection = connect(db);
  // Starts from a zone other than the default, so that a reset to UTC could not pass for an
  // unchanged zone.
  ASSERT_TRUE(connection.execute("SET TIME ZONE 'Europe/Paris'"));
  const auto bad = connection.execute("SET TIME ZONE 'Mars/Olympus'");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SqlError::Kind::InvalidTimezone);
  EXPECT_EQ(connection.session_for_internal_use().time_zone.name, "Europe/Paris");
}

}  // namespace
}  // namespace orvanta::sql::session::test
