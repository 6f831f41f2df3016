// The re-embed batch readers on both kinds of region, the key records read
// before a rewrite, and resealing under an atom's unchanged key.
#include <gtest/gtest.h>

#include <limits>

#include "core/database_core.h"
#include "mem/atom_fixture.h"
#include "mem/atoms/atom_sealing.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/regions/reembed_batches.h"
#include "mem/sealed/sealed_body.h"
#include "sql/json/json_text.h"

namespace orvanta::mem::test {
namespace {

constexpr std::int64_t kFromStart = std::numeric_limits<std::int64_t>::min();

class ReembedBatches : public ::testing::TestWithParam<bool> {
 protected:
  ReembedBatches() : region_(engine_.memory(), "notes", GetParam()) {
    auto attachment = engine_.memory().find_attachment("notes");
    EXPECT_TRUE(attachment);
    if (attachment && attachment->atom_wrap_key) wrap_ = attachment->atom_wrap_key;
  }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  std::optional<KeyView> wrap() const {
    return wrap_ ? std::optional<KeyView>(wrap_->span()) : std::nullopt;
  }
  ReembedBatch batch(std::int64_t done_through) {
    auto connection = connect(core());
    auto read = reembed_sealed_batch(*core(), connection, region_.table(), region_.id(), wrap(),
                                     done_through, nullptr);
    EXPECT_TRUE(read) << read.error().message();
    return read ? std::move(*read) : ReembedBatch{};
  }
  // "id:text[:payload]" per item, then "skipped=" and "through=".
  static std::string described(const ReembedBatch& read) {
    std::string out;
    for (const ReembedItem& item : read.items)
      out += fmt::format("{}:{}{} ", item.id, item.text, item.payload ? ":" + *item.payload : "");
    return out + fmt::format("skipped={} through={}", read.skipped, read.done_through);
  }

  EngineOnFile engine_;
  PlantedRegion region_;
  SharedKey wrap_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, ReembedBatches, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST_P(ReembedBatches, AFullBatchThenAnEmptyOne) {
  EXPECT_FALSE(batch(kFromStart).rows_seen);
  region_.plant_range(1, 256);
  const ReembedBatch first = batch(kFromStart);
  EXPECT_TRUE(first.rows_seen);
  EXPECT_EQ(first.items.size(), 256u);
  EXPECT_EQ(first.done_through, 256);
  EXPECT_EQ(first.items.front().text, "atom 1");
  EXPECT_EQ(first.items.front().payload.has_value(), GetParam());
  const ReembedBatch second = batch(first.done_through);
  EXPECT_FALSE(second.rows_seen);
  EXPECT_TRUE(second.items.empty());
}

TEST_P(ReembedBatches, TextlessAndErasedAtomsAdvanceButYieldNothing) {
  PlantedAtom with_payload;
  with_payload.id = 2;
  with_payload.text = "two";
  with_payload.payload = R"({ "b": [1, 2], "a": "x" })";
  PlantedAtom empty;
  empty.id = 3;
  PlantedAtom erased;
  erased.id = 4;
  erased.text = "four";
  PlantedAtom last;
  last.id = 6;
  last.text = "six";
  region_.plant_all({with_payload, empty, erased, last});
  PlantedRegion other(engine_.memory(), "other", GetParam());
  PlantedAtom foreign;
  foreign.id = 5;
  foreign.text = "foreign";
  other.plant(foreign);
  if (GetParam()) {
    region_.erase_key(4);
    EXPECT_EQ(described(batch(kFromStart)),
              R"(2:two:{"a":"x","b":[1,2]} 6:six:{} skipped=1 through=6)");
  } else {
    run(core(), fmt::format("UPDATE {} SET text_content = NULL WHERE id = 4", region_.table()));
    EXPECT_EQ(described(batch(kFromStart)), "2:two 6:six skipped=2 through=6");
  }
  // A resumed pass starts after the stored id.
  EXPECT_EQ(described(batch(3)), GetParam() ? "6:six:{} skipped=0 through=6"
                                            : "6:six skipped=1 through=6");
  EXPECT_EQ(described(batch(6)), "skipped=0 through=6");
}

TEST_P(ReembedBatches, ACancelledBatchReadsNothing) {
  region_.plant_range(1, 2);
  auto token = std::make_shared<CancelToken>();
  token->trip();
  auto connection = connect(core());
  EXPECT_EQ(outcome(reembed_sealed_batch(*core(), connection, region_.table(), region_.id(),
                                         wrap(), kFromStart, token)),
            "the operation was cancelled");
}

TEST(ReembedReseal, TheNewBlobOpensUnderTheUnchangedKey) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", true);
  PlantedAtom atom;
  atom.id = 7;
  atom.text = "seven";
  atom.payload = R"({"k":1})";
  region.plant(atom);
  region.plant_range(8, 9);
  region.erase_key(9);
  const SharedKey wrap = engine.memory().find_attachment("notes")->atom_wrap_key;
  auto connection = connect(engine.core());
  const std::vector<std::int64_t> ids = {7, 8, 9, 10};
  auto keys = reembed_key_rows(*engine.core(), connection, region.table(), region.id(), ids);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);  // 9 was erased, 10 does not exist
  ASSERT_TRUE(keys->contains(7) && keys->contains(8));
  const std::string before =
      rows_of(engine.core(), fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = 7",
                                         region.table()))
          .at(0);
  const std::vector<float> vector = {0.25f, -4.0f};
  auto blob = reseal_atom(wrap->span(), keys->at(7).wrapped_key, 7, vector, "seven", R"({"k":1})");
  ASSERT_TRUE(blob) << blob.error().message();
  auto opened = open_sealed_vector(wrap->span(), keys->at(7).wrapped_key, 7, *blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(std::vector<float>(opened->begin(), opened->end()), vector);
  auto content = unseal_atom_row(wrap->span(), keys->at(7).wrapped_key, 7, *blob);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->text, "seven");
  std::string payload;
  ASSERT_TRUE(sql::write_json_text(content->payload, payload));
  EXPECT_EQ(payload, R"({"k":1})");
  // Bound to its id: another atom's id does not open it.
  EXPECT_FALSE(unseal_atom_row(wrap->span(), keys->at(7).wrapped_key, 8, *blob));

  const sql::Value params[] = {sql::Value::blob(*blob), sql::Value::integer(7)};
  ASSERT_TRUE(connection.execute_params(
      fmt::format("UPDATE {} SET sealed = $1 WHERE id = $2", region.table()), params));
  auto fetched = engine.memory().fetch_by_ids("notes", std::vector<std::int64_t>{7});
  ASSERT_TRUE(fetched && (*fetched)[0]);
  EXPECT_EQ((*fetched)[0]->text, "seven");
  EXPECT_EQ(rows_of(engine.core(), fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = 7",
                                               region.table()))
                .at(0),
            before);
}

}  // namespace
}  // namespace orvanta::mem::test
