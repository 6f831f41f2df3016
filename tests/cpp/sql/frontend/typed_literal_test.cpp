// Typed literals: DATE, TIME, TIMESTAMP and INTERVAL texts become values at
// lowering time, and text cast to JSON or JSONB is parsed at once; malformed
// texts fail with their literal kind's error.
#include <gtest/gtest.h>

#include "lowering_test_util.h"
#include "sql/value_extensions.h"

namespace orvanta::sql::frontend {
namespace {

TEST(TypedLiterals, MalformedTextsFailWithTheirKindsError) {
  const auto kind_of = [](const char* sql) {
    auto e = test::lower_text(sql);
    EXPECT_FALSE(e) << sql;
    return e ? SqlError::Kind::Parse : e.error().kind();
  };
  EXPECT_EQ(kind_of("DATE 'not a date'"), SqlError::Kind::InvalidDateLiteral);
  EXPECT_EQ(kind_of("TIME '25:99'"), SqlError::Kind::InvalidTimeLiteral);
  EXPECT_EQ(kind_of("TIMESTAMP 'never'"), SqlError::Kind::InvalidTimestampLiteral);
  EXPECT_EQ(kind_of("TIMESTAMP WITH TIME ZONE 'never'"), SqlError::Kind::InvalidTimestampLiteral);
  EXPECT_EQ(kind_of("INTERVAL 'soon'"), SqlError::Kind::InvalidIntervalLiteral);
  for (const char* sql : {"CAST('{nope' AS JSON)", "'[1,'::jsonb"}) {
    auto e = test::lower_text(sql);
    ASSERT_FALSE(e) << sql;
    EXPECT_TRUE(e.error().message().starts_with("invalid value: invalid JSON: ")) << e.error().message();
  }
}

// Needs the date/time and JSON value kernels; skipped where they are not linked.
TEST(TypedLiterals, WellFormedTextsBecomeLiteralValues) {
  if (!ext::parse_date("2000-01-01") || !ext::parse_json_literal("1")) GTEST_SKIP() << "value kernels not linked";
  const std::pair<const char*, const char*> cases[] = {
      {"DATE '2024-01-01'", "Literal(Date(2024-01-01))"},
      {"DATE '''2024-01-01'''", "Literal(Date(2024-01-01))"},  // outer quotes stripped
      {"TIME '12:30:00'", "Literal(Time(12:30:00))"},
      {"TIMESTAMP '2024-01-01 10:00:00'", "Literal(Timestamp(2024-01-01 10:00:00))"},
      {"INTERVAL '2' HOUR", "Literal(Interval(02:00:00))"},
      {"INTERVAL '3' DAY", "Literal(Interval(3 days))"},
      {"CAST('{\"a\":1}' AS JSON)", "Literal(Json(\"{\\\"a\\\":1}\"))"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(test::lowered(sql), want) << sql;
  auto jsonb = test::lower_text("'{\"a\": 1}'::JSONB");
  ASSERT_TRUE(jsonb) << jsonb.error().message();
  const auto* lit = jsonb->as<Expr::Literal>();
  ASSERT_NE(lit, nullptr);
  EXPECT_TRUE(lit->value.is(TypeTag::Jsonb));
}

}  // namespace
}  // namespace orvanta::sql::frontend
