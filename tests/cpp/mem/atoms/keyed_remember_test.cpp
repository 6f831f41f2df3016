// Keyed remembering on both kinds of region: replays, conflicts, dead
// bindings, superseding with everything that refers to the old atom, the
// atom-use refusal, rollback of the key slots, and writers of one key
// queueing.
#include "mem/atoms/keyed_remember.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/atom_store.h"
#include "core/fault_point.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle_guard.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

// An embedder that returns a different vector on every call.
class DriftingEmbedder final : public Embedder {
 public:
  std::size_t dim() const override { return 4; }
  EmbeddingMetric metric() const override { return EmbeddingMetric::Cosine; }
  std::string_view model_id() const override { return "drift-v1"; }
  // Each text takes the next count as its first component: the first text ever embedded gets {1,
  // 1, 0, 0}, the same text sent again {2, 1, 0, 0}. A replay in these tests therefore cannot rest
  // on the model giving equal vectors for equal text.
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(TextList texts,
                                                         const CancelToken*) override {
    EmbeddingVectors out;
    for (std::size_t i = 0; i < texts.size(); ++i)
      out.push_back({static_cast<float>(++calls), 1, 0, 0});
    return out;
  }
  // Counts texts, not calls, so a batch of three adds 3. Atomic because the eight writer threads
  // below may embed at the same time.
  std::atomic<int> calls{0};
};

// Runs each test twice, the parameter choosing an encrypted region (true) or a plaintext one. Ids
// and bindings are expected to be the same on both; checks on key slots sit behind encrypted().
class KeyedRemember : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(encrypted() ? memory().create_encrypted_region("notes", embedder_)
                            : memory().create_region("notes", embedder_));
    // The engine names the atom table, so the name is looked up here for the tests' direct SQL.
    table_ = memory().find_attachment("notes")->atom_table;
  }
  bool encrypted() const { return GetParam(); }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  // Reads both MACs as well as the atom id, so two equal snapshots show that no binding was added,
  // removed or rewritten in place. The order by atom_id makes them comparable.
  std::vector<std::string> bindings() {
    return rows_of(core(),
                   "SELECT kind, key_mac, request_mac, atom_id FROM memory_idempotency ORDER BY "
                   "atom_id");
  }
  std::vector<std::string> atom_ids() {
    return rows_of(core(), fmt::format("SELECT id FROM {} ORDER BY id", table_));
  }
  KeySlotRecord slot_of(std::int64_t id) {
    auto row = rows_of(core(), fmt::format("SELECT key_slot FROM {} WHERE id = {}", table_, id));
    EXPECT_EQ(row.size(), 1u);
    // Rows arrive as debug text such as Integer(7). Skipping the 8 characters of "Integer(" leaves
    // "7)", and stoul stops at the parenthesis. With no row the check above fails and slot 0 is
    // read, so the empty vector is not indexed.
    return slot_record(row.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(row[0].substr(8))));
  }
  KeySlotRecord slot_record(std::uint32_t slot) { return atom_slot_record(core(), slot); }
  std::string if_absent(const AtomInput& input, std::string_view key,
                        std::vector<std::int64_t> sources = {}) {
    return show(memory().remember_if_absent_keyed("notes", input, sources, nullptr, key));
  }
  std::string replacing(const AtomInput& input, std::string_view key) {
    // The region was created as "notes", so the tests that go through this helper also need its
    // name to match whatever the case.
    return show(memory().remember_replacing_keyed("NOTES", input, key));
  }
  // Folds id, outcome and error into one string, such as "1 inserted", "1 replayed" or the bare
  // error message, so one comparison checks all of them.
  static std::string show(const Result<RememberOutcome, MemoryError>& outcome) {
    if (!outcome) return outcome.error().message();
    return fmt::format("{} {}", outcome->id, outcome->inserted ? "inserted" : "replayed");
  }

  // Shared with the region made in SetUp, which lets a test read the count of texts the engine has
  // embedded.
  std::shared_ptr<DriftingEmbedder> embedder_ = std::make_shared<DriftingEmbedder>();
  EngineOnFile engine_;
  std::string table_;
};

