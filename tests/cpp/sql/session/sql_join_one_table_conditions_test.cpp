// Conditions of a join that read one FROM item filter that item before the
// join: every shape answers as the road that keeps each condition where it
// was written, over NULL keys, NaNs and -0.0, inner and outer joins, with and
// without indexes, on the general and the compiled road. Some answers are
// also held to PostgreSQL 15's.
#include <algorithm>
#include <string>
#include <vector>

#include "sql/select/join/one_table_conditions.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class OneTableConditions : public SqlE2e {
 protected:
  OneTableConditions() {
    run("CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER, x REAL, s TEXT);"
        "CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER, y REAL, t TEXT);"
        "CREATE TABLE r (id INTEGER PRIMARY KEY, k INTEGER, z INTEGER);"
        "INSERT INTO p VALUES (1, 1, 1.5, 'a'), (2, 2, CAST('NaN' AS REAL), 'b'), (3, NULL, -0.5, NULL),"
        " (4, 3, NULL, 'c'), (5, 1, 2.5, 'a'), (6, 4, 0.0, 'd');"
        "INSERT INTO q VALUES (1, 1, 1.0, 'x'), (2, 1, CAST('NaN' AS REAL), 'y'), (3, 2, 3.0, NULL),"
        " (4, NULL, 0.5, 'x'), (5, 5, -0.0, 'z'), (6, 3, 2.0, 'y');"
        "INSERT INTO r VALUES (1, 1, 10), (2, 2, NULL), (3, 3, 30), (4, 6, 40)");
  }
  ~OneTableConditions() override { select::set_one_table_conditions_enabled(true); }

  // The rows sorted as text: the roads may join in another order.
  std::string sorted_rows(const std::string& sql) {
    std::string text = rows(sql);
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find(", ", at), text.size());
      parts.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
  }
};

const char* const kShapes[] = {
    "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k WHERE p.x > 0 AND q.y < 3",
    "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k AND q.t = 'x' AND p.s <> 'b'",
    "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k WHERE p.x = CAST('NaN' AS REAL) OR q.y = -0.0",
    "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k WHERE q.y > 1e308 AND p.x IS NOT NULL",
    "SELECT p.id, q.id FROM p JOIN q ON p.x = q.y WHERE p.id > 1",
    "SELECT p.id, q.id FROM p LEFT JOIN q ON p.k = q.k AND q.y > 0.5 WHERE p.s IS NOT NULL",
    "SELECT p.id, q.id FROM p LEFT JOIN q ON p.k = q.k WHERE q.y IS NULL",
    "SELECT p.id, q.id FROM p LEFT JOIN q ON p.k = q.k AND p.x > 1 AND q.t IN ('x', 'y')",
    "SELECT p.id, q.id FROM p LEFT JOIN q ON p.k = q.k WHERE COALESCE(q.t, 'none') <> 'x' AND p.id < 6",
    "SELECT p.id, q.id FROM p RIGHT JOIN q ON p.k = q.k AND p.x < 2 WHERE q.t <> 'z' AND p.s IS NULL",
    "SELECT p.id, q.id FROM p FULL JOIN q ON p.k = q.k AND p.x > 0 AND q.y > 0 WHERE p.id IS NULL OR q.id > 1",
    "SELECT p.id, q.id, r.id FROM p JOIN q ON p.k = q.k LEFT JOIN r ON r.k = q.k AND r.z > 15 WHERE p.x > 0",
    "SELECT p.id, q.id, r.id FROM p JOIN q ON p.k = q.k JOIN r ON r.k = p.k AND p.s = 'a' AND q.t <> 'y'",
    "SELECT p.id, q.id, r.id FROM p LEFT JOIN q ON p.k = q.k JOIN r ON r.k = p.k AND q.t IS NULL",
    "SELECT p.id, q.id, r.id FROM p JOIN q ON p.k = q.k RIGHT JOIN r ON r.k = q.k AND p.x > 0 WHERE r.z > 5",
    "SELECT p.id, r.id FROM p CROSS JOIN r WHERE r.z > 20 AND p.k = 1",
    "SELECT a.id, b.id FROM p a JOIN p b ON a.k = b.k WHERE a.id < b.id AND b.x > 0",
    "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k WHERE s = 'a' AND t = 'x'",
    "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k WHERE id > 2",
    "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k WHERE q.k IN (SELECT k FROM r) AND p.x > 0",
    "SELECT p.id, (SELECT count(*) FROM r WHERE r.k = q.k) FROM p JOIN q ON p.k = q.k WHERE q.y > 0",
    "SELECT count(*), sum(q.y) FROM p JOIN q ON p.k = q.k WHERE p.id < 5 AND q.id > 1",
    "SELECT p.k, count(*) FROM p JOIN q ON p.k = q.k WHERE q.t IS NOT NULL GROUP BY p.k",
    "SELECT DISTINCT q.t FROM p JOIN q ON p.k = q.k WHERE p.s = 'a'",
    "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k WHERE p.id BETWEEN 2 AND 5 AND q.id IN (1, 3, 6)",
    "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k WHERE p.s LIKE 'a%' AND q.t NOT LIKE 'y%' ORDER BY q.id LIMIT 2",
    "WITH c AS (SELECT * FROM q WHERE id > 1) SELECT p.id, c.id FROM p JOIN c ON p.k = c.k WHERE c.y > 0",
};

TEST_F(OneTableConditions, EveryShapeAnswersAsTheConditionsInPlace) {
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed == 1) {
      run("CREATE INDEX q_k ON q (k); CREATE INDEX q_y ON q (y); CREATE INDEX p_x ON p (x);"
          "CREATE INDEX r_z ON r (z)");
    }
    for (const char* sql : kShapes) {
      select::set_one_table_conditions_enabled(false);
      const std::string in_place = sorted_rows(sql);
      select::set_one_table_conditions_enabled(true);
      EXPECT_EQ(sorted_rows(sql), in_place) << sql << (indexed ? " (indexed)" : "");
      // Reruns take the statement's cached, compiled plan.
      for (int round = 0; round < 2; ++round) EXPECT_EQ(sorted_rows(sql), in_place) << sql << " (rerun)";
    }
  }
}

// Answers as PostgreSQL 15 gives them. A one-table condition is evaluated
// over its table's rows before the join, so an error it meets on a row that
// joins nothing is raised, as PostgreSQL raises it.
TEST_F(OneTableConditions, AnswersAreThoseOfPostgres) {
  expect_rows({
      {"SELECT p.id, q.id FROM p JOIN q ON p.k = q.k WHERE p.x > 0 AND q.y < 3 ORDER BY 1, 2", "1|1, 5|1"},
      {"SELECT p.id, q.id FROM p LEFT JOIN q ON p.k = q.k AND q.y > 0.5 WHERE p.s IS NOT NULL ORDER BY 1, 2",
       "1|1, 1|2, 2|3, 4|6, 5|1, 5|2, 6|NULL"},
      {"SELECT p.id, q.id FROM p LEFT JOIN q ON p.k = q.k WHERE q.y IS NULL ORDER BY 1, 2", "3|NULL, 6|NULL"},
      {"SELECT count(*) FROM p a JOIN p b ON a.k = b.k WHERE a.x > 1 AND b.id < 5", "3"},
      {"SELECT p.id FROM p JOIN q ON p.k = q.k WHERE 10 / (p.id - 3) > 0", "division by zero"},
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
