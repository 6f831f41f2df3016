// Remembering into an encrypted region: what a sealed row shows and hides,
// the atom key slot each atom owns, and the clean-up of the slots of a write
// that does not commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/atom_store.h"
#include "core/database_core.h"
#include "core/fault_point.h"
#include "crypto/content_seal.h"
#include "mem/atom_fixture.h"
#include "mem/atoms/atom_sealing.h"
#include "mem/atoms/atom_table_state.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/regions/attachment_registry.h"
#include "mem/remember_fixture.h"
#include "mem/sealed/sealed_body.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

// Tests compare this text exactly. A wrong id, a blob taken from another row and a flipped bit all
// give this one message, so it does not tell the cause.
constexpr const char* kTampered =
    "region content failed authentication (wrong key or erased region)";

// Each test gets a new fixture with its own engine and an empty encrypted region of dimension 4.
// That is why the tests can count on ids starting at 1. The helpers read and write the atom table
// with plain SQL through their own connections, past the Memory interface, to check or disturb
// what is stored.
class SealedRemember : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory().create_encrypted_region("notes", mock(4)));
    table_ = memory().find_attachment("notes")->atom_table;
  }

  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  // (key_slot, key_gen) of every row, by id.
  std::vector<std::pair<std::int64_t, std::int64_t>> bindings() {
    auto connection = connect(core());
    auto rows =
        connection.query(fmt::format("SELECT key_slot, key_gen FROM {} ORDER BY id", table_));
    EXPECT_TRUE(rows);
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const sql::Row& row : rows->rows)
      out.emplace_back(row[0].as_integer(), row[1].as_integer());
    return out;
  }

  // A failed read is reported as a test failure and yields a default record, so the caller's later
  // checks still run.
  KeySlotRecord slot_record(std::uint32_t slot) {
    auto records = core()->read_atom_slots(std::span(&slot, 1));
    EXPECT_TRUE(records) << records.error().message();
    return records ? records->front() : KeySlotRecord{};
  }

  // The bytes are copied out because the query result holding them ends with this function.
  std::vector<std::uint8_t> sealed_of(std::int64_t id) {
    auto connection = connect(core());
    const Value param = Value::integer(id);
    auto rows =
        connection.query(fmt::format("SELECT sealed FROM {} WHERE id = $1", table_), {&param, 1});
    EXPECT_TRUE(rows && rows->rows.size() == 1);
    const auto& blob = rows->rows[0][0].as_blob();
    return {blob.begin(), blob.end()};
  }

  // Replaces only the stored blob; the row's key slot and generation stay as they were. The ASSERT
  // leaves this helper alone, not the test calling it.
  void set_sealed(std::int64_t id, std::vector<std::uint8_t> blob) {
    auto connection = connect(core());
    const Value params[] = {Value::blob(std::move(blob)), Value::integer(id)};
    ASSERT_TRUE(connection.execute_params(
        fmt::format("UPDATE {} SET sealed = $1 WHERE id = $2", table_), params));
  }

  EngineOnFile engine_;
  std::string table_;
};

// Compares raw memory, so a float vector is searched for by its in-memory byte pattern.
bool contains_bytes(const std::vector<std::uint8_t>& haystack, const void* needle, std::size_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(needle);
  return std::search(haystack.begin(), haystack.end(), bytes, bytes + n) != haystack.end();
}

