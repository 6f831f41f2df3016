// ORDER BY the key with LIMIT over a key list (`key IN (...)`, `key = ANY`)
// on a walk whose rows come in another order than the key's (an index on i,
// on a TEXT column, on (g, i) under g = c; a table keyed by two columns),
// against the same statement with the index defeated (`i + 0`, `s || ''`),
// which reads the listed keys in key order: the same rows in the same order,
// on the snapshot and inside BEGIN with and without uncommitted rows.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "general_road.h"
#include "sql_e2e_support.h"
#include "xorshift.h"

namespace orvanta::sql::session::test {
namespace {

// One statement with an index walk, and the same with that walk defeated.
struct ListedOrderPair {
  std::string walk;
  std::string general;
};

constexpr const char* kListedOrderModes[] = {"autocommit", "begin", "changed"};

class ListedKeysLimitOrder : public SqlE2e {
 protected:
  ListedKeysLimitOrder() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, s TEXT, g INTEGER);"
        "CREATE INDEX t_i ON t (i); CREATE INDEX t_s ON t (s); CREATE INDEX t_gi ON t (g, i);"
        "CREATE TABLE c (a INTEGER, b INTEGER, i INTEGER, PRIMARY KEY (a, b)); CREATE INDEX c_i ON c (i)");
    // i and s run against the key: the index walks meet later keys first.
    std::string rows;
    for (int id = 1; id <= 60; ++id) {
      rows += fmt::format("{}({}, {}, 'v{:02}', {})", id == 1 ? "" : ", ", id, (id * 37) % 61,
                          (id * 23) % 61, id % 3);
    }
    run("INSERT INTO t VALUES " + rows);
    rows.clear();
    for (int a = 1; a <= 6; ++a) {
      for (int b = 1; b <= 5; ++b) {
        rows += fmt::format("{}({}, {}, {})", rows.empty() ? "" : ", ", a, b, (a * 7 + b * 13) % 17 + 1);
      }
    }
    run("INSERT INTO c VALUES " + rows);
  }

  // The statement's rows (or error) in `mode`: alone, inside BEGIN, or
  // inside BEGIN after uncommitted rows that the walks meet early.
  std::string outcome(const std::string& sql, std::string_view mode) {
    const bool txn = mode != "autocommit";
    std::string out;
    if (txn) out += render(connection_.execute("BEGIN")) + " ";
    if (mode == "changed") {
      for (const char* change : {"INSERT INTO t VALUES (61, 1, 'a', 1), (62, 2, 'b', 2), (0, 3, 'c', 1)",
                                 "DELETE FROM t WHERE id IN (9, 17)", "UPDATE t SET i = 0, s = 'a0' WHERE id = 40",
                                 "INSERT INTO c VALUES (2, 0, 1), (4, 9, 2)", "DELETE FROM c WHERE a = 5 AND b = 1"}) {
        out += render(connection_.execute(change)) + " ";
      }
    }
    // A text of its own per mode: no cached result crosses modes.
    out += render(connection_.execute(sql + " -- " + std::string(mode)));
    if (txn) out += " " + render(connection_.execute("ROLLBACK"));
    return out;
  }

  void expect_same(const ListedOrderPair& p) {
    for (const char* mode : kListedOrderModes) {
      EXPECT_EQ(outcome(p.walk, mode), outcome(p.general, mode)) << mode << ": " << p.walk;
    }
  }
};