TEST_P(KeyedRemember, AnIdenticalIfAbsentRetryIsAReplayThatEmbedsAndWritesNothing) {
  EXPECT_EQ(if_absent(atom("order 17"), "order-17"), "1 inserted");
  // Taken after the insert, so any embedding done by the retry would show as a higher count.
  const int calls = embedder_->calls;
  const auto before = bindings();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(if_absent(atom("order 17"), "order-17"), "1 replayed");
  EXPECT_EQ(embedder_->calls, calls);
  EXPECT_EQ(bindings(), before);
  // Atom 1 took the first id and the counter still stands at 2, so the replay used up no id.
  EXPECT_EQ(meta_value(core(), "next_atom_id"), 2);
  // Both MACs are 64 lowercase hex characters; the key text is stored nowhere.
  auto macs = rows_of(core(), "SELECT key_mac || '/' || request_mac FROM memory_idempotency");
  ASSERT_EQ(macs.size(), 1u);
  // The row prints as Text("mac/mac"). Its fixed characters come to 9 and the two MACs to 2 * 64 =
  // 128, so 137 in all.
  EXPECT_EQ(macs[0].size(), std::string("Text(\"/\")").size() + 128);
  for (const std::string& table : {std::string("memory_idempotency"), table_}) {
    // The atom's text is "order 17" with a space and the key "order-17" with a hyphen. The text,
    // readable in a plaintext row, thus cannot be mistaken for the key.
    for (const std::string& row : rows_of(core(), fmt::format("SELECT * FROM {}", table)))
      EXPECT_EQ(row.find("order-17"), std::string::npos) << table;
  }
}

TEST_P(KeyedRemember, IfAbsentRefusesChangedReuseEmptyKeysAndDeadSources) {
  EXPECT_EQ(if_absent(atom("order 17"), "k"), "1 inserted");
  const auto before = bindings();
  EXPECT_EQ(if_absent(atom("order 18"), "k"),
            "idempotency key is already bound to atom 1 with a different request");
  EXPECT_EQ(if_absent(atom("order 18"), ""), "empty idempotency key");
  // Atom 1 is live and atom 3 was never stored, so the message must name the dead source and not
  // merely the first in the list.
  EXPECT_EQ(if_absent(atom("x"), "k2", {1, 3}), "atom 3 is not live in region 'notes'");
  EXPECT_EQ(bindings(), before);
  EXPECT_EQ(atom_ids(), std::vector<std::string>{"Integer(1)"});
  // The same key under another kind is another binding.
  AtomInput note = atom("order 17");
  note.kind = "note";
  // Getting id 2 also shows that the three refusals above consumed no ids.
  EXPECT_EQ(if_absent(note, "k"), "2 inserted");
  EXPECT_EQ(bindings().size(), 2u);
}

TEST_P(KeyedRemember, AKeyWhoseAtomDiedIsBoundAfresh) {
  struct Death {
    const char* what;
    std::function<void(std::int64_t)> kill;
  };
  // Ways for a bound atom to stop counting. An expired atom still has its row, a deleted one has
  // none, and one whose key is erased keeps a row that can no longer be opened.
  std::vector<Death> deaths = {
      {"expired",
       [&](std::int64_t id) {
         run(core(), fmt::format("UPDATE {} SET expires_at = CAST('2001-01-01 00:00:00' AS "
                                 "TIMESTAMP) WHERE id = {}",
                                 table_, id));
       }},
      {"deleted",
       [&](std::int64_t id) {
         run(core(), fmt::format("DELETE FROM {} WHERE id = {}", table_, id));
       }},
  };
  if (encrypted())
    deaths.push_back(
        {"key erased", [&](std::int64_t id) {
           // Slot and generation are read while the key is still live, because the erase request
           // must name the exact use of the slot it is meant for.
           const KeySlotRecord record = slot_of(id);
           auto row =
               rows_of(core(), fmt::format("SELECT key_slot FROM {} WHERE id = {}", table_, id));
           // The erase takes its context from this guard, which is held until the lambda returns
           // and so is released before the key is used again.
           LifecycleGuard guard(core());
           ListenerContext context = guard.context();
           const AtomSlotRef item{static_cast<std::uint64_t>(id),
                                  static_cast<std::uint32_t>(std::stoul(row[0].substr(8))),
                                  record.generation};
           ASSERT_TRUE(core()->erase_atom_slots(context, std::span(&item, 1)));
         }});
  for (const Death& death : deaths) {
    // Each case has its own key but sends the same atom, so the second call would be a replay if
    // the first atom still counted.
    const std::string key = std::string("key ") + death.what;
    auto first = memory().remember_if_absent_keyed("notes", atom("t"), {}, nullptr, key);
    ASSERT_TRUE(first) << first.error().message();
    death.kill(first->id);
    auto again = memory().remember_if_absent_keyed("notes", atom("t"), {}, nullptr, key);
    ASSERT_TRUE(again) << death.what << ": " << again.error().message();
    EXPECT_TRUE(again->inserted) << death.what;
    EXPECT_GT(again->id, first->id) << death.what;
    // Asks for both ids at once: a single row with the new id means the dead binding was replaced,
    // not left beside the new one.
    auto bound = rows_of(
        core(), fmt::format("SELECT atom_id FROM memory_idempotency WHERE atom_id IN ({}, {})",
                            first->id, again->id));
    EXPECT_EQ(bound, std::vector<std::string>{fmt::format("Integer({})", again->id)}) << death.what;
  }
  EXPECT_EQ(bindings().size(), deaths.size());
}

