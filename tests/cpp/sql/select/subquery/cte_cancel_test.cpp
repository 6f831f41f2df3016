// A cancellation that arrives while a recursive WITH item runs its rounds
// ends the query with the cancel error, on the direct and the general way.
#include <gtest/gtest.h>

#include "sql/select/select_executor_test_util.h"

namespace orvanta::sql::select {
namespace {

// Reports the transaction cancelled from its `trip_at`-th question on; holds
// no tables.
class TrippingSource final : public plan::EntrySource {
 public:
  explicit TrippingSource(std::uint64_t trip_at) : trip_at_(trip_at) {}
  Result<void, SqlError> walk(std::string_view tree, plan::EntryBytes, plan::EntryStep&) override {
    return std::unexpected(SqlError::TableNotFound{std::string(tree)});
  }
  Result<std::optional<SecretBuffer>, SqlError> get(std::string_view tree, plan::EntryBytes) override {
    return std::unexpected(SqlError::TableNotFound{std::string(tree)});
  }
  Result<std::uint64_t, SqlError> entry_count(std::string_view tree) override {
    return std::unexpected(SqlError::TableNotFound{std::string(tree)});
  }
  bool interrupted() const override { return ++asked_ >= trip_at_; }

 private:
  std::uint64_t trip_at_;
  mutable std::uint64_t asked_ = 0;
};

TEST(CteCancel, a_cancel_between_rounds_ends_the_recursion) {
  const catalog::Catalog catalog;
  struct Case {
    const char* sql;
    std::uint64_t trip_at;
    const char* expected;  // the error, or the row count
  };
  const Case cases[] = {
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 500) SELECT count(*) FROM t", 100,
       "storage error: the operation was cancelled"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 500 GROUP BY n) SELECT count(*) FROM t",
       100, "storage error: the operation was cancelled"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 500) SELECT count(*) FROM t",
       1'000'000, "500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TrippingSource source(c.trip_at);
    const SelectEnv env{source, catalog, TxnForm::Read, nullptr, nullptr};
    auto r = execute_query(env, exec_test::parse_query(c.sql), {});
    EXPECT_EQ(r ? r->rows.at(0).at(0).to_display() : r.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace orvanta::sql::select