TEST_F(ListedKeysLimitOrder, RowsAreTheFirstByKey) {
  EXPECT_NE(rows("EXPLAIN SELECT id FROM t WHERE i > 0 AND id IN (1, 2, 3) ORDER BY id LIMIT 1").find("t_i"),
            std::string::npos);
  EXPECT_EQ(rows("SELECT id FROM t WHERE i > 0 AND id IN (1, 2, 3) ORDER BY id LIMIT 1"), "1");
  const std::vector<ListedOrderPair> pairs = {
      {"SELECT id FROM t WHERE i > 0 AND id IN (5, 9, 2, 40) ORDER BY id LIMIT 1",
       "SELECT id FROM t WHERE i + 0 > 0 AND id IN (5, 9, 2, 40) ORDER BY id LIMIT 1"},
      {"SELECT * FROM t WHERE i > 10 AND id = ANY(ARRAY[33, 4, 17, 8, 50]) ORDER BY id LIMIT 2",
       "SELECT * FROM t WHERE i + 0 > 10 AND id = ANY(ARRAY[33, 4, 17, 8, 50]) ORDER BY id LIMIT 2"},
      {"SELECT id, s FROM t WHERE s > 'v' AND id IN (3, 30, 12, 1, 59) ORDER BY id LIMIT 2",
       "SELECT id, s FROM t WHERE s || '' > 'v' AND id IN (3, 30, 12, 1, 59) ORDER BY id LIMIT 2"},
      {"SELECT id FROM t WHERE g = 1 AND id IN (58, 1, 4, 7, 10, 13) ORDER BY id LIMIT 3",
       "SELECT id FROM t WHERE g + 0 = 1 AND id IN (58, 1, 4, 7, 10, 13) ORDER BY id LIMIT 3"},
      {"SELECT id FROM t WHERE i > 0 AND id IN (3, 8, 5, 40, 2) ORDER BY id LIMIT 2 OFFSET 1",
       "SELECT id FROM t WHERE i + 0 > 0 AND id IN (3, 8, 5, 40, 2) ORDER BY id LIMIT 2 OFFSET 1"},
      // The uncommitted rows (ids 0, 61, 62 and the changed 40) lead the walk of t_i.
      {"SELECT id FROM t WHERE i < 50 AND id IN (0, 61, 62, 40, 2) ORDER BY id ASC LIMIT 3",
       "SELECT id FROM t WHERE i + 0 < 50 AND id IN (0, 61, 62, 40, 2) ORDER BY id ASC LIMIT 3"},
      // Ties on the leading key column keep key order.
      {"SELECT a, b FROM c WHERE i > 0 AND a IN (4, 2, 5) ORDER BY a LIMIT 4",
       "SELECT a, b FROM c WHERE i + 0 > 0 AND a IN (4, 2, 5) ORDER BY a LIMIT 4"},
      {"SELECT a, b, i FROM c WHERE i > 3 AND a = ANY(ARRAY[6, 1]) ORDER BY a LIMIT 3 OFFSET 1",
       "SELECT a, b, i FROM c WHERE i + 0 > 3 AND a = ANY(ARRAY[6, 1]) ORDER BY a LIMIT 3 OFFSET 1"},
  };
  for (const ListedOrderPair& p : pairs) expect_same(p);
}

// Random statements of the faulty shape against the defeated walk.
TEST_F(ListedKeysLimitOrder, RandomStatementsMatchTheGeneralRoad) {
  orvanta::test::Xorshift32 rng{0x5eed1234u};
  auto pick = [&](std::uint32_t n) { return static_cast<int>(rng.next() % n); };
  for (int round = 0; round < 250; ++round) {
    // c has only the key and i: its filters are the first two kinds.
    const bool composite = pick(4) == 0;
    std::string walk_filter, general_filter;
    switch (pick(composite ? 2 : 5)) {
      case 0: {
        const int k = pick(61);
        walk_filter = fmt::format("i > {}", k);
        general_filter = fmt::format("i + 0 > {}", k);
        break;
      }
      case 1: {
        const int k = pick(61);
        walk_filter = fmt::format("i <= {}", k);
        general_filter = fmt::format("i + 0 <= {}", k);
        break;
      }
      case 2: {
        const std::string x = fmt::format("v{:02}", pick(61));
        walk_filter = fmt::format("s >= '{}'", x);
        general_filter = fmt::format("s || '' >= '{}'", x);
        break;
      }
      case 3: {
        const int m = pick(3);
        walk_filter = fmt::format("g = {}", m);
        general_filter = fmt::format("g + 0 = {}", m);
        break;
      }
      default: {
        const int m = pick(3), k = pick(61);
        walk_filter = fmt::format("g = {} AND i > {}", m, k);
        general_filter = fmt::format("g + 0 = {} AND i + 0 > {}", m, k);
        break;
      }
    }
    std::string items;
    for (int n = 1 + pick(8); n > 0; --n) {
      items += fmt::format("{}{}", items.empty() ? "" : ", ", composite ? 1 + pick(7) : pick(64));
    }
    const char* key = composite ? "a" : "id";
    const std::string list = pick(2) == 0 ? fmt::format("{} IN ({})", key, items)
                                          : fmt::format("{} = ANY(ARRAY[{}])", key, items);
    std::string tail = fmt::format(" ORDER BY {} LIMIT {}", key, pick(6));
    if (pick(3) == 0) tail += fmt::format(" OFFSET {}", pick(4));
    const char* columns = composite ? "a, b" : (pick(2) == 0 ? "id" : "*");
    const char* table = composite ? "c" : "t";
    expect_same({fmt::format("SELECT {} FROM {} WHERE {} AND {}{}", columns, table, walk_filter, list, tail),
                 fmt::format("SELECT {} FROM {} WHERE {} AND {}{}", columns, table, general_filter, list, tail)});
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
