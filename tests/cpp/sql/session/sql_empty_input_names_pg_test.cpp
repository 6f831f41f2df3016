// A misspelt column inside an aggregate, GROUP BY, HAVING or ORDER BY of a
// subquery is refused whether its input is an empty table, an empty view, an
// empty WITH item, an empty derived table or a table whose index answers the
// query (IN lists, BETWEEN, min/max, ORDER BY ... LIMIT, correlated EXISTS,
// a recursive walk), and an output name stands for its column only as a
// whole GROUP BY or ORDER BY key. Held against the verdicts PostgreSQL 15
// gave for the same statements over the same rows (kept here as data), on
// every road, each statement twice (the second run takes the cached
// statement).
#include <functional>
#include <string>

#include "pg_answer_roads.h"

namespace orvanta::sql::session::test::empty_input_names {
namespace {

constexpr const char* kSetup = R"(
  CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);
  INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);
  CREATE TABLE e (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER);
  CREATE INDEX e_k ON e (k);
  CREATE TABLE f (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER);
  CREATE INDEX f_k ON f (k);
  INSERT INTO f VALUES (1, 1, 5), (2, 2, 6), (3, 2, 7), (4, 3, 8);
  CREATE VIEW ve AS SELECT id, k, v FROM e;
  CREATE VIEW vf AS SELECT id, k, v FROM f WHERE id > 100;
)";

// The inputs a shape reads as "{src}": every one but f holds no row.
constexpr const char* kRowsSource = "f";
constexpr const char* kSources[] = {"e", "f", "ve", "vf", "ce", "(SELECT id, k, v FROM f WHERE false)"};
constexpr const char* kEmptyCte = "ce AS (SELECT id, k, v FROM f WHERE id > 100)";

struct Shape {
  const char* sql;         // with "{src}" for the input
  const char* over_empty;  // the answer, or the error's message, over an empty input
  const char* over_rows;   // the same over f
};

