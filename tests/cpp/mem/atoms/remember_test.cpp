// Remembering atoms into a plaintext region: validation before anything is
// embedded or written, the embedding step and its failures, the rows as
// stored, and the derived_from edges to live sources.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mem/clock.h"
#include "mem/regions/attachment_registry.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

using Fault = ScriptedEmbedder::Fault;

// Sends atoms through remember and remember_batch with a scripted embedder that counts its calls
// and can fail or run code in the middle of one. Each test starts with a fresh database and region
// 'notes' of dimension 4, so atom ids start at 1. A write passes through validation, embedding and
// storing, and the tests stop it at each stage. After a refusal they look at the embedder's call
// count, the next_atom_id counter and the atom table to see how far it got.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class RememberPlain : public ::testing::Test {
 protected:
  void SetUp() override { open(Fault::None); }

  // Drops the old Memory before replacing the core it was opened on, then builds a new database,
  // Memory and embedder. Tests may call it again mid-way to reset the ids and the call count along
  // with the fault.
  void open(Fault fault) {
    memory_.reset();
    core_ = memory_db();
    memory_ = open_memory(core_);
    embedder_ = scripted(4, fault);
    ASSERT_TRUE(memory_->create_region("notes", embedder_));
  }

  // Nothing was embedded, no id was taken and no row was written.
  void expect_untouched() {
    // next_atom_id still at 1 shows that no id was used up, which an empty table alone would not
    // prove. The table name follows from dimension 4 and the cosine metric.
    EXPECT_EQ(embedder_->calls, 0);
    EXPECT_EQ(meta_value(core_, "next_atom_id"), 1);
    EXPECT_EQ(count_rows(core_, "memory_atoms_d4_cosine"), 0);
  }

  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
  std::shared_ptr<ScriptedEmbedder> embedder_;
};

// An empty embedding leaves the vector to the embedder. The error messages call the score field
// "importance".
struct InvalidCase {
  float score;
  float confidence;
  std::optional<std::vector<float>> embedding;
  std::string message;
};

TEST_F(RememberPlain, InvalidAtomsFailBeforeAnyEmbeddingOrWrite) {
  // The first case has a bad score and a bad confidence, and the score is reported. 1.0000001f is
  // stored as the next float above 1, so it tests the upper bound as tightly as the type allows.
  const std::vector<InvalidCase> cases = {
      {kNaN, 2.0f, std::nullopt, "atom importance must be finite"},
      {kInf, 0.5f, std::nullopt, "atom importance must be finite"},
      {0.5f, kNaN, std::nullopt, "atom confidence must be finite"},
      {0.5f, 1.0000001f, std::nullopt, "atom confidence must be between 0 and 1"},
      {0.5f, -0.5f, std::nullopt, "atom confidence must be between 0 and 1"},
      {0.5f, 1.0f, std::vector<float>{1, 2, 3},
       "region 'notes' exists with dim 4, embedder has dim 3"},
      {0.5f, 1.0f, std::vector<float>{1, 2, kInf, 4},
       "passage embedding for region 'notes' has a non-finite component at index 2"},
  };
  for (const InvalidCase& c : cases) {
    AtomInput input = atom("text", "{}", c.embedding);
    input.score = c.score;
    input.confidence = c.confidence;
    EXPECT_EQ(outcome(memory_->remember("notes", input)), c.message);
    // A bad score or confidence is found before the first atom is embedded;
    // a bad vector only after, so there the other atoms carry vectors.
    const std::vector<float> valid{1, 2, 3, 4};
    const std::vector<AtomInput> batch = {c.embedding ? atom("first", "{}", valid) : atom("first"),
                                          atom("second", "{}", valid), input};
    EXPECT_EQ(outcome(memory_->remember_batch("notes", batch)), c.message)
        << "the third atom of a batch";
    // Nothing may have been written by either call, so all cases can share one database without
    // reopening it.
    expect_untouched();
  }
}

