// The re-embed mark: its decoding and messages, its JSON encoding, the
// operations that record, store, compare-and-set and remove it on a region
// row, and the repair-mark check against a row's provenance.
#include "mem/regions/reembed_mark.h"

#include <gtest/gtest.h>

#include "common/cancel_token.h"
#include "mem/memory_fixture.h"
#include "mem/regions/region_rows.h"

namespace orvanta::mem {
namespace {

using sql::Value;

std::string decode(std::optional<std::string_view> metadata) {
  auto mark = ReembedMark::from_metadata(metadata, 12);
  if (!mark) return mark.error().message();
  if (!*mark) return "none";
  return fmt::format("{} {} {} {} {}", (*mark)->to_model, (*mark)->to_dim, (*mark)->to_metric,
                     (*mark)->done_through, phase_name((*mark)->phase));
}

std::string naming(std::string_view key) {
  return fmt::format("memory region 12 has an incomplete or invalid re-embed mark ({})", key);
}

constexpr const char* kValid =
    R"("reembed_to_model":"m2","reembed_to_metric":"l2","reembed_done_through":0,"reembed_phase":"vectors")";

std::string with_dim(std::string_view dim) {
  return fmt::format(R"({{"reembed_to_dim":{},{}}})", dim, kValid);
}

TEST(ReembedMark, DecodingByTheTable) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "none"},
      {"{}", "none"},
      {R"({"x":1})", "none"},
      {R"({"reembed_phase":"repair"})", naming("reembed_to_model")},
      {R"({"reembed_to_model":"","reembed_to_dim":8})", naming("reembed_to_model")},
      {with_dim("8"), "m2 8 l2 0 vectors"},
      {with_dim("65535"), "m2 65535 l2 0 vectors"},
      {with_dim("0"), naming("reembed_to_dim")},
      {with_dim("65536"), naming("reembed_to_dim")},
      {with_dim("-1"), naming("reembed_to_dim")},
      {with_dim("1.5"), naming("reembed_to_dim")},
      {with_dim("1e2"), naming("reembed_to_dim")},
      {with_dim("\"384\""), naming("reembed_to_dim")},
      {with_dim("99999999999999999999999"), naming("reembed_to_dim")},
      {R"({"reembed_to_model":"m","reembed_to_dim":8,"reembed_to_metric":"L2","reembed_done_through":0,"reembed_phase":"vectors"})",
       naming("reembed_to_metric")},
      {R"({"reembed_to_model":"m","reembed_to_dim":8,"reembed_to_metric":"inner","reembed_done_through":-1,"reembed_phase":"vectors"})",
       "m 8 inner -1 vectors"},
      {R"({"reembed_to_model":"m","reembed_to_dim":8,"reembed_to_metric":"inner","reembed_done_through":-9223372036854775808,"reembed_phase":"vectors"})",
       "m 8 inner -9223372036854775808 vectors"},
      {R"({"reembed_to_model":"m","reembed_to_dim":8,"reembed_to_metric":"inner","reembed_done_through":-9223372036854775809,"reembed_phase":"vectors"})",
       naming("reembed_done_through")},
      {R"({"reembed_to_model":"m","reembed_to_dim":8,"reembed_to_metric":"inner","reembed_done_through":-0.5,"reembed_phase":"vectors"})",
       naming("reembed_done_through")},
      {R"({"reembed_to_model":"m","reembed_to_dim":8,"reembed_to_metric":"inner","reembed_done_through":9223372036854775807,"reembed_phase":"repair"})",
       "m 8 inner 9223372036854775807 repair"},
      {R"({"reembed_to_model":"m","reembed_to_dim":8,"reembed_to_metric":"inner","reembed_done_through":0,"reembed_phase":"Repair"})",
       naming("reembed_phase")},
      {"[1]", "memory region metadata must be a JSON object"},
  };
  for (const auto& [metadata, expected] : cases) {
    SCOPED_TRACE(metadata.value_or("NULL"));
    EXPECT_EQ(decode(metadata), expected);
  }
}

TEST(ReembedMark, ToMetadataKeepsOtherMembersInKeyOrder) {
  const ReembedMark mark{"m2", 8, "l2", -5, ReembedPhase::Vectors};
  EXPECT_EQ(
      ReembedMark::to_metadata(R"({"z":1,"a":true})", mark).value(),
      R"({"a":true,"reembed_done_through":-5,"reembed_phase":"vectors","reembed_to_dim":8,"reembed_to_metric":"l2","reembed_to_model":"m2","z":1})");
  EXPECT_EQ(
      ReembedMark::to_metadata(std::nullopt, mark).value(),
      R"({"reembed_done_through":-5,"reembed_phase":"vectors","reembed_to_dim":8,"reembed_to_metric":"l2","reembed_to_model":"m2"})");
  // What the writer writes, the reader takes back: a negative done-through
  // id included.
  EXPECT_EQ(decode(ReembedMark::to_metadata(std::nullopt, mark).value()), "m2 8 l2 -5 vectors");
  EXPECT_EQ(ReembedMark::to_metadata("nope", mark)
                .error()
                .message()
                .rfind("memory region metadata is malformed JSON: ", 0),
            0u);
}