TEST_F(SealedRemember, ARowShowsNoneOfItsContentAndOpensUnderItsOwnKey) {
  const std::vector<float> vector{0.5f, 1.5f, 2.5f, 3.5f};
  const std::string payload = R"({"k":"hidden value"})";
  auto id = memory().remember("notes", atom("a secret passage", payload, vector));
  ASSERT_TRUE(id) << id.error().message();
  for (const std::string& row : rows_of(core(), fmt::format("SELECT * FROM {}", table_))) {
    EXPECT_EQ(row.find("secret"), std::string::npos) << row;
    EXPECT_EQ(row.find("hidden"), std::string::npos) << row;
  }
  const std::vector<std::uint8_t> blob = sealed_of(*id);
  // The size is exact: 10 + 4 * 4 + 16 + 20 = 62 bytes, plus kSealOverhead. Content is therefore
  // neither compressed nor padded here.
  EXPECT_EQ(blob.size(), 10 + 4 * vector.size() + std::strlen("a secret passage") + payload.size() +
                             kSealOverhead);
  EXPECT_FALSE(contains_bytes(blob, "secret", 6));
  EXPECT_FALSE(contains_bytes(blob, vector.data(), 4 * vector.size()));

  // The region holds a single atom, so the first binding belongs to it.
  const auto [slot, gen] = bindings().front();
  auto record = read_atom_key_record(*core(), *id, Value::integer(slot), Value::integer(gen));
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->live, 1);
  const KeySlotRecord stored = slot_record(static_cast<std::uint32_t>(slot));
  EXPECT_EQ(stored.owner, static_cast<std::uint64_t>(*id));
  // Opening takes two keys: the region's wrap key from the attachment and the atom's own wrapped
  // key from its slot record.
  const SharedKey wrap = memory().find_attachment("notes")->atom_wrap_key;
  auto opened = open_sealed_vector(wrap->span(), record->wrapped_key, *id, blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(std::vector<float>(opened->begin(), opened->end()), vector);
  // Same keys and same blob, with only the id differing: the id is part of what is authenticated,
  // so a blob cannot pass for another atom's.
  EXPECT_EQ(outcome(open_sealed_vector(wrap->span(), record->wrapped_key, *id + 1, blob)),
            kTampered);

  const std::vector<std::int64_t> ids = {*id};
  auto fetched = memory().fetch_by_ids("notes", ids);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(fetched->front());
  EXPECT_EQ(fetched->front()->text, "a secret passage");
  // The payload comes back as a parsed value and is written out as text again. The comparison
  // holds because the input was already compact JSON.
  std::string payload_text;
  ASSERT_TRUE(sql::write_json_text(fetched->front()->payload, payload_text));
  EXPECT_EQ(payload_text, payload);
}

TEST_F(SealedRemember, ABlobMovedToAnotherIdOrAlteredFailsAuthentication) {
  const std::vector<AtomInput> batch = {atom("one"), atom("two")};
  ASSERT_TRUE(memory().remember_batch("notes", batch));
  const std::vector<std::int64_t> ids = {1};
  const std::vector<std::uint8_t> original = sealed_of(1);

  // Atom 2's blob is intact, but row 1 keeps its own id and key binding, so it must not open
  // there.
  set_sealed(1, sealed_of(2));
  EXPECT_EQ(outcome(memory().fetch_by_ids("notes", ids)), kTampered);
  std::vector<std::uint8_t> flipped = original;
  flipped[flipped.size() / 2] ^= 0x40;
  set_sealed(1, flipped);
  EXPECT_EQ(outcome(memory().fetch_by_ids("notes", ids)), kTampered);
  // Putting the first bytes back makes the row readable again, which shows that the failures came
  // from the blob alone and that a refused read changes nothing lasting.
  set_sealed(1, original);
  EXPECT_EQ(outcome(memory().fetch_by_ids("notes", ids)), "ok");
}

TEST_F(SealedRemember, TheWidestVectorWithAnEmptyTextAndANullPayloadRoundTrips) {
  ASSERT_TRUE(memory().create_encrypted_region("wide", mock(65535)));
  // The vector alone takes 65535 * 4 = 262140 bytes. The payload text "null" is JSON null, so it
  // must come back as a null value and not as a string.
  auto id = memory().remember("wide", atom("", "null", std::vector<float>(65535, 0.25f)));
  ASSERT_TRUE(id) << id.error().message();
  const std::vector<std::int64_t> ids = {*id};
  auto fetched = memory().fetch_by_ids("wide", ids);
  ASSERT_TRUE(fetched && fetched->front()) << outcome(fetched);
  EXPECT_EQ(fetched->front()->text, "");
  EXPECT_TRUE(fetched->front()->payload.is_null());
}

TEST_F(SealedRemember, AFailingKeyStoreWriteStoresNoRowAndTakesNoId) {
  for (const char* point : {"key_slot.write_copy", "key_slot.write_copies"}) {
    ScopedFaultHook hook([&](std::string_view reached) -> std::optional<IoError> {
      if (reached == point) return IoError::custom(IoErrorKind::Other, "disk full");
      return std::nullopt;
    });
    const std::vector<AtomInput> batch = {atom("a"), atom("b")};
    // Each fault point needs its own call: a single remember reaches write_copy, a batch reaches
    // write_copies.
    const std::string got = std::string(point) == "key_slot.write_copy"
                                ? outcome(memory().remember("notes", atom("a")))
                                : outcome(memory().remember_batch("notes", batch));
    EXPECT_NE(got.find("disk full"), std::string::npos) << point << ": " << got;
    // The id counter is still at its first value, so the failed write used up no id.
    EXPECT_EQ(meta_value(core(), "next_atom_id"), 1) << point;
    EXPECT_EQ(count_rows(core(), table_), 0) << point;
  }
}

