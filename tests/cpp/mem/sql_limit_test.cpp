// LIMIT counts above the signed 64-bit range are clamped, and the clamped
// text is one the SQL engine takes.
#include "mem/sql_limit.h"

#include <gtest/gtest.h>

#include <limits>

#include "mem/memory_fixture.h"

namespace orvanta::mem {
namespace {

TEST(SqlLimit, CountsAreClampedToTheLargestSqlInteger) {
  EXPECT_EQ(limit_text(0), "0");
  EXPECT_EQ(limit_text(256), "256");
  EXPECT_EQ(limit_text(9223372036854775807ULL), "9223372036854775807");
  EXPECT_EQ(limit_text(std::numeric_limits<std::uint64_t>::max()), "9223372036854775807");

  test::MemoryDatabase db(test::MemoryDatabase::in_memory());
  auto rows = db.rows("SELECT key FROM memory_meta ORDER BY key LIMIT " +
                      limit_text(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(rows.size(), 2u);
}

}  // namespace
}  // namespace orvanta::mem
