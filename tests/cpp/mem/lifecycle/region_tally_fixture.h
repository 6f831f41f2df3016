// A region "r" and a region "beside" sharing one atom table, plaintext or
// encrypted by the test's parameter, with the answers of the statements a
// region's tree tally and count stand in for, and a check that the tally and
// the count agree with them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "mem/atom_fixture.h"
#include "mem/atoms/atom_keys.h"
#include "mem/clock.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/lifecycle/region_tree_tally.h"

namespace orvanta::mem::test {

inline constexpr std::int64_t kFarFuture = 4'102'444'800'000'000;  // 2100-01-01, in µs

// Rows of about 1.2 KiB: six to a leaf, so a few thousand rows make a tree of
// three levels.
inline std::string tally_text(std::int64_t id, std::size_t size = 1200) {
  std::string text = fmt::format("row {} ", id);
  text.resize(size, 'x');
  return text;
}

class RegionTreeTally : public ::testing::TestWithParam<bool> {
 protected:
  std::int64_t integer_of(std::string_view query, std::span<const sql::Value> params = {}) {
    auto connection = connect(engine_.core());
    auto result = connection.query(query, params);
    EXPECT_TRUE(result && result->rows.size() == 1) << query;
    return result && result->rows.size() == 1 ? result->rows[0][0].as_integer() : -1;
  }

  // The statements' answer: the region's rows and its sorted expiry times;
  // in an encrypted table only the rows whose key reads live.
  RegionRowTally by_statements() {
    auto connection = connect(engine_.core());
    auto rows = connection.query(
        fmt::format("SELECT id, {}, expires_at FROM {} WHERE region_id = {}",
                    GetParam() ? "key_slot, key_gen" : "0, 0", region_.table(), region_.id()));
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return {};
    std::vector<std::uint8_t> live(rows->rows.size(), 1);
    if (GetParam()) {
      auto flags = load_atom_keys_for_rows(*engine_.core(), rows->rows, 1, 2);
      EXPECT_TRUE(flags) << flags.error().message();
      if (flags) live = *flags;
    }
    RegionRowTally expected;
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      if (live[i] == 0) continue;
      ++expected.rows;
      const sql::Value& expiry = rows->rows[i][3];
      if (!expiry.is_null()) expected.expiries.push_back(expiry.as_timestamp());
    }
    std::sort(expected.expiries.begin(), expected.expiries.end());
    return expected;
  }

  // The count the statements give at `now`: the plaintext COUNT, or the
  // encrypted count's keyset pages with their key reads.
  std::uint64_t live_by_statements(std::int64_t now) {
    if (GetParam()) {
      auto connection = connect(engine_.core());
      auto counted =
          count_live_key_slots(*engine_.core(), connection, region_.id(), region_.table(), now, {});
      EXPECT_TRUE(counted) << counted.error().message();
      return counted.value_or(0);
    }
    const sql::Value at[] = {sql::Value::timestamp(now)};
    return static_cast<std::uint64_t>(integer_of(
        fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = {} AND (expires_at IS NULL OR "
                    "expires_at > $1)",
                    region_.table(), region_.id()),
        at));
  }

  std::optional<RegionRowTally> tally() {
    auto connection = connect(engine_.core());
    return GetParam() ? tally_keyed_region_rows(*engine_.core(), connection, region_.table(),
                                                region_.id(), {})
                      : tally_region_rows(*engine_.core(), connection, region_.table(),
                                          region_.id());
  }

  // The tally and the count agree with the statements.
  void expect_same(const std::string& step) {
    SCOPED_TRACE(step);
    std::optional<RegionRowTally> tallied = tally();
    ASSERT_TRUE(tallied.has_value());
    std::sort(tallied->expiries.begin(), tallied->expiries.end());
    const RegionRowTally expected = by_statements();
    EXPECT_EQ(tallied->rows, expected.rows);
    EXPECT_EQ(tallied->expiries, expected.expiries);
    auto counted = maintenance_.count_region("r");
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(*counted, live_by_statements(now_micros()));
  }

  void sql(std::string_view statements) {
    auto connection = connect(engine_.core());
    const sql::session::ScriptOutcome done = connection.execute_script(fmt::format(
        fmt::runtime(statements), fmt::arg("t", region_.table()), fmt::arg("r", region_.id()),
        fmt::arg("b", beside_.id()), fmt::arg("far", "TIMESTAMP '2100-01-01 00:00:00'")));
    ASSERT_FALSE(done.error) << statements << ": " << done.error->message();
  }

  EngineOnFile engine_;
  MemoryMaintenance maintenance_{engine_.core()};
  PlantedRegion region_{engine_.memory(), "r", GetParam()};
  PlantedRegion beside_{engine_.memory(), "beside", GetParam()};
};

}  // namespace orvanta::mem::test
