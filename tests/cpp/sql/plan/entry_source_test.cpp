// The walks of both page sources: positioning at any key over a tree of many
// leaves, overflow values, the read budget, scan counters and cancellation;
// and an index on an expression, planned and scanned.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plan_test_support.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/plan/explain_access.h"
#include "sql/plan/scan.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::plan {
namespace {

using orvanta::test::bytes;

std::string key_of(int i) { return fmt::format("k{:05}", i); }

class Walks : public ::testing::Test {
 protected:
  static constexpr int kRows = 3000;  // a tree with a branch level above many leaves
  test::TestDb db;

  void SetUp() override {
    auto txn = db.writer();
    ASSERT_TRUE(txn->create_table("t"));
    ASSERT_TRUE(txn->create_table("empty"));
    for (int i = 0; i < kRows; i += 2) {  // even numbers only
      const std::string value = i == 100 ? std::string(6000, 'o') : fmt::format("value {:0>40}", i);
      ASSERT_TRUE(txn->table_insert("t", bytes(key_of(i)), bytes(value)));
    }
    test::commit_ok(std::move(txn));
  }

  static std::vector<std::string> keys_from(EntrySource& src, std::string_view tree,
                                            std::string_view start, std::size_t stop_after = SIZE_MAX) {
    std::vector<std::string> keys;
    auto r = src.walk_with(tree, bytes(start), [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      keys.emplace_back(k.begin(), k.end());
      if (keys.back() == key_of(100)) {
        EXPECT_EQ(v.size(), 6000u);
      }
      return keys.size() < stop_after;
    });
    EXPECT_TRUE(r) << r.error().message();
    return keys;
  }
};

TEST_F(Walks, start_anywhere_and_walk_in_key_order_on_both_sources) {
  auto reader = db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource rs(*reader);
  auto writer = db.writer();
  WriteSource ws(*writer);
  for (EntrySource* src : {static_cast<EntrySource*>(&rs), static_cast<EntrySource*>(&ws)}) {
    // Every start: an existing key, a missing key between two, before all, after all.
    for (int start : {0, 1, 777, 778, 1999, 2998, 2999}) {
      SCOPED_TRACE(start);
      const auto keys = keys_from(*src, "t", key_of(start));
      const int first = start % 2 == 0 ? start : start + 1;
      ASSERT_EQ(keys.size(), static_cast<std::size_t>(first >= kRows ? 0 : (kRows - first + 1) / 2));
      for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], key_of(first + 2 * static_cast<int>(i)));
    }
    // Every key as a start, separators between leaves among them: the first
    // entries seen are the start's successors.
    for (int start = 0; start < kRows; ++start) {
      const auto keys = keys_from(*src, "t", key_of(start), 2);
      const int first = start % 2 == 0 ? start : start + 1;
      if (first >= kRows) {
        ASSERT_TRUE(keys.empty());
        continue;
      }
      ASSERT_FALSE(keys.empty()) << start;
      ASSERT_EQ(keys[0], key_of(first)) << start;
      if (first + 2 < kRows) {
        ASSERT_EQ(keys.at(1), key_of(first + 2)) << start;
      }
    }
    EXPECT_EQ(keys_from(*src, "t", "").size(), static_cast<std::size_t>(kRows / 2));
    EXPECT_EQ(keys_from(*src, "t", "k", 7).size(), 7u);
    EXPECT_TRUE(keys_from(*src, "empty", "").empty());
    auto missing = src->walk_with("nope", {}, [](EntryBytes, EntryBytes) -> Result<bool, SqlError> { return true; });
    EXPECT_FALSE(missing);
    EXPECT_EQ(*src->entry_count("t"), static_cast<std::uint64_t>(kRows / 2));
    auto got = src->get("t", bytes(key_of(100)));
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->size(), 6000u);
    EXPECT_FALSE(src->get("t", bytes(key_of(101)))->has_value());
    std::size_t seen = 0;
    auto in_place = src->get_visit("t", bytes(key_of(100)), [&](EntryBytes, EntryBytes v) -> Result<bool, SqlError> {
      seen = v.size();
      return true;
    });
    ASSERT_TRUE(in_place && *in_place);
    EXPECT_EQ(seen, 6000u);
    auto absent = src->get_visit("t", bytes(key_of(3)), [&](EntryBytes, EntryBytes) -> Result<bool, SqlError> {
      ADD_FAILURE() << "no entry expected";
      return true;
    });
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
  }
}

TEST_F(Walks, budget_counters_and_cancellation) {
  auto reader = db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource rs(*reader);
  // Exactly the bytes of the first three values, then one byte short.
  std::uint64_t three = 0;
  for (int i = 0; i < 6; i += 2) three += fmt::format("value {:0>40}", i).size();
  reader->read_budget = std::make_shared<ReadBudget>();
  reader->read_budget->max_value = 1000;
  reader->read_budget->remaining = three;
  EXPECT_EQ(keys_from(rs, "t", "", 3).size(), 3u);
  EXPECT_EQ(reader->read_budget->remaining.load(), 0u);
  reader->read_budget->remaining = three - 1;
  auto over = rs.walk_with("t", {}, [&](EntryBytes, EntryBytes) -> Result<bool, SqlError> { return true; });
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("budget"), std::string::npos) << over.error().message();
  reader->read_budget.reset();

  auto [counter, id] = reader->register_scan_counter();
  EXPECT_EQ(keys_from(rs, "t", key_of(2000)).size(), 500u);
  EXPECT_GE(counter->value.load(), 500u);
  EXPECT_LE(counter->value.load(), 501u);  // the walk may look at one entry past its range
  unregister_scan_counter(counter, id);

  reader->cancel_token = std::make_shared<CancelToken>();
  reader->cancel_token->trip();
  auto stopped = rs.walk_with("t", {}, [](EntryBytes, EntryBytes) -> Result<bool, SqlError> { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), SqlError(StorageError::Interrupted{}).message());
  EXPECT_TRUE(rs.interrupted());
}