TEST_P(KeyedRemember, AFailureAfterTheProbeLeavesTheDeadBindingInPlace) {
  // This atom brings its own vector, so it can be stored in a region whose embedder fails on each
  // call.
  AtomInput supplied = atom("t", "{}", std::vector<float>{1, 0, 0, 0});
  auto failing = scripted(4, ScriptedEmbedder::Fault::Backend);
  ASSERT_TRUE(encrypted() ? memory().create_encrypted_region("broken", failing)
                          : memory().create_region("broken", failing));
  const std::string broken = memory().find_attachment("broken")->atom_table;
  auto first = memory().remember_if_absent_keyed("broken", supplied, {}, nullptr, "k");
  ASSERT_TRUE(first) << first.error().message();
  run(core(), fmt::format("DELETE FROM {} WHERE id = {}", broken, first->id));
  // Without a vector the atom needs the model, which fails once the key's dead binding has been
  // looked up. The binding must still name the deleted atom afterwards, so it may not be cleared
  // before embedding has succeeded.
  auto again = memory().remember_if_absent_keyed("broken", atom("t"), {}, nullptr, "k");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("boom"), std::string::npos) << again.error().message();
  EXPECT_EQ(rows_of(core(), "SELECT atom_id FROM memory_idempotency"),
            std::vector<std::string>{fmt::format("Integer({})", first->id)});
}