TEST_F(RememberPlain, ConfidenceZeroAndOneAreAccepted) {
  // Both ends of the range are inclusive, in contrast to 1.0000001 and -0.5 above.
  for (float confidence : {0.0f, 1.0f}) {
    AtomInput input = atom("edge");
    input.confidence = confidence;
    EXPECT_EQ(outcome(memory_->remember("NOTES", input)), "ok") << confidence;
  }
}

TEST_F(RememberPlain, EmbedderFailuresFailTheWriteAndStoreNothing) {
  struct Case {
    Fault fault;
    bool batch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Fault::DropLast, true, "embedder returned 2 vectors for 3 texts"},
      {Fault::Empty, false, "embedder returned no vector"},
      {Fault::Backend, false, "embedding backend error: boom"},
      {Fault::Backend, true, "embedding backend error: boom"},
  };
  for (const Case& c : cases) {
    // A new embedder and database per case, so the call count starts from 0 and the id counter
    // from 1.
    open(c.fault);
    const std::vector<AtomInput> batch = {atom("a"), atom("b"), atom("c")};
    const std::string got = c.batch ? outcome(memory_->remember_batch("notes", batch))
                                    : outcome(memory_->remember("notes", atom("a")));
    EXPECT_EQ(got, c.message);
    // Exactly one call also means that a backend error is not retried.
    EXPECT_EQ(embedder_->calls, 1) << "one call for the whole batch";
    EXPECT_EQ(meta_value(core_, "next_atom_id"), 1);
    EXPECT_EQ(count_rows(core_, "memory_atoms_d4_cosine"), 0);
  }
}

TEST_F(RememberPlain, ABatchEmbedsOnlyTheAtomsWithoutAVectorInOneCall) {
  const std::vector<AtomInput> supplied = {atom("a", "{}", std::vector<float>{1, 0, 0, 0}),
                                           atom("b", "{}", std::vector<float>{0, 1, 0, 0})};
  ASSERT_TRUE(memory_->remember_batch("notes", supplied));
  EXPECT_EQ(embedder_->calls, 0);
  const std::vector<AtomInput> mixed = {atom("c"), supplied[0], atom("d")};
  // Only "c" and "d" lack a vector, so they go out together. The counters run over both batches,
  // but the first added nothing: one call, two texts.
  ASSERT_TRUE(memory_->remember_batch("notes", mixed));
  EXPECT_EQ(embedder_->calls, 1);
  EXPECT_EQ(embedder_->texts_seen, 2);
}

TEST_F(RememberPlain, ATokenTrippedDuringTheEmbeddingCallCancelsTheWrite) {
  auto token = std::make_shared<CancelToken>();
  core_->set_cancel_token(token);
  // The token trips while the embedder is working, so the check that stops this write has to come
  // after the call returns and before an id is taken.
  embedder_->during_call = [&] { token->trip(); };
  EXPECT_EQ(outcome(memory_->remember("notes", atom("a"))), "the operation was cancelled");
  const std::vector<AtomInput> batch = {atom("a")};
  // The token is still tripped from the first write, so this one must stop earlier and the call
  // count stays at 1.
  EXPECT_EQ(outcome(memory_->remember_batch("notes", batch)), "the operation was cancelled");
  core_->set_cancel_token(nullptr);
  EXPECT_EQ(embedder_->calls, 1) << "the batch found the token tripped before embedding";
  EXPECT_EQ(meta_value(core_, "next_atom_id"), 1);
}

