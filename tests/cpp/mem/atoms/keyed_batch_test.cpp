// Keyed if-absent batches on both kinds of region: replays, new entries in
// input order, refusals that write nothing, dead bindings, and key slots of
// a failed batch on an encrypted region.
#include <gtest/gtest.h>

#include "core/atom_store.h"
#include "core/fault_point.h"
#include "core/key_slot_format.h"
#include "mem/atom_fixture.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/remember_fixture.h"
#include "sql/json/json_text.h"
#include "sql/value/literal_parse.h"
#include "txn/read_txn.h"

namespace orvanta::mem::test {
namespace {

class KeyedBatch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(encrypted() ? memory().create_encrypted_region("notes", embedder_)
                            : memory().create_region("notes", embedder_));
    table_ = memory().find_attachment("notes")->atom_table;
  }
  bool encrypted() const { return GetParam(); }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  std::uint64_t committed_txn() { return core()->begin_read()->snapshot_txn_id(); }

  static KeyedAtom entry(std::string key, std::string text, std::string kind = "fact") {
    KeyedAtom keyed{atom(std::move(text)), std::move(key)};
    keyed.atom.kind = std::move(kind);
    return keyed;
  }
  Result<std::vector<RememberOutcome>, MemoryError> store(const std::vector<KeyedAtom>& entries,
                                                          std::string_view region = "Notes") {
    return memory().remember_if_absent_keyed_batch(region, entries);
  }
  std::vector<std::string> atom_ids() {
    return rows_of(core(), fmt::format("SELECT id FROM {} ORDER BY id", table_));
  }

  EngineOnFile engine_;
  std::shared_ptr<ScriptedEmbedder> embedder_ = scripted(4);
  std::string table_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, KeyedBatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

using Outcomes = std::vector<RememberOutcome>;

TEST_P(KeyedBatch, NewEntriesThenReplaysThenAMixInInputOrder) {
  auto empty = store({}, "no such region");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  const std::vector<KeyedAtom> first{entry("a", "alpha"), entry("b", "beta"),
                                     entry("c", "gamma")};
  auto stored = store(first);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, (Outcomes{{1, true}, {2, true}, {3, true}}));
  EXPECT_EQ(embedder_->calls, 1);

  // A replay reads once and neither embeds nor commits.
  const std::uint64_t before = committed_txn();
  auto replay = store(first);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(*replay, (Outcomes{{1, false}, {2, false}, {3, false}}));
  EXPECT_EQ(committed_txn(), before);
  EXPECT_EQ(embedder_->calls, 1);

  auto mixed = store({entry("x", "new one"), entry("b", "beta"), entry("y", "new two"),
                      entry("a", "alpha")});
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(*mixed, (Outcomes{{4, true}, {2, false}, {5, true}, {1, false}}));
  EXPECT_EQ(atom_ids().size(), 5u);
}

// A batch large enough to compute its MACs in several runs on the pool
// binds what the single-entry road computes: each entry sent alone again is
// a replay of the atom the batch stored, and a changed one conflicts.
TEST_P(KeyedBatch, ABatchsBindingsAreWhatEachEntryAloneComputes) {
  std::vector<KeyedAtom> entries;
  for (int i = 0; i < 150; ++i) {
    KeyedAtom keyed = entry("key-" + std::to_string(i), "text " + std::to_string(i),
                            i % 2 == 0 ? "fact" : "note");
    keyed.atom.payload = parse_json(R"({"n":)" + std::to_string(i) + "}");
    if (i % 3 == 0) keyed.atom.embedding = std::vector<float>{0.5f, 0.25f, 0.125f, static_cast<float>(i)};
    entries.push_back(std::move(keyed));
  }
  auto stored = store(entries);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); i += 7) {
    auto alone = memory().remember_if_absent_keyed("notes", entries[i].atom, {}, nullptr,
                                                   entries[i].key);
    ASSERT_TRUE(alone) << i << ": " << alone.error().message();
    EXPECT_EQ(*alone, (RememberOutcome{(*stored)[i].id, false})) << i;
  }
  AtomInput changed = entries[149].atom;
  changed.text += " (changed)";
  auto conflict = memory().remember_if_absent_keyed("notes", changed, {}, nullptr, "key-149");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            fmt::format("idempotency key is already bound to atom {} with a different request",
                        (*stored)[149].id));
}

