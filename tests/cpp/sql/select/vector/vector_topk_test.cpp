// The exact vector top-k: the distance arms SQL cannot reach, the heap bound,
// NaN order, a write transaction's own rows and cancellation, against the
// plain road wherever the two must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/select/select_executor_test_util.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/vector_topk_plan.h"
#include "sql/select/vector/vector_topk_scan.h"

namespace orvanta::sql::select {
namespace {

using exec_test::ExecDb;
using exec_test::lines;
using exec_test::make_table;
using exec_test::parse_query;
using plan::test::I;

TableSchema vectors_table() {
  return make_table("t", {{"id", I}, {"v", DataType::vector(2)}}, {0});
}

Row vrow(std::int64_t id, std::optional<std::vector<float>> v) {
  return Row{Value::integer(id), v ? Value::vector(*v) : Value()};
}

TEST(VectorTopkDistance, arms_as_a_table) {
  const double nulls = -std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    std::optional<double> distance;
    const char* error;
  };
  const Case cases[] = {
      {Value(), nulls, nullptr},
      {Value::integer(7), 7.0, nullptr},
      {Value::real(-0.5), -0.5, nullptr},
      {Value::text("x"), std::nullopt, "invalid value: ORDER BY vector distance produced a non-numeric TEXT"},
      {Value::boolean(true), std::nullopt,
       "invalid value: ORDER BY vector distance produced a non-numeric BOOLEAN"},
  };
  for (const Case& c : cases) {
    auto d = vector_topk_distance(c.value, nulls);
    if (c.error != nullptr) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.error);
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, *c.distance);
    }
  }
}

// A hand-made plan whose distance is any expression: the non-numeric arm is
// reached only when a row reaches it.
TEST(VectorTopkScan, non_numeric_distance_fails_only_when_a_row_reaches_it) {
  ExecDb db;
  const TableSchema t = vectors_table();
  db.add(t);
  const frontend::SelectStmt select = plan::test::parse_select("SELECT id FROM t ORDER BY 'x' LIMIT 2");
  plan::VectorTopkPlan p;
  p.distance = &select.order_by[0].expr;
  p.limit = 2;
  {
    auto txn = db.data.db.manager->begin_read();
    plan::ReadSource source(*txn);
    auto r = vector_topk_scan(source, t, select, p, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->rows.empty());
  }
  db.data.insert(t, {vrow(1, std::vector<float>{1, 2})});
  auto txn = db.data.db.manager->begin_read();
  plan::ReadSource source(*txn);
  auto r = vector_topk_scan(source, t, select, p, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: ORDER BY vector distance produced a non-numeric TEXT");
}

TEST(VectorTopkScan, heap_never_holds_more_than_limit_plus_offset) {
  ExecDb db;
  const TableSchema t = vectors_table();
  std::vector<Row> rows;
  for (int i = 1; i <= 200; ++i) {
    rows.push_back(vrow(i, std::vector<float>{static_cast<float>((i * 37) % 101), 0}));
  }
  db.add(t, rows);
  const frontend::SelectStmt select =
      plan::test::parse_select("SELECT id FROM t ORDER BY v <-> '[50,0]'::VECTOR(2) LIMIT 3 OFFSET 2");
  auto p = plan::plan_vector_topk_shape(select, t);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->limit, 3u);
  EXPECT_EQ((*p)->offset, 2u);
  auto txn = db.data.db.manager->begin_read();
  plan::ReadSource source(*txn);
  VectorTopkStats stats;
  auto r = vector_topk_scan(source, t, select, **p, nullptr, &stats);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stats.peak_heap_rows, 5u);
  ASSERT_EQ(r->rows.size(), 3u);
  auto plain = db.read("SELECT id FROM t ORDER BY (v <-> '[50,0]'::VECTOR(2)) + 0.0 LIMIT 3 OFFSET 2");
  ASSERT_TRUE(plain);
  EXPECT_EQ(lines(*r), lines(*plain));
}

// A stored NaN component gives a NaN distance with its sign bit clear: it
// sorts after every number, even after the +infinity NULLS LAST gives NULLs.
TEST(VectorTopkScan, nan_distances_follow_the_total_order) {
  ExecDb db;
  const TableSchema t = vectors_table();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  db.add(t, {vrow(1, std::vector<float>{nan, 0}), vrow(2, std::vector<float>{1, 0}),
             vrow(3, std::nullopt), vrow(4, std::vector<float>{5, 0})});
  auto r = db.read("SELECT id FROM t ORDER BY v <-> '[0,0]'::VECTOR(2) LIMIT 10");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines(*r), (std::vector<std::string>{"3", "2", "4", "1"}));
  r = db.read("SELECT id FROM t ORDER BY v <-> '[0,0]'::VECTOR(2) NULLS LAST LIMIT 10");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines(*r), (std::vector<std::string>{"2", "4", "3", "1"}));
}

// A NaN distance sorts after every number whatever its sign (negating the
// inner product of a NaN component sets it), and -0.0 ties with 0.0 in scan
// order, as the plain sort puts them; a heap smaller than the rows keeps the
// same first rows.
TEST(VectorTopkScan, nan_and_zero_distances_order_as_the_plain_sort) {
  ExecDb db;
  const TableSchema t = vectors_table();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  db.add(t, {vrow(1, std::vector<float>{-0.0f, -0.0f}), vrow(2, std::vector<float>{nan, 0}),
             vrow(3, std::vector<float>{0, 0}), vrow(4, std::vector<float>{-nan, 0}),
             vrow(5, std::vector<float>{2, 0})});
  for (const char* limit : {"10", "4", "3", "1"}) {
    const std::string tail = std::string(" LIMIT ") + limit;
    auto topk = db.read("SELECT id FROM t ORDER BY v <#> '[1,0]'::VECTOR(2)" + tail);
    auto plain = db.read("SELECT id FROM t ORDER BY (v <#> '[1,0]'::VECTOR(2)) + 0.0" + tail);
    ASSERT_TRUE(topk) << topk.error().message();
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(lines(*topk), lines(*plain)) << limit;
  }
  auto all = db.read("SELECT id FROM t ORDER BY v <#> '[1,0]'::VECTOR(2) LIMIT 10");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(lines(*all), (std::vector<std::string>{"5", "1", "3", "2", "4"}));
}

TEST(VectorTopkScan, write_transaction_sees_its_own_rows_and_a_token_stops_it) {
  ExecDb db;
  const TableSchema t = vectors_table();
  db.add(t, {vrow(1, std::vector<float>{4, 0}), vrow(2, std::vector<float>{2, 0})});
  {
    auto txn = db.data.db.writer();
    db.data.insert(*txn, t, {vrow(3, std::vector<float>{0, 1})});
    auto r = db.write(*txn, "SELECT id FROM t ORDER BY v <-> '[0,0]'::VECTOR(2) LIMIT 2");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(lines(*r), (std::vector<std::string>{"3", "2"}));
  }
  auto txn = db.data.db.manager->begin_read();
  txn->cancel_token = std::make_shared<CancelToken>();
  txn->cancel_token->trip();
  auto r = run_read_query(*txn, db.catalog, parse_query("SELECT id FROM t ORDER BY v <-> '[0,0]'::VECTOR(2) LIMIT 2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::sql::select