TEST_F(RememberPlain, AnEmptyBatchTakesNothingButATrippedTokenComesFirst) {
  // The region does not exist, yet the call succeeds: an empty batch returns before the region is
  // looked up.
  auto got = memory_->remember_batch("no such region", {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  auto token = std::make_shared<CancelToken>();
  token->trip();
  core_->set_cancel_token(token);
  // The same call with a tripped token fails, so cancellation is tested ahead of the shortcut for
  // empty batches.
  EXPECT_EQ(outcome(memory_->remember_batch("no such region", {})), "the operation was cancelled");
  core_->set_cancel_token(nullptr);
  EXPECT_EQ(meta_value(core_, "next_atom_id"), 1);
}

TEST_F(RememberPlain, ABatchStoresConsecutiveRowsInInputOrder) {
  // Carries its own vector while the other two are embedded; ids must still follow the input
  // order. The payload keys are given as b, a and stored as a, b.
  AtomInput first = atom("first text", R"({"b":1,"a":2})", std::vector<float>{1, 2, 3, 4});
  first.created_at = 1'700'000'000'000'000;
  first.expires_at = 4'000'000'000'000'000;
  AtomInput second = atom("second text");
  second.immutable = true;
  second.score = 0.25f;
  second.confidence = 0.75f;
  const std::vector<AtomInput> batch = {first, second, atom("third text", "null")};
  auto ids = memory_->remember_batch("notes", batch);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(meta_value(core_, "next_atom_id"), 4);
  // The third payload is the JSON text null, not an SQL NULL. Atoms 2 and 3 have no expiry, hence
  // TRUE in the last column.
  EXPECT_EQ(
      rows_of(core_,
              "SELECT id, region_id, kind, CAST(payload AS TEXT), text_content, score, "
              "confidence, access_count, immutable, expires_at IS NULL FROM "
              "memory_atoms_d4_cosine ORDER BY id"),
      (std::vector<std::string>{
          R"(Integer(1)|Integer(1)|Text("fact")|Text("{\"a\":2,\"b\":1}")|Text("first text")|Real(0.5)|Real(1.0)|Integer(0)|Integer(0)|Boolean(FALSE))",
          R"(Integer(2)|Integer(1)|Text("fact")|Text("{}")|Text("second text")|Real(0.25)|Real(0.75)|Integer(0)|Integer(1)|Boolean(TRUE))",
          R"(Integer(3)|Integer(1)|Text("fact")|Text("null")|Text("third text")|Real(0.5)|Real(1.0)|Integer(0)|Integer(0)|Boolean(TRUE))"}));
  auto first_row = rows_of(core_,
                           "SELECT CAST(embedding AS TEXT), created_at, expires_at FROM "
                           "memory_atoms_d4_cosine WHERE id = 1");
  ASSERT_EQ(first_row.size(), 1u);
  // Times are microseconds since 1970: 1'700'000'000'000'000 is 1.7 billion seconds, or 2023-11-14
  // 22:13:20. The vector is stored as given, not scaled to unit length, although the metric is
  // cosine.
  EXPECT_EQ(first_row[0],
            "Text(\"[1,2,3,4]\")|Timestamp(2023-11-14 22:13:20)|Timestamp(2096-10-02 07:06:40)");
  auto attachment = memory_->find_attachment("notes");
  ASSERT_TRUE(attachment);
  // The attachment's highest known id must cover the last atom stored, here 3.
  EXPECT_GE(attachment->max_atom_id->load(), 3);
}

TEST_F(RememberPlain, AnAtomWithoutACreationTimeIsStampedNow) {
  // Clock readings on both sides of the call bracket the stamp. The bounds are inclusive because
  // the readings may fall in the same microsecond.
  const std::int64_t before = now_micros();
  auto id = memory_->remember("notes", atom("now"));
  ASSERT_TRUE(id) << id.error().message();
  const std::int64_t after = now_micros();
  auto connection = connect(core_);
  auto rows = connection.query("SELECT created_at FROM memory_atoms_d4_cosine");
  ASSERT_TRUE(rows && rows->rows.size() == 1);
  const std::int64_t created = rows->rows[0][0].as_timestamp();
  EXPECT_LE(before, created);
  EXPECT_LE(created, after);
}

TEST_F(RememberPlain, SourcesBecomeDerivedFromEdgesInAscendingOrder) {
  std::vector<AtomInput> sources(5, atom("source"));
  ASSERT_TRUE(memory_->remember_batch("notes", sources));
  // Source 5 is listed twice but must give one edge, so two rows are expected. Both start at the
  // new atom 6 and carry the same evidence.
  const std::vector<std::int64_t> from = {5, 3, 5};
  const sql::JsonValue evidence = parse_json(R"({"doc":"x"})");
  auto id = memory_->remember("notes", atom("derived"), from, &evidence);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 6);
  EXPECT_EQ(
      rows_of(core_,
              "SELECT src_id, dst_id, kind, weight, CAST(evidence_ref AS TEXT) FROM "
              "memory_edges ORDER BY dst_id"),
      (std::vector<std::string>{
          R"(Integer(6)|Integer(3)|Text("derived_from")|Real(1.0)|Text("{\"doc\":\"x\"}"))",
          R"(Integer(6)|Integer(5)|Text("derived_from")|Real(1.0)|Text("{\"doc\":\"x\"}"))"}));
}

TEST_F(RememberPlain, ASourceThatIsNotLiveInTheRegionStoresNothing) {
  AtomInput expired = atom("gone");
  expired.expires_at = 1;                                 // long past
  ASSERT_TRUE(memory_->remember("notes", atom("live")));  // 1
  ASSERT_TRUE(memory_->remember("notes", expired));       // 2
  ASSERT_TRUE(memory_->create_region("other", scripted(4)));
  // Ids come from one counter across regions, so this atom is 3 even though it is the first in
  // 'other'.
  ASSERT_TRUE(memory_->remember("other", atom("elsewhere")));  // 3
  for (std::int64_t source : {2, 3, 99}) {
    // Source 1 is live, so each refusal is due to the second id: 2 has expired, 3 is in the other
    // region and 99 was never stored. One bad source is enough to refuse the whole write.
    const std::vector<std::int64_t> from = {1, source};
    EXPECT_EQ(outcome(memory_->remember("notes", atom("derived"), from)),
              fmt::format("atom {} is not live in region 'notes'", source));
  }
  // Still 4 after three refusals: the sources are checked without using up an id.
  EXPECT_EQ(meta_value(core_, "next_atom_id"), 4);
  EXPECT_TRUE(rows_of(core_, "SELECT src_id FROM memory_edges").empty());
}

TEST_F(RememberPlain, ARegionReplacedWhileEmbeddingIsNotFoundAndDetached) {
  // Swaps the region's row during the embedding call for one with the same name, dimension and
  // model but id 77. A second lookup by name alone would find it and store the atom in the wrong
  // region.
  embedder_->during_call = [&] {
    run(core_, "DELETE FROM memory_regions WHERE name = 'notes'");
    run(core_,
        "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
        "encrypted, created_at) VALUES (77, 'notes', 4, 'cosine', 'mock-fnv1a-bow-v1', 0, "
        "CURRENT_TIMESTAMP)");
  };
  EXPECT_EQ(outcome(memory_->remember("notes", atom("late"))),
            "region 'notes' not found (call create_region first)");
  // The attachment belonged to the deleted region, so the failed write must also drop it.
  EXPECT_FALSE(memory_->find_attachment("notes"));
  EXPECT_EQ(meta_value(core_, "next_atom_id"), 1);
  EXPECT_EQ(count_rows(core_, "memory_atoms_d4_cosine"), 0);
}

TEST_F(RememberPlain, AnUnknownOrUnattachedRegionIsReported) {
  EXPECT_EQ(outcome(memory_->remember("nowhere", atom("a"))),
            "region 'nowhere' not found (call create_region first)");
  // A second Memory on the same core sees the region in the database but has no embedder for it.
  // Attachments belong to a Memory, not to the core, hence a different message from that of an
  // unknown region.
  auto second = open_memory(core_);
  const std::vector<AtomInput> batch = {atom("a")};
  EXPECT_EQ(outcome(second->remember_batch("notes", batch)),
            "region 'notes' exists but is not attached to an embedder in this engine (call "
            "attach_existing_region first)");
}

}  // namespace
}  // namespace orvanta::mem::test