#define NF(name) "column '" name "' not found"
#define R "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT s.id + 1 FROM {src} s JOIN r ON s.k = r.n WHERE r.n < 4) "
const Shape kShapes[] = {
    // Aggregates, GROUP BY, HAVING, ORDER BY.
    {"SELECT t.id, (SELECT max(s.zz) FROM {src} s) FROM t", NF("s.zz"), NF("s.zz")},
    {"SELECT count(*) FROM t WHERE t.id IN (SELECT s.k FROM {src} s GROUP BY s.zz)", NF("s.zz"), NF("s.zz")},
    {"SELECT * FROM (SELECT s.k FROM {src} s GROUP BY s.k HAVING max(zz) > 0) q", NF("zz"), NF("zz")},
    {"SELECT t.id, (SELECT s.k FROM {src} s ORDER BY s.zz LIMIT 1) FROM t", NF("s.zz"), NF("s.zz")},
    // An output name inside a key's expression is no column.
    {"SELECT * FROM (SELECT s.k AS kk FROM {src} s ORDER BY kk + 1) q", NF("kk"), NF("kk")},
    {"SELECT * FROM (SELECT s.k AS kk FROM {src} s GROUP BY kk + 1) q", NF("kk"), NF("kk")},
    {"SELECT t.id, (SELECT count(*) AS n FROM {src} s GROUP BY s.k ORDER BY n + 1 LIMIT 1) FROM t", NF("n"), NF("n")},
    {"SELECT * FROM (SELECT s.k AS kk FROM {src} s ORDER BY -kk LIMIT 0) q", NF("kk"), NF("kk")},
    // Index roads: IN lists, BETWEEN, min/max, ORDER BY ... LIMIT.
    {"SELECT count(*) FROM t WHERE t.id IN (SELECT s.k FROM {src} s WHERE s.k IN (1, 2) ORDER BY zz)", NF("zz"),
     NF("zz")},
    {"SELECT * FROM (SELECT s.k FROM {src} s WHERE s.k IN (1, 2) GROUP BY s.k HAVING min(zz) > 0) q", NF("zz"),
     NF("zz")},
    {"SELECT t.id, (SELECT count(s.zz) FROM {src} s WHERE s.k BETWEEN 1 AND 3) FROM t", NF("s.zz"), NF("s.zz")},
    {"SELECT * FROM (SELECT max(s.k) FROM {src} s WHERE s.k BETWEEN 1 AND 3 GROUP BY s.zz) q", NF("s.zz"),
     NF("s.zz")},
    {"SELECT t.id, (SELECT min(s.k) + max(s.zz) FROM {src} s) FROM t", NF("s.zz"), NF("s.zz")},
    {"SELECT * FROM (SELECT max(s.k) FROM {src} s HAVING max(s.zz) > 0) q", NF("s.zz"), NF("s.zz")},
    {"SELECT t.id, (SELECT s.zz FROM {src} s ORDER BY s.k LIMIT 1) FROM t", NF("s.zz"), NF("s.zz")},
    {"SELECT * FROM (SELECT s.k FROM {src} s ORDER BY s.k DESC, s.zz LIMIT 1) q", NF("s.zz"), NF("s.zz")},
    {"SELECT * FROM (SELECT s.k AS kk FROM {src} s ORDER BY abs(kk) LIMIT 1) q", NF("kk"), NF("kk")},
    {"SELECT count(*) FROM t WHERE t.id IN (SELECT s.k FROM {src} s WHERE s.k IN (1, zz))", NF("zz"), NF("zz")},
    {"SELECT t.id, (SELECT count(*) FROM {src} s WHERE s.k BETWEEN s.zz AND 3) FROM t", NF("s.zz"), NF("s.zz")},
    {"SELECT t.id, (SELECT min(s.zz) FROM {src} s WHERE s.k = 2) FROM t", NF("s.zz"), NF("s.zz")},
    // Correlated EXISTS probes.
    {"SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM {src} s WHERE s.k = t.id GROUP BY s.zz)", NF("s.zz"),
     NF("s.zz")},
    {"SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM {src} s WHERE s.k = t.id ORDER BY s.zz)", NF("s.zz"),
     NF("s.zz")},
    {"SELECT t.id FROM t WHERE EXISTS (SELECT max(s.zz) FROM {src} s WHERE s.k = t.id)", NF("s.zz"), NF("s.zz")},
    {"SELECT t.id FROM t WHERE NOT EXISTS (SELECT s.k FROM {src} s WHERE s.k = t.id GROUP BY s.k "
     "HAVING count(zz) > 0)",
     NF("zz"), NF("zz")},
    // Recursive walks.
    {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT s.k + 1 FROM r JOIN {src} s ON s.id = r.n "
     "WHERE s.zz > 0) SELECT * FROM r",
     NF("s.zz"), NF("s.zz")},
    {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT s.id + 1 FROM {src} s JOIN r ON s.zz = r.n "
     "WHERE r.n < 4) SELECT n FROM r",
     NF("s.zz"), NF("s.zz")},
    {R "SELECT n FROM r ORDER BY zz LIMIT 2", NF("zz"), NF("zz")},
    {R "SELECT max(zz) FROM r", NF("zz"), NF("zz")},
    {R "SELECT n AS m FROM r ORDER BY m + 1 LIMIT 2", NF("m"), NF("m")},
    // What binds still answers: an output name as the whole key.
    {"SELECT t.id, (SELECT s.k AS kk FROM {src} s ORDER BY kk LIMIT 1) FROM t ORDER BY 1",
     "1|NULL, 2|NULL, 3|NULL", "1|1, 2|1, 3|1"},
    {"SELECT count(*) FROM t WHERE t.id IN (SELECT s.k AS kk FROM {src} s GROUP BY kk HAVING count(*) > 0)", "0",
     "3"},
    {"SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM {src} s WHERE s.k = t.id ORDER BY s.v) ORDER BY 1", "",
     "1, 2, 3"},
    {"SELECT t.id, (SELECT max(s.k) FROM {src} s WHERE s.k BETWEEN 1 AND t.id) FROM t ORDER BY 1",
     "1|NULL, 2|NULL, 3|NULL", "1|1, 2|2, 3|3"},
    {"SELECT * FROM (SELECT s.k AS kk, count(*) AS n FROM {src} s WHERE s.k IN (2, 3) GROUP BY s.k "
     "ORDER BY n DESC, kk) q",
     "", "2|2, 3|1"},
    {R "SELECT n AS m FROM r ORDER BY m LIMIT 2", "1", "1, 2"},
};
#undef R
#undef NF

// The shape over one input; the empty WITH item joins the statement's WITH.
std::string over(const char* shape, const std::string& source) {
  std::string sql = shape;
  for (std::size_t at = sql.find("{src}"); at != std::string::npos; at = sql.find("{src}", at + source.size())) {
    sql.replace(at, 5, source);
  }
  if (source != "ce") return sql;
  const std::string recursive = "WITH RECURSIVE ";
  if (sql.starts_with(recursive)) return recursive + kEmptyCte + ", " + sql.substr(recursive.size());
  return std::string("WITH ") + kEmptyCte + " " + sql;
}

TEST(SqlEmptyInputNames, MisspeltColumnsAreRefusedOverEveryInputOnEveryRoad) {
  pg_roads::on_every_road(kSetup, [](Connection& c, const std::string& road) {
    for (int round = 0; round < 2; ++round) {
      for (const Shape& shape : kShapes) {
        for (const char* source : kSources) {
          const std::string sql = over(shape.sql, source);
          const char* expected = std::string(source) == kRowsSource ? shape.over_rows : shape.over_empty;
          EXPECT_EQ(pg_roads::rows_of(c, sql), expected) << road << ", run " << round << ": " << sql;
        }
      }
    }
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test::empty_input_names