// A write transaction's lookup hands an inline value over from its leaf; the
// general road copies the value out first. Both are held to the same entries,
// budget charges and errors: present and absent keys, an overflow value, the
// transaction's own insert and delete, an exact and a short budget, a cancel.
TEST_F(Walks, write_lookups_in_place_answer_as_the_copied_value) {
  auto writer = db.writer();
  ASSERT_TRUE(writer->table_insert("t", bytes(key_of(1)), bytes("own row")));
  ASSERT_TRUE(writer->table_delete("t", bytes(key_of(4))));
  WriteSource ws(*writer);
  // The entry each road hands over, or its error.
  auto seen = [&](bool in_place, std::string_view tree, int i) {
    std::string out = "none";
    auto step = [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      out = std::string(k.begin(), k.end()) + "=" + std::string(v.begin(), v.end());
      return true;
    };
    struct Adapter final : EntryStep {
      decltype(step)& fn;
      explicit Adapter(decltype(step)& f) : fn(f) {}
      Result<bool, SqlError> entry(EntryBytes k, EntryBytes v) override { return fn(k, v); }
    } adapter(step);
    const std::string key = key_of(i);
    auto found = in_place ? ws.get_with(tree, bytes(key), adapter) : ws.EntrySource::get_with(tree, bytes(key), adapter);
    if (!found) return "error: " + found.error().message();
    return (*found ? "found " : "absent ") + out;
  };
  for (std::string_view tree : {"t", "empty"}) {
    for (int i : {0, 1, 2, 3, 4, 100, 101, 2998, 2999, 3000}) {
      EXPECT_EQ(seen(true, tree, i), seen(false, tree, i)) << tree << " " << i;
    }
  }
  EXPECT_EQ(seen(true, "t", 100).size(), std::string("found ").size() + key_of(100).size() + 1 + 6000);
  EXPECT_EQ(seen(true, "missing", 0), seen(false, "missing", 0));
  // Exactly one value's bytes, then one byte short: the same charge and error.
  const std::uint64_t one = fmt::format("value {:0>40}", 2).size();
  for (const std::uint64_t left : {one, one - 1}) {
    std::string answers[2];
    std::uint64_t remaining[2] = {0, 0};
    for (int road = 0; road < 2; ++road) {
      writer->read_budget = std::make_shared<ReadBudget>();
      writer->read_budget->max_value = 10000;
      writer->read_budget->remaining = left;
      answers[road] = seen(road == 0, "t", 2);
      remaining[road] = writer->read_budget->remaining.load();
    }
    EXPECT_EQ(answers[0], answers[1]) << left;
    EXPECT_EQ(remaining[0], remaining[1]) << left;
  }
  writer->read_budget.reset();
  writer->cancel_token = std::make_shared<CancelToken>();
  writer->cancel_token->trip();
  EXPECT_EQ(seen(true, "t", 2), seen(false, "t", 2));
  EXPECT_NE(seen(true, "t", 2).find("error"), std::string::npos);
}

TEST(ExpressionIndex, serves_equality_on_its_expression_only) {
  TableSchema t = test::make_table("t", {{"id", TypeTag::Integer}, {"b", TypeTag::Text}}, {0});
  IndexSchema ie;
  ie.name = "ie";
  ie.columns.push_back(IndexKey{IndexKey::Expression{std::make_shared<Expr>(test::parse_where("lower(b) = 'x'")
                                                                               .as<Expr::BinaryOp>()
                                                                               ->left->clone()),
                                                     "lower(b)"}});
  t.indexes.push_back(std::move(ie));
  test::PlanDb db;
  db.create(t);
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({Value::integer(i), Value::text(i % 3 == 0 ? "AbC" : i % 3 == 1 ? "abc" : "x")});
  }
  db.insert(t, rows);
  auto reader = db.db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource rs(*reader);
  struct Case {
    const char* where;
    const char* line;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"lower(b) = 'abc'", "SEARCH TABLE t USING INDEX ie", 27},
      {"'x' = LOWER(b)", "SEARCH TABLE t USING INDEX ie", 13},
      // A primary-key range is taken before expression indexes are looked at.
      {"lower(b) = 'abc' AND id < 10", "SEARCH TABLE t USING PRIMARY KEY RANGE (id < 10)", 7},
      {"upper(b) = 'ABC'", "SCAN TABLE t", 27},
      {"lower(b) > 'a'", "SCAN TABLE t", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const Expr w = test::parse_where(c.where);
    const AccessPath path = plan_access_path(t, &w, true);
    EXPECT_EQ(explain_access_path("t", std::nullopt, path, t, std::nullopt), c.line);
    ScanOptions o;
    o.filter = &w;
    auto got = scan_index(rs, t, path, o);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->rows.size(), c.rows);
  }
}

}  // namespace
}  // namespace orvanta::sql::plan
