// A UNIQUE REAL key judged by the dialect's equality, against the answers
// PostgreSQL 15 gave for the same statements (kept here as data): -0.0 and
// 0.0 are one key, and so is every NaN, of either sign (arithmetic makes the
// sign-bit one; PostgreSQL has a single NaN), in INSERT, UPDATE, ON CONFLICT
// and a unique index built over stored rows, and for a REAL primary key
// alike. The stored keys keep their
// order: a range walk over the index still answers as without it. Where
// PostgreSQL refuses, the engine's own message for the same refusal.
#include <functional>
#include <string>
#include <vector>

#include "pg_answer_roads.h"

namespace orvanta::sql::session::test {
namespace {

constexpr const char* kTwinSetup = R"(
  CREATE TABLE u (id INTEGER PRIMARY KEY, x REAL UNIQUE);
  INSERT INTO u VALUES (1, -0.0), (4, CAST('inf' AS REAL) - CAST('inf' AS REAL));
  CREATE TABLE w (id INTEGER PRIMARY KEY, x REAL, y INTEGER);
  INSERT INTO w VALUES (1, 0.0, 1), (2, -0.0, 2), (3, CAST('NaN' AS REAL), 1),
                       (4, CAST('inf' AS REAL) - CAST('inf' AS REAL), 2);
  CREATE UNIQUE INDEX w_xy ON w (x, y);
  CREATE TABLE k (x REAL PRIMARY KEY, n INTEGER);
  INSERT INTO k VALUES (-0.0, 1), (CAST('NaN' AS REAL), 2);
)";

std::string twin_write_outcome(Connection& c, const char* sql) {
  auto r = c.execute(sql);
  if (!r) return r.error().message();
  return "ok";
}

TEST(SqlUniqueRealKeys, ZerosAndNaNsAreOneKeyOnEveryRoad) {
  pg_roads::on_every_road(kTwinSetup, [](Connection& c, const std::string& road) {
    const SqlCase writes[] = {
        {"INSERT INTO u VALUES (2, 0.0)", "unique constraint violated on index '__uq_u_0'"},
        {"INSERT INTO u VALUES (5, CAST('NaN' AS REAL))", "unique constraint violated on index '__uq_u_0'"},
        {"INSERT INTO u VALUES (3, 0.0) ON CONFLICT (x) DO UPDATE SET id = 30", "ok"},
        {"INSERT INTO u VALUES (6, CAST('NaN' AS REAL)) ON CONFLICT (x) DO NOTHING", "ok"},
        {"INSERT INTO u VALUES (7, 1.0)", "ok"},
        {"UPDATE u SET x = 0.0 WHERE id = 7", "unique constraint violated on index '__uq_u_0'"},
        {"UPDATE u SET x = CAST('NaN' AS REAL) WHERE id = 7", "unique constraint violated on index '__uq_u_0'"},
        {"CREATE UNIQUE INDEX w_x ON w (x)", "unique constraint violated on index 'w_x'"},
        {"INSERT INTO w VALUES (5, -0.0, 1)", "unique constraint violated on index 'w_xy'"},
        {"INSERT INTO w VALUES (6, CAST('NaN' AS REAL), 1) ON CONFLICT (x, y) DO UPDATE SET id = 60", "ok"},
        {"INSERT INTO w VALUES (7, CAST('NaN' AS REAL), 3)", "ok"},
        {"INSERT INTO k VALUES (0.0, 3)", "duplicate primary key"},
        {"INSERT INTO k VALUES (CAST('inf' AS REAL) - CAST('inf' AS REAL), 4)", "duplicate primary key"},
        {"INSERT INTO k VALUES (0.0, 5) ON CONFLICT (x) DO UPDATE SET n = 50", "ok"},
        {"INSERT INTO k VALUES (CAST('inf' AS REAL) - CAST('inf' AS REAL), 6) ON CONFLICT DO NOTHING", "ok"},
        {"INSERT INTO k VALUES (1.0, 7)", "ok"},
        {"UPDATE k SET x = 0.0 WHERE n = 7", "duplicate primary key"},
    };
    for (const SqlCase& k : writes) EXPECT_EQ(twin_write_outcome(c, k.sql), k.expected) << road << ": " << k.sql;
    const SqlCase reads[] = {
        {"SELECT id, x FROM u ORDER BY id", "4|NaN, 7|1.0, 30|-0.0"},
        {"SELECT count(*) FROM u WHERE x = 0.0", "1"},
        {"SELECT id FROM u WHERE x < 5 ORDER BY id", "7, 30"},
        {"SELECT id, y FROM w ORDER BY id", "1|1, 2|2, 4|2, 7|3, 60|1"},
        {"SELECT id FROM w WHERE x >= 0 AND x < 1 ORDER BY id", "1, 2"},
        {"SELECT x, n FROM k ORDER BY n", "NaN|2, 1.0|7, -0.0|50"},
    };
    for (const SqlCase& k : reads) EXPECT_EQ(pg_roads::rows_of(c, k.sql), k.expected) << road << ": " << k.sql;
  });
}

// A foreign key over a REAL key takes the same equality: a child -0.0 under
// a parent 0.0 and a NaN of the other sign reference it, through a primary
// key and through a unique key, at once and deferred; the parent side finds
// those children for RESTRICT and CASCADE alike.
constexpr const char* kForeignTwinSetup = R"(
  CREATE TABLE pk (x REAL PRIMARY KEY);
  INSERT INTO pk VALUES (0.0), (CAST('NaN' AS REAL)), (2.5);
  CREATE TABLE uq (id INTEGER PRIMARY KEY, x REAL UNIQUE);
  INSERT INTO uq VALUES (1, -0.0), (2, CAST('inf' AS REAL) - CAST('inf' AS REAL));
  CREATE TABLE c1 (id INTEGER PRIMARY KEY, x REAL REFERENCES pk (x));
  CREATE TABLE c2 (id INTEGER PRIMARY KEY, x REAL REFERENCES uq (x) ON DELETE CASCADE);
  CREATE TABLE c3 (id INTEGER PRIMARY KEY,
                   x REAL REFERENCES pk (x) DEFERRABLE INITIALLY DEFERRED);
)";

