// COUNT(*) from the table descriptor, the interruptible sort and OFFSET/LIMIT.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plan_test_support.h"
#include "sql/plan/select_shape.h"
#include "sql/plan/sort_limit.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::plan {
namespace {

using test::make_table;
using test::parse_select;

// Checks three pieces of SELECT execution: COUNT(*) answered without the plain plan, OFFSET and
// LIMIT applied to finished rows, and a sort that a flag can stop. The count cases choose a shape
// first and then ask the shortcut, which either answers, declines with an empty optional or fails.
// Sorting and limiting both work in place on a vector, so they can be chained in that order.
// Cancellation is tested with flags raised beforehand and with one raised by a second thread
// during a sort.
TEST(CountStar, answers_from_the_descriptor_with_its_name_offset_and_limit) {
  const TableSchema t = make_table("t", {{"id", TypeTag::Integer}}, {0});
  test::PlanDb db;
  db.create(t);
  auto reader = db.db.manager->begin_read();
  ASSERT_TRUE(reader);
  // This reader begins before any row is inserted, so the count is 0 in all the cases that use it.
  ReadSource empty(*reader);
  struct Case {
    const char* sql;
    std::vector<std::int64_t> rows;
    const char* column;
  };
  // The count is a single row, so OFFSET 1 or LIMIT 0 removes it. Negative numbers act as zero:
  // LIMIT -1 leaves nothing, while OFFSET -3 skips nothing. An alias replaces the column name, and
  // count(*) without one is reported as COUNT(*).
  const std::vector<Case> on_empty = {
      {"SELECT COUNT(*) FROM t", {0}, "COUNT(*)"},
      {"SELECT count(*) AS n FROM t", {0}, "n"},
      {"SELECT COUNT(*) FROM t LIMIT 0", {}, "COUNT(*)"},
      {"SELECT COUNT(*) FROM t OFFSET 1", {}, "COUNT(*)"},
      {"SELECT COUNT(*) FROM t LIMIT -1", {}, "COUNT(*)"},
      {"SELECT COUNT(*) FROM t OFFSET -3", {0}, "COUNT(*)"},
      {"SELECT COUNT(*) FROM t ORDER BY 1 LIMIT 5", {0}, "COUNT(*)"},
  };
  for (const Case& c : on_empty) {
    SCOPED_TRACE(c.sql);
    const frontend::SelectStmt s = parse_select(c.sql);
    auto shape = choose_select_shape(s, t);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->kind, SelectShapeKind::CountStarFromCatalog);
    auto r = count_star_from_catalog(s, empty, "t", nullptr);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->columns, std::vector<std::string>{c.column});
    std::vector<std::int64_t> got;
    for (const Row& row : (*r)->rows) got.push_back(row.at(0).as_integer());
    EXPECT_EQ(got, c.rows);
  }

  // Not this shape: the plain road answers.
  for (const char* sql : {"SELECT COUNT(*) FROM t WHERE id > 1", "SELECT COUNT(*) FROM t GROUP BY id",
                          "SELECT COUNT(id) FROM t", "SELECT COUNT(*), 1 FROM t",
                          "SELECT COUNT(*) FROM t GROUP BY id HAVING id > 0"}) {
    SCOPED_TRACE(sql);
    const frontend::SelectStmt s = parse_select(sql);
    auto shape = choose_select_shape(s, t);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->kind, SelectShapeKind::Plain);
    auto r = count_star_from_catalog(s, empty, "t", nullptr);
    ASSERT_TRUE(r);
    // Declining is a success with no value, not an error, so a caller can tell it from a failed
    // read.
    EXPECT_FALSE(r->has_value());
  }
  // An ORDER BY naming an output position is checked before any shape.
  const auto reject = [](const frontend::SelectStmt&, const TableSchema&) -> Result<void, SqlError> {
    // This callback fails whenever it is called, so the outcome shows whether it ran.
    return std::unexpected(SqlError::Plan{"ORDER BY position 2 out of range"});
  };
  EXPECT_FALSE(choose_select_shape(parse_select("SELECT COUNT(*) FROM t ORDER BY 2"), t, reject));
  // Success here proves that the callback is not consulted when ORDER BY names a column instead of
  // a position.
  EXPECT_TRUE(choose_select_shape(parse_select("SELECT COUNT(*) FROM t ORDER BY id"), t, reject));
  EXPECT_EQ(count_star_declined().message(),
            "unsupported: count-star strategy was chosen but the shortcut declined");
  EXPECT_EQ(select_shape_label(SelectShapeKind::CountStarFromCatalog), "COUNT(*) FROM CATALOG");

  // Rows committed and uncommitted.
  db.insert(t, {{Value::integer(1)}, {Value::integer(2)}, {Value::integer(3)}});
  // The writer stays open with a fourth row uncommitted. Its own source counts 4, while a reader
  // begun meanwhile counts only the 3 committed rows.
  auto writer = db.db.writer();
  db.insert(*writer, t, {{Value::integer(4)}});
  WriteSource ws(*writer);
  const frontend::SelectStmt s = parse_select("SELECT COUNT(*) FROM t");
  auto w = count_star_from_catalog(s, ws, "t", nullptr);
  ASSERT_TRUE(w && w->has_value());
  EXPECT_EQ((*w)->rows[0][0].as_integer(), 4);
  auto later = db.db.manager->begin_read();
  ASSERT_TRUE(later);
  ReadSource rs(*later);
  auto r = count_star_from_catalog(s, rs, "t", nullptr);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->rows[0][0].as_integer(), 3);

  auto missing = count_star_from_catalog(s, rs, "nope", nullptr);
  ASSERT_FALSE(missing);
  // The flag is already raised, and even a count that needs no row scan has to honour it.
  CancelFlag flag{true};
  auto stopped = count_star_from_catalog(s, rs, "t", &flag);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), SqlError(StorageError::Interrupted{}).message());
}