TEST_F(SealedRemember, AFailureAfterTheKeyPassTombstonesEverySlotOfTheBatch) {
  // The batch's third row insert fails.
  const std::vector<AtomInput> batch = {atom("a"), atom("b"), atom("c")};
  {
    int inserts = 0;
    ScopedFaultHook hook([&](std::string_view reached) -> std::optional<IoError> {
      // The count rises only at this fault point, because && stops at a different name. Two
      // inserts pass and the third fails, by which time all three keys are written.
      if (reached == "memory.sealed_row_insert" && ++inserts == 3) return IoError::custom(IoErrorKind::Other, "row");
      return std::nullopt;
    });
    EXPECT_NE(outcome(memory().remember_batch("notes", batch)), "ok");
  }
  EXPECT_EQ(count_rows(core(), table_), 0);
  EXPECT_EQ(meta_value(core(), "next_atom_id"), 1);
  for (std::uint32_t slot : {0u, 1u, 2u}) {
    const KeySlotRecord record = slot_record(slot);
    EXPECT_EQ(record.state, SlotState::Tombstone) << slot;
    // Writing a key and erasing it each raise the slot's generation by one: 0 when fresh, 1 when
    // live, 2 when tombstoned.
    EXPECT_EQ(record.generation, 2u) << slot;
  }

  // Cancelled once the keys are written: the same clean-up.
  auto token = std::make_shared<CancelToken>();
  core()->set_cancel_token(token);
  {
    ScopedFaultHook hook([&](std::string_view reached) -> std::optional<IoError> {
      // The hook only trips the token and reports no I/O error, so the write stops by cancellation
      // and not by a failed read.
      if (reached == "key_slot.read_back") token->trip();
      return std::nullopt;
    });
    EXPECT_EQ(outcome(memory().remember_batch("notes", batch)), "the operation was cancelled");
  }
  // The token stays tripped, so it has to be taken off the core before the write below can
  // succeed.
  core()->set_cancel_token(nullptr);
  EXPECT_EQ(count_rows(core(), table_), 0);
  // The same three slots were taken again: live at 3, tombstoned at 4.
  for (std::uint32_t slot : {0u, 1u, 2u}) EXPECT_EQ(slot_record(slot).generation, 4u) << slot;

  // The next write reuses the ids but not the generations.
  auto ids = memory().remember_batch("notes", batch);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2, 3}));
  // The two failed batches left the generations at 4, so this write lands on 5. A binding from an
  // earlier attempt can then never match the slot's new key.
  for (const auto& [slot, gen] : bindings()) {
    EXPECT_LE(slot, 2);
    EXPECT_EQ(gen, 5);
    EXPECT_EQ(slot_record(static_cast<std::uint32_t>(slot)).state, SlotState::Live);
  }
}

TEST_F(SealedRemember, ABatchOf300GrowsTheKeyStoreAndOwnsOneLiveSlotPerAtom) {
  std::vector<AtomInput> batch;
  for (int i = 0; i < 300; ++i)
    batch.push_back(atom(fmt::format("atom {}", i), "{}", std::vector<float>{1, 0, 0, 0}));
  auto ids = memory().remember_batch("notes", batch);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 300u);
  std::set<std::int64_t> slots;
  std::int64_t id = 1;
  // Bindings come ordered by id, so counting up from 1 pairs each one with the atom that must own
  // its slot.
  for (const auto& [slot, gen] : bindings()) {
    slots.insert(slot);
    EXPECT_EQ(gen, 1) << "fresh slots start at generation 0";
    const KeySlotRecord record = slot_record(static_cast<std::uint32_t>(slot));
    EXPECT_EQ(record.state, SlotState::Live);
    EXPECT_EQ(record.owner, static_cast<std::uint64_t>(id++));
  }
  // The set drops duplicates, so a size of 300 means no two atoms share a slot.
  EXPECT_EQ(slots.size(), 300u);
  EXPECT_GT(*slots.rbegin(), 255);
}