TEST_P(KeyedRemember, AChangedReplacingRequestSupersedesTheOldAtomAndAllThatRefersToIt) {
  EXPECT_EQ(replacing(atom("v1"), "k"), "1 inserted");
  auto other = memory().remember("notes", atom("other"));
  ASSERT_TRUE(other);
  // Read before the superseding write, since the row that leads to the slot is gone after it.
  const KeySlotRecord old_key = encrypted() ? slot_of(1) : KeySlotRecord{};
  // One edge leaves atom 1, one enters it, and one joins atom 2 to itself. The last must survive,
  // which shows that the clean-up goes by atom and does not empty the table.
  run(core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (1, 2, 'causes'), (2, 1, "
      "'refines'), (2, 2, 'causes')");
  run(core(),
      "INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, "
      "max_distance, kinds) VALUES (1, 1, 3, 0.5, CAST('[]' AS JSONB))");
  run(core(), "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (2, 1)");
  const std::string old_sealed_slot =
      encrypted() ? rows_of(core(), fmt::format("SELECT key_slot FROM {} WHERE id = 1", table_))[0]
                  : "";

  // An identical retry changes nothing.
  EXPECT_EQ(replacing(atom("v1"), "k"), "1 replayed");
  EXPECT_EQ(atom_ids().size(), 2u);

  EXPECT_EQ(replacing(atom("v2"), "k"), "3 inserted");
  EXPECT_EQ(atom_ids(), (std::vector<std::string>{"Integer(2)", "Integer(3)"}));
  EXPECT_EQ(rows_of(core(), "SELECT src_id, dst_id FROM memory_edges"),
            std::vector<std::string>{"Integer(2)|Integer(2)"});
  EXPECT_TRUE(rows_of(core(), "SELECT src_id FROM memory_similarity_policies").empty());
  EXPECT_TRUE(rows_of(core(), "SELECT src_id FROM memory_similarity_edges").empty());
  EXPECT_EQ(rows_of(core(), "SELECT atom_id FROM memory_idempotency"),
            std::vector<std::string>{"Integer(3)"});
  if (encrypted()) {
    const KeySlotRecord erased =
        slot_record(static_cast<std::uint32_t>(std::stoul(old_sealed_slot.substr(8))));
    EXPECT_EQ(erased.state, SlotState::Tombstone);
    // Erasing a key moves its slot's generation on by one, so a reference holding the old
    // generation no longer matches the slot.
    EXPECT_EQ(erased.generation, old_key.generation + 1);
  }
  // An immutable atom is superseded like any other.
  AtomInput fixed = atom("v3");
  fixed.immutable = true;
  EXPECT_EQ(replacing(fixed, "k"), "4 inserted");
  // Atom 4 is the immutable one and gives way to atom 5, while atom 2, stored without a key, stays
  // throughout.
  EXPECT_EQ(replacing(atom("v4"), "k"), "5 inserted");
  EXPECT_EQ(atom_ids(), (std::vector<std::string>{"Integer(2)", "Integer(5)"}));
}

TEST_P(KeyedRemember, ABatchAnswersInEntryOrderWithIncreasingNewIds) {
  ASSERT_EQ(replacing(atom("a"), "replay"), "1 inserted");
  ASSERT_EQ(replacing(atom("b"), "changed"), "2 inserted");
  const std::vector<KeyedAtom> batch = {{atom("new 1"), "fresh-1"},
                                        {atom("a"), "replay"},
                                        {atom("b2"), "changed"},
                                        {atom("new 2"), "fresh-2"}};
  auto outcomes = memory().remember_replacing_keyed_batch("notes", batch);
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  // New ids follow entry order and skip the replay: "new 1" takes 3, "a" keeps 1, "b2" takes 4 in
  // place of atom 2, and "new 2" takes 5.
  EXPECT_EQ(*outcomes, (std::vector<RememberOutcome>{{3, true}, {1, false}, {4, true}, {5, true}}));
  EXPECT_EQ(atom_ids(),
            (std::vector<std::string>{"Integer(1)", "Integer(3)", "Integer(4)", "Integer(5)"}));
  // Two bindings from before plus two fresh keys make four; the changed key is bound anew without
  // adding a row.
  EXPECT_EQ(bindings().size(), 4u);
}

TEST_P(KeyedRemember, ABatchRefusesRepeatedKeysBeforeAnyEmbedding) {
  // An empty batch succeeds before the region is looked up, so even an unknown name is accepted.
  auto empty = memory().remember_replacing_keyed_batch("no such region", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  AtomInput note = atom("y");
  note.kind = "note";
  // The kinds differ, which would make two separate bindings across calls, yet within one batch
  // the repeated key text alone is refused.
  const std::vector<KeyedAtom> twice = {{atom("x"), "k1"}, {note, "k1"}};
  EXPECT_EQ(outcome(memory().remember_replacing_keyed_batch("notes", twice)),
            "idempotency key \"k1\" appears twice in one batch");
  EXPECT_EQ(embedder_->calls, 0);
  EXPECT_TRUE(atom_ids().empty());
}

TEST_P(KeyedRemember, EightWritersOfOneKeyQueueAndLeaveOneAtom) {
  // One list per thread, so the writers need no lock; the lists are read after the joins.
  std::vector<std::string> failures[8];
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto done = memory().remember_replacing_keyed(
            "notes", atom(fmt::format("writer {} round {}", t, round)), "shared");
        if (!done) failures[t].push_back(done.error().message());
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // The message after << is evaluated on failure alone, so front() is not called on an empty list.
  for (const auto& failed : failures) EXPECT_TRUE(failed.empty()) << failed.front();
  const auto ids = atom_ids();
  ASSERT_EQ(ids.size(), 1u);
  // Which writer comes last is left open. What must hold is that the one binding names the one
  // remaining atom.
  EXPECT_EQ(rows_of(core(), "SELECT atom_id FROM memory_idempotency"), ids);
  // Eight writers times three rounds make 24 different texts, each superseding the one before. Ids
  // 1 to 24 are used and 25 is next.
  EXPECT_EQ(meta_value(core(), "next_atom_id"), 25);
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, KeyedRemember, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

// Covers what needs an encrypted region: atoms held by a callback, and the key slots left behind
// by a failed write.
class SealedKeyedRemember : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory().create_encrypted_region("notes", mock(4)));
    table_ = memory().find_attachment("notes")->atom_table;
  }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  KeySlotRecord slot_record(std::uint32_t slot) { return atom_slot_record(core(), slot); }
  // A row at the id the next atom takes, in another region: its insert fails.
  // Fails the sealed row's insert, after the key pass.
  static std::optional<IoError> failing_row_insert(std::string_view reached) {
    if (reached == "memory.sealed_row_insert") return IoError::custom(IoErrorKind::Other, "row insert");
    return std::nullopt;
  }

  EngineOnFile engine_;
  std::string table_;
};