// Rows hold 1 to n in order, so the first value left after OFFSET k is k + 1.
std::vector<Row> numbered(int n) {
  std::vector<Row> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({Value::integer(i)});
  return rows;
}

std::vector<std::int64_t> firsts(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  for (const Row& r : rows) out.push_back(r[0].as_integer());
  return out;
}

TEST(LimitOffset, offset_then_limit_with_negatives_as_zero) {
  struct Case {
    const char* sql;
    std::vector<std::int64_t> want;
  };
  // OFFSET applies before LIMIT, whichever is written first. With 12 rows, OFFSET 5 leaves 7,
  // fewer than LIMIT 10 allows, so 6 to 12 all remain.
  const std::vector<Case> cases = {
      {"SELECT * FROM t OFFSET 5 LIMIT 10", {6, 7, 8, 9, 10, 11, 12}},
      {"SELECT * FROM t OFFSET 20", {}},
      {"SELECT * FROM t LIMIT -1", {}},
      {"SELECT * FROM t OFFSET -4 LIMIT 2", {1, 2}},
      {"SELECT * FROM t LIMIT 3 OFFSET 11", {12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Rebuilt for each case because eval_limit_offset trims the vector it is given.
    std::vector<Row> rows = numbered(12);
    ASSERT_TRUE(eval_limit_offset(rows, parse_select(c.sql)));
    EXPECT_EQ(firsts(rows), c.want);
  }
  std::vector<Row> rows = numbered(3);
  auto bad = eval_limit_offset(rows, parse_select("SELECT * FROM t LIMIT 'x'"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), SqlError(SqlError::TypeMismatch{"INTEGER", "TEXT"}).message());
  // A NULL limit does not mean "no limit": it is a type error, just like text.
  auto null_limit = eval_limit_offset(rows, parse_select("SELECT * FROM t LIMIT NULL"));
  ASSERT_FALSE(null_limit);
  EXPECT_EQ(null_limit.error().message(), SqlError(SqlError::TypeMismatch{"INTEGER", "NULL"}).message());
}

TEST(InterruptibleSort, sorts_stably_at_every_size_and_stops_when_cancelled) {
  for (int n : {0, 1, 20, 21, 1024, 1025, 5000}) {
    SCOPED_TRACE(n);
    // (key, input position): keys repeat, so stability is visible.
    std::vector<std::pair<int, int>> items;
    // The keys run from 0 to 12 and repeat every 13 items, so items 0 and 13 share key 0 and must
    // keep that order.
    for (int i = 0; i < n; ++i) items.emplace_back((i * 7919) % 13, i);
    CancelFlag flag{false};
    ASSERT_TRUE(sort_interruptible(items, [](const auto& a, const auto& b) { return a.first < b.first; },
                                   &flag));
    for (int i = 1; i < n; ++i) {
      ASSERT_TRUE(items[i - 1].first < items[i].first ||
                  (items[i - 1].first == items[i].first && items[i - 1].second < items[i].second));
    }
  }

  // A sort over 12 rows by a descending key, then OFFSET 5 LIMIT 10.
  std::vector<Row> rows = numbered(12);
  // The descending sort gives 12 down to 1, and OFFSET 5 then drops 12 to 8, leaving 7 to 1.
  ASSERT_TRUE(sort_interruptible(
      rows, [](const Row& a, const Row& b) { return a[0].as_integer() > b[0].as_integer(); }, nullptr));
  ASSERT_TRUE(eval_limit_offset(rows, parse_select("SELECT * FROM t OFFSET 5 LIMIT 10")));
  EXPECT_EQ(firsts(rows), (std::vector<std::int64_t>{7, 6, 5, 4, 3, 2, 1}));

  // Another thread cancels a long sort: it stops with the cancellation error.
  std::vector<std::int64_t> big(2'000'000);
  // Scatters the values below 1000003, so the sort has real work to do. The product is computed in
  // size_t, and with 64 bits it stays far from overflow.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int64_t>((i * 2654435761u) % 1000003);
  CancelFlag flag{false};
  std::atomic<long> compared{0};
  // Waits for 10,000 comparisons before raising the flag, so the cancellation lands in a running
  // sort and not before it starts.
  std::thread canceller([&] {
    while (compared.load() < 10'000) std::this_thread::yield();
    flag.store(true);
  });
  auto r = sort_interruptible(
      big,
      [&](std::int64_t a, std::int64_t b) {
        // Relaxed order is enough, since the counter only signals progress and guards no other
        // data.
        compared.fetch_add(1, std::memory_order_relaxed);
        return a < b;
      },
      &flag);
  // The join must come before the assertion: a failing ASSERT returns at once, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");

  CancelFlag already{true};
  std::vector<int> small{3, 1, 2};
  EXPECT_FALSE(sort_interruptible(small, std::less<int>(), &already));
}

}  // namespace
}  // namespace orvanta::sql::plan