// Payloads of every JSON type and nesting, and an absent one: a plaintext
// row holds the document its payload's compact text reads as, an encrypted
// one gives the payload back; the JSONB index finds each by containment.
TEST_P(KeyedBatch, PayloadsAreStoredAsTheirCompactTextReads) {
  const char* const payloads[] = {
      R"({})",
      R"({"n":1,"r":-2.50,"e":1E+2,"z":-0,"big":123456789012345678901234567890})",
      R"({"s":"q\"b\\n\n\t\u0001\u00e9\u20ac\ud834\udd1e","t":true,"f":false,"u":null})",
      R"({"a":[1,[2,[3,{"deep":[[]]}]],{}],"":{"":""}})",
      R"([1,"two",null])",
      R"("just text")",
      R"(42)",
  };
  std::vector<KeyedAtom> entries;
  for (const char* payload : payloads) {
    entries.push_back(entry("k" + std::to_string(entries.size()), payload));
    entries.back().atom.payload = parse_json(payload);
  }
  entries.push_back(entry("absent", "no payload"));
  entries.back().atom.payload = sql::JsonValue();
  entries.push_back(entry("long", "long string"));
  entries.back().atom.payload = sql::JsonValue::string(std::string(5000, 'x'));
  auto stored = store(entries);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), entries.size());

  auto connection = connect(core());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const sql::JsonValue& payload = entries[i].atom.payload;
    const std::int64_t id = (*stored)[i].id;
    if (encrypted()) {
      auto fetched = memory().fetch_one("notes", id);
      ASSERT_TRUE(fetched && *fetched);
      EXPECT_TRUE((*fetched)->payload == payload);
      continue;
    }
    std::string text;
    ASSERT_TRUE(sql::write_json_text(payload, text));
    const Result<sql::Bytes, sql::SqlError> document = sql::parse_jsonb_literal(text);
    ASSERT_TRUE(document);
    const sql::Value params[] = {sql::Value::integer(id)};
    auto row = connection.query(fmt::format("SELECT payload FROM {} WHERE id = $1", table_), params);
    ASSERT_TRUE(row && row->rows.size() == 1);
    const std::span<const std::uint8_t> held = row->rows[0][0].shared_bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(held.begin(), held.end()), *document);
    const sql::Value probe[] = {sql::Value::jsonb(*document)};
    auto found = connection.query(
        fmt::format("SELECT id FROM {} WHERE payload @> $1 AND id = {}", table_, id), probe);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->rows.size(), 1u);
  }
}

// A payload whose text the JSON reader would not take back as it is written
// (a number lexeme outside JSON's grammar, a string that is not UTF-8) goes
// to the column as that text, which the column refuses as it always has;
// nothing is written.
TEST_P(KeyedBatch, APayloadItsTextCannotCarryIsRefusedByTheColumn) {
  if (encrypted()) GTEST_SKIP() << "sealed payloads are not JSONB columns";
  const struct {
    sql::JsonValue payload;
    const char* refusal;
  } cases[] = {
      {sql::JsonValue::number("+1"), "type mismatch: expected JSONB, got TEXT"},
      {sql::JsonValue::string("\xC0\x80"), "type mismatch: expected JSONB, got TEXT"},
  };
  for (const auto& c : cases) {
    std::vector<KeyedAtom> entries{entry("fine", "fine"), entry("bad", "bad")};
    entries[1].atom.payload = c.payload;
    EXPECT_EQ(outcome(store(entries)), c.refusal);
    EXPECT_TRUE(atom_ids().empty());
  }
}

// A key that was free at the pre-check and is bound while the batch waits
// for the model (a commit in between) is resolved again in the write
// transaction: the batch replays that binding instead of binding the key
// twice.
TEST_P(KeyedBatch, AKeyBoundWhileTheModelRunsIsResolvedAgain) {
  std::vector<KeyedAtom> entries{entry("a", "alpha"), entry("b", "beta")};
  entries[1].atom.embedding = std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f};
  std::optional<Result<RememberOutcome, MemoryError>> meanwhile;
  embedder_->answer = [&](TextList texts) -> Result<EmbeddingVectors, EmbedError> {
    if (!meanwhile)
      meanwhile = memory().remember_if_absent_keyed("notes", entries[1].atom, {}, nullptr, "b");
    return EmbeddingVectors(texts.size(), std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f});
  };
  auto stored = store(entries);
  ASSERT_TRUE(meanwhile && *meanwhile) << (meanwhile ? meanwhile->error().message() : "no call");
  ASSERT_TRUE(stored) << stored.error().message();
  const std::int64_t bound = (*meanwhile)->id;
  EXPECT_EQ(*stored, (Outcomes{{bound + 1, true}, {bound, false}}));
  EXPECT_EQ(atom_ids().size(), 2u);
}