TEST(ReembedMark, CheckRepairMarkAgainstTheStoredProvenance) {
  const std::string disagrees =
      "memory region 4 has a repair mark that disagrees with its stored provenance";
  auto check = [](const ReembedMark& mark) {
    auto checked = check_repair_mark(mark, "m2", 8, EmbeddingMetric::L2, 4);
    return checked ? std::string("ok") : checked.error().message();
  };
  EXPECT_EQ(check({"other", 3, "inner", 7, ReembedPhase::Vectors}), "ok");
  EXPECT_EQ(check({"m2", 8, "l2", 0, ReembedPhase::Repair}), "ok");
  EXPECT_EQ(check({"m3", 8, "l2", 0, ReembedPhase::Repair}), disagrees);
  EXPECT_EQ(check({"m2", 9, "l2", 0, ReembedPhase::Repair}), disagrees);
  EXPECT_EQ(check({"m2", 8, "cosine", 0, ReembedPhase::Repair}), disagrees);
}

class StoredMark : public ::testing::Test {
 protected:
  void SetUp() override { db_.insert_region(3, "r", 4, "cosine", "m1", false); }
  std::optional<std::string> metadata() { return load_region_metadata(db_.conn(), 3).value(); }
  void set_metadata(std::string_view text) {
    db_.exec("UPDATE memory_regions SET metadata = $1 WHERE id = 3", {Value::text(text)});
  }

  test::MemoryDatabase db_{test::MemoryDatabase::in_memory()};
  ReembedMark mark_{"m2", 384, "l2", 17, ReembedPhase::Vectors};
};

TEST_F(StoredMark, RecordThenRemoveRestoresTheOtherMembers) {
  set_metadata(R"({"other": 1})");
  ASSERT_TRUE(ReembedMark::record(db_.conn(), 3, mark_));
  EXPECT_EQ(
      metadata(),
      R"({"other":1,"reembed_done_through":17,"reembed_phase":"vectors","reembed_to_dim":384,"reembed_to_metric":"l2","reembed_to_model":"m2"})");
  EXPECT_EQ(load_reembed_mark(db_.conn(), 3).value(), mark_);
  // Integer members come back as plain digits through ->> too.
  EXPECT_EQ(
      db_.scalar("SELECT metadata ->> 'reembed_to_dim' FROM memory_regions WHERE id = 3").as_text(),
      "384");
  EXPECT_EQ(db_.scalar(R"(SELECT CAST('{"n":384}' AS JSONB) ->> 'n')").as_text(), "384");
  ASSERT_TRUE(ReembedMark::remove(db_.conn(), 3));
  EXPECT_EQ(metadata(), R"({"other":1})");

  ASSERT_TRUE(ReembedMark::record(db_.conn(), 3, mark_));
  set_metadata(ReembedMark::to_metadata(std::nullopt, mark_).value());
  ASSERT_TRUE(ReembedMark::remove(db_.conn(), 3));
  EXPECT_TRUE(db_.scalar("SELECT metadata FROM memory_regions WHERE id = 3").is_null());
  EXPECT_EQ(load_reembed_mark(db_.conn(), 3).value(), std::nullopt);
}

TEST_F(StoredMark, CompareAndSetRestoresOnlyTheExpectedMark) {
  ASSERT_TRUE(ReembedMark::record(db_.conn(), 3, mark_));
  ReembedMark advanced = mark_;
  advanced.done_through = 40;
  ASSERT_TRUE(ReembedMark::compare_and_set(db_.conn(), 3, advanced, R"({"before":true})"));
  EXPECT_EQ(load_reembed_mark(db_.conn(), 3).value(), mark_);  // unchanged
  ASSERT_TRUE(ReembedMark::compare_and_set(db_.conn(), 3, mark_, R"({"before":true})"));
  EXPECT_EQ(metadata(), R"({"before":true})");
  ASSERT_TRUE(ReembedMark::store(db_.conn(), 3, std::nullopt));
  EXPECT_EQ(metadata(), std::nullopt);
}

TEST_F(StoredMark, OnlyTheRestoringWritesRunWhenCancelled) {
  set_metadata(R"({"other": 1})");
  auto token = std::make_shared<CancelToken>();
  db_.core().set_cancel_token(token);
  token->trip();
  auto recorded = ReembedMark::record(db_.conn(), 3, mark_);
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().message().find("the operation was cancelled"), std::string::npos);
  auto removed = ReembedMark::remove(db_.conn(), 3);
  EXPECT_FALSE(removed);
  ASSERT_TRUE(ReembedMark::store(db_.conn(), 3, R"({"stored":1})"));
  db_.core().set_cancel_token(nullptr);
  EXPECT_EQ(metadata(), R"({"stored":1})");

  ASSERT_TRUE(ReembedMark::record(db_.conn(), 3, mark_));
  db_.core().set_cancel_token(token);
  ASSERT_TRUE(ReembedMark::compare_and_set(db_.conn(), 3, mark_, std::nullopt));
  db_.core().set_cancel_token(nullptr);
  EXPECT_EQ(metadata(), std::nullopt);
}

}  // namespace
}  // namespace orvanta::mem