TEST_F(SealedKeyedRemember, AnAtomHeldByACallbackIsNotSupersededButMayBeReplayed) {
  auto first = memory().remember_replacing_keyed("notes", atom("v1"), "k");
  ASSERT_TRUE(first);
  const std::uint64_t held_id = static_cast<std::uint64_t>(first->id);
  // Held to the end of the test, so both the refused change and the replay below run while the
  // atom is in use.
  const AtomUseGuard held = core()->acquire_atom_uses(std::span(&held_id, 1));
  EXPECT_EQ(outcome(memory().remember_replacing_keyed("notes", atom("v2"), "k")),
            fmt::format("memory atom {} is in use by an external callback", first->id));
  EXPECT_EQ(rows_of(core(), fmt::format("SELECT id FROM {}", table_)),
            std::vector<std::string>{"Integer(1)"});
  // The refused call left the id counter where it was.
  EXPECT_EQ(meta_value(core(), "next_atom_id"), 2);
  // A replay leaves the held atom untouched, so the hold does not stand in its way.
  auto replay = memory().remember_replacing_keyed("notes", atom("v1"), "k");
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(*replay, (RememberOutcome{1, false}));
}

TEST_F(SealedKeyedRemember, AFailedWriteLeavesNoBindingNoRowAndATombstonedSlot) {
  {
    // Scoped so that the fault is gone before the tables are read and the second attempt starts.
    ScopedFaultHook hook(failing_row_insert);
    EXPECT_NE(outcome(memory().remember_replacing_keyed("notes", atom("a"), "k")), "ok");
  }
  EXPECT_TRUE(rows_of(core(), "SELECT atom_id FROM memory_idempotency").empty());
  EXPECT_TRUE(rows_of(core(), fmt::format("SELECT id FROM {}", table_)).empty());
  EXPECT_EQ(slot_record(0).state, SlotState::Tombstone);
  // The key went live at generation 1 and its erasure made that 2.
  EXPECT_EQ(slot_record(0).generation, 2u);

  // Cancelled before the commit: the same clean-up.
  auto token = std::make_shared<CancelToken>();
  core()->set_cancel_token(token);
  {
    ScopedFaultHook hook([&](std::string_view reached) -> std::optional<IoError> {
      // By this point the atom's key is in the store, so the cancellation leaves a live slot that
      // has to be cleaned up.
      if (reached == "key_slot.read_back") token->trip();
      return std::nullopt;
    });
    EXPECT_EQ(outcome(memory().remember_if_absent_keyed("notes", atom("b"), {}, nullptr, "k")),
              "the operation was cancelled");
  }
  core()->set_cancel_token(nullptr);
  EXPECT_TRUE(rows_of(core(), "SELECT atom_id FROM memory_idempotency").empty());
  EXPECT_TRUE(rows_of(core(), fmt::format("SELECT id FROM {}", table_)).empty());
  EXPECT_EQ(slot_record(0).state, SlotState::Tombstone) << "the slot is reused, then erased";
  // Slot 0 went live again at generation 3 and was erased to 4, which tells a second use apart
  // from a slot left alone since the first failure.
  EXPECT_EQ(slot_record(0).generation, 4u);
}

TEST_F(SealedKeyedRemember, AFailedTombstoningIsNamedAfterTheWritesError) {
  // Storing the key passes the slot write points too. Failing those would end the call before the
  // row insert, so write faults wait until the key has been read back and then hit the
  // tombstoning.
  bool allocated = false;
  std::string got;
  {
    ScopedFaultHook hook([&](std::string_view reached) -> std::optional<IoError> {
      if (auto failed = failing_row_insert(reached)) return failed;
      if (reached == "key_slot.read_back") allocated = true;
      if (allocated && reached.starts_with("key_slot.write"))
        return IoError::custom(IoErrorKind::Other, "disk full");
      return std::nullopt;
    });
    got = outcome(memory().remember_replacing_keyed("notes", atom("a"), "k"));
  }
  const std::size_t joint = got.find("; additionally failed to tombstone pending atom keys: ");
  ASSERT_NE(joint, std::string::npos) << got;
  EXPECT_NE(got.find("disk full", joint), std::string::npos) << got;
  // A single "disk full", already found after the joining words, means the text before them
  // belongs to the failed row insert.
  EXPECT_EQ(got.find("disk full"), got.rfind("disk full")) << "the write's error comes first";
}

}  // namespace
}  // namespace orvanta::mem::test