TEST_F(SealedRemember, ARegionRowThatLostItsKeyBindingIsNotFoundAndDetached) {
  ASSERT_TRUE(memory().create_encrypted_region("forgotten", mock(4)));
  // The binding is removed by SQL while the region is still attached. The write must notice this
  // from the stored row, answer as for a missing region and drop the attachment.
  run(core(), "UPDATE memory_regions SET rsk_slot = NULL WHERE name = 'forgotten'");
  EXPECT_EQ(outcome(memory().remember("forgotten", atom("late"))),
            "region 'forgotten' not found (call create_region first)");
  EXPECT_FALSE(memory().find_attachment("forgotten"));
}

// A cached state that holds nothing; only its recorded write generation and
// table state matter here.
struct CachedNothing final : AnnCacheState {
  bool holds_any(const std::unordered_set<std::int64_t>&) const override { return false; }
};

TEST_F(SealedRemember, ACacheCurrentUpToTheWriteStaysCurrentAndABehindOneIsLeftBehind) {
  std::shared_ptr<AnnCacheCell> cell = memory().find_attachment("notes")->ann_cell;
  // Behind: an engine write it missed (the counter), or a change the engine
  // did not make (the table's state, as after SQL run on the table).
  enum class Made { Current, CounterBehind, TableBehind };
  // Each round installs a new cached state, so nothing the previous write did to the cell carries
  // over.
  for (const Made made : {Made::Current, Made::CounterBehind, Made::TableBehind}) {
    const std::uint64_t before = core()->memory_write_generation().load();
    auto found = atom_table_state(*core(), table_);
    ASSERT_TRUE(found) << found.error().message();
    auto state = std::make_unique<CachedNothing>();
    state->write_generation = made == Made::CounterBehind ? before - 1 : before;
    state->table_state = *found;
    // The counter still matches here; only the table state differs, so this case fails if the
    // counter alone is compared.
    if (made == Made::TableBehind) state->table_state.txn_id -= 1;
    // Copied now because the state is moved into the cell, where the write may change it.
    const AtomTableState made_for = state->table_state;
    cell->state = std::move(state);
    ASSERT_TRUE(memory().remember("notes", atom("cached")));
    EXPECT_EQ(core()->memory_write_generation().load(), before + 1);
    ASSERT_TRUE(cell->state);
    auto table = atom_table_state(*core(), table_);
    ASSERT_TRUE(table) << table.error().message();
    if (made == Made::Current) {
      // Both stamps move on together to the values after the write, so the cache still counts as
      // current.
      EXPECT_EQ(cell->state->write_generation, before + 1);
      EXPECT_EQ(cell->state->table_state, *table);
    } else {
      // The stamps stay exactly as made. Moving them forward would hide the change the cache had
      // missed.
      EXPECT_EQ(cell->state->write_generation, made == Made::CounterBehind ? before - 1 : before);
      EXPECT_EQ(cell->state->table_state, made_for);
    }
  }
  // A plaintext region's writes leave the counter alone.
  ASSERT_TRUE(memory().create_region("plain", mock(4)));
  const std::uint64_t before = core()->memory_write_generation().load();
  ASSERT_TRUE(memory().remember("plain", atom("clear")));
  EXPECT_EQ(core()->memory_write_generation().load(), before);
}

TEST(RememberConcurrently, BatchesOfTwoThreadsQueueInsteadOfFailing) {
  EngineOnFile engine;
  ASSERT_TRUE(engine.memory().create_region("notes", mock(4)));
  ASSERT_TRUE(engine.memory().create_encrypted_region("sealed", mock(4)));
  // One list per thread, so the writers need no lock, and the checks run on the main thread after
  // both joins.
  std::vector<std::string> failures[2];
  auto writer = [&](int which) {
    for (int round = 0; round < 20; ++round) {
      const std::vector<AtomInput> batch = {atom("x"), atom("y")};
      // Both threads alternate between the regions, starting with the sealed one, so plaintext and
      // sealed writes compete with each other.
      auto ids = engine.memory().remember_batch(round % 2 ? "notes" : "sealed", batch);
      if (!ids) failures[which].push_back(ids.error().message());
    }
  };
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  first.join();
  second.join();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
  // Both regions draw from one id sequence: 2 threads * 20 rounds * 2 atoms = 80 ids, so the next
  // is 81.
  EXPECT_EQ(meta_value(engine.core(), "next_atom_id"), 81);
}

}  // namespace
}  // namespace orvanta::mem::test