TEST(SqlUniqueRealKeys, ForeignKeysTakeZerosAndNaNsAsOneKey) {
  pg_roads::on_every_road(kForeignTwinSetup, [](Connection& c, const std::string& road) {
    const SqlCase writes[] = {
        {"INSERT INTO c1 VALUES (1, -0.0)", "ok"},
        {"INSERT INTO c1 VALUES (2, CAST('inf' AS REAL) - CAST('inf' AS REAL))", "ok"},
        {"INSERT INTO c1 VALUES (3, 1.0)", "FOREIGN KEY constraint violated: pk"},
        {"INSERT INTO c1 VALUES (4, 2.5)", "ok"},
        {"UPDATE c1 SET x = 0.0 WHERE id = 4", "ok"},
        {"INSERT INTO c2 VALUES (1, 0.0), (2, CAST('NaN' AS REAL))", "ok"},
        {"INSERT INTO c2 VALUES (3, 0.5)", "FOREIGN KEY constraint violated: uq"},
        {"BEGIN; INSERT INTO c3 VALUES (1, -0.0); COMMIT", "ok"},
        {"DELETE FROM pk WHERE x = 0.0", "FOREIGN KEY constraint violated: pk"},
        {"DELETE FROM pk WHERE x = 2.5", "ok"},
        {"DELETE FROM uq WHERE id = 1", "ok"},
    };
    for (const SqlCase& k : writes) {
      std::string outcome = "ok";
      const ScriptOutcome out = c.execute_script(k.sql);
      if (out.error) outcome = out.error->message();
      EXPECT_EQ(outcome, k.expected) << road << ": " << k.sql;
    }
    const SqlCase reads[] = {
        {"SELECT id, x FROM c1 ORDER BY id", "1|-0.0, 2|NaN, 4|0.0"},
        {"SELECT id FROM c2 ORDER BY id", "2"},
        {"SELECT count(*) FROM pk", "2"},
    };
    for (const SqlCase& k : reads) EXPECT_EQ(pg_roads::rows_of(c, k.sql), k.expected) << road << ": " << k.sql;
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