TEST_P(KeyedBatch, KeysAreScopedByKindAndRefusedTwiceInOneBatch) {
  EXPECT_EQ(outcome(store({entry("k", "one"), entry("k", "two", "event")})),
            "idempotency key \"k\" appears twice in one batch");
  auto fact = store({entry("k", "one")});
  auto event = store({entry("k", "one", "event")});
  ASSERT_TRUE(fact && event);
  EXPECT_EQ(*fact, (Outcomes{{1, true}}));
  EXPECT_EQ(*event, (Outcomes{{2, true}}));
  EXPECT_EQ(rows_of(core(), "SELECT atom_id FROM memory_idempotency ORDER BY atom_id").size(), 2u);
}

TEST_P(KeyedBatch, AConflictAnywhereWritesNothingAndADeadBindingIsFree) {
  ASSERT_TRUE(store({entry("a", "alpha"), entry("b", "beta")}));
  const std::uint64_t before = committed_txn();
  EXPECT_EQ(outcome(store({entry("new", "fresh"), entry("b", "changed")})),
            "idempotency key is already bound to atom 2 with a different request");
  EXPECT_EQ(committed_txn(), before);
  EXPECT_EQ(atom_ids().size(), 2u);
  EXPECT_EQ(outcome(memory().fetch_one("notes", 1)), "ok");  // nothing left held

  // The atom bound to "a" expires: its binding no longer counts.
  run(core(), fmt::format("UPDATE {} SET expires_at = CAST(1 AS TIMESTAMP) WHERE id = 1", table_));
  auto again = store({entry("a", "alpha")});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (Outcomes{{3, true}}));
  EXPECT_EQ(rows_of(core(), "SELECT atom_id FROM memory_idempotency ORDER BY atom_id"),
            (std::vector<std::string>{"Integer(2)", "Integer(3)"}));
}

TEST_P(KeyedBatch, AFailedBatchLeavesNoRowAndNoLiveKeySlot) {
  auto token = std::make_shared<CancelToken>();
  core()->set_cancel_token(token);
  std::string got;
  {
    ScopedFaultHook hook([&](std::string_view reached) -> std::optional<IoError> {
      // Cancelled once the atoms' keys are in the store, before the commit.
      if (reached == "key_slot.read_back") token->trip();
      return std::nullopt;
    });
    got = outcome(store({entry("a", "alpha"), entry("b", "beta"), entry("c", "gamma")}));
  }
  core()->set_cancel_token(nullptr);
  if (!encrypted()) {
    EXPECT_EQ(got, "ok");  // no key slot is written on a plaintext region
    return;
  }
  EXPECT_EQ(got, "the operation was cancelled");
  EXPECT_TRUE(atom_ids().empty());
  EXPECT_TRUE(rows_of(core(), "SELECT atom_id FROM memory_idempotency").empty());
  for (std::uint32_t slot = 0; slot < 3; ++slot)
    EXPECT_NE(atom_slot_record(core(), slot).state, SlotState::Live) << slot;
  auto stored = store({entry("a", "alpha")});
  ASSERT_TRUE(stored) << stored.error().message();
}

TEST_P(KeyedBatch, AnEmbedderFailureWritesNothing) {
  embedder_->answer = [](TextList texts) -> Result<EmbeddingVectors, EmbedError> {
    if (texts.size() > 1) return std::unexpected(EmbedError::backend("second text refused"));
    return EmbeddingVectors{{1, 0, 0, 0}};
  };
  EXPECT_EQ(outcome(store({entry("a", "alpha"), entry("b", "beta")})),
            "embedding backend error: second text refused");
  EXPECT_TRUE(atom_ids().empty());  // and no key was allocated before the model ran
}

}  // namespace
}  // namespace orvanta::mem::test
