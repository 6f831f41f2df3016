// Per-atom sealing: the sealed blob and its binding to the atom id, the batch
// pass that makes many atom key slots Live with one sync, and the reads of
// one atom's key record.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/atom_store.h"
#include "core/database_core.h"
#include "core/fault_point.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/random.h"
#include "mem/atom_fixture.h"
#include "mem/atoms/atom_sealing.h"
#include "mem/sealed/sealed_body.h"
#include "sql/json/json_text.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

// Checks how one atom's body is sealed under a wrap key and bound to its id, and how the wrapped
// keys are kept in store slots. The AtomSealing cases seal a body, change one input such as the
// id, a byte or the wrap key, and try to open it with open_sealed. The AtomKeySlots cases call
// place, which fills keys_ with fresh wrapped keys and claims a slot for each, then compare the
// store's records with keys_. Each call of place replaces keys_, so only the latest batch can be
// compared. Fault hooks make chosen store steps fail.
struct SealCase {
  std::vector<float> vector;
  std::string text;
  std::string payload;
};

// Opens a sealed atom the way the read paths do.
Result<UnsealedContent, MemoryError> open_sealed(const SecretKey32& wrap, const SealedAtom& sealed,
                                                 std::int64_t id) {
  // The id comes from the caller and not from the sealed atom, which lets a test present a blob
  // under an id it was not sealed for.
  return unseal_atom_row(wrap.span(), sealed.wrapped_key, id, sealed.blob);
}

TEST(AtomSealing, BlobIsBodyPlusOverheadAndOpensOnlyUnderItsOwnId) {
  const SecretKey32 wrap = random_key();
  // One small mixed body, and one with 65535 floats, the most a 16-bit dimension can count, beside
  // empty text. The payloads are spelled exactly as the JSON writer prints them, since the
  // reopened payload is compared as text.
  const std::vector<SealCase> cases = {
      {{1.5f, -2.0f, 0.0f, 3.25f}, "remember the milk", R"({"a":2,"b":1})"},
      {std::vector<float>(65535, 0.5f), "", "null"},
  };
  for (const SealCase& c : cases) {
    auto sealed = seal_atom_body(wrap.span(), 41, c.vector, c.text, c.payload);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // A body is 10 fixed bytes, 4 per float, then the text and the payload. The first case has 10
    // + 16 + 17 + 13 = 56 bytes before the overhead.
    EXPECT_EQ(sealed->blob.size(),
              10 + 4 * c.vector.size() + c.text.size() + c.payload.size() + kSealOverhead);
    auto opened = open_sealed(wrap, *sealed, 41);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->text, c.text);
    std::string payload;
    ASSERT_TRUE(sql::write_json_text(opened->payload, payload));
    EXPECT_EQ(payload, c.payload);
    // Blob, wrapped key and wrap key are all right and only the id differs, so a sealed body
    // copied to another atom's row does not open.
    EXPECT_EQ(outcome(open_sealed(wrap, *sealed, 42)),
              "region content failed authentication (wrong key or erased region)");
  }
}

TEST(AtomSealing, AFlippedByteOrAnotherWrapKeyFails) {
  const SecretKey32 wrap = random_key();
  auto sealed = seal_atom_body(wrap.span(), 7, std::vector<float>{1, 2}, "text", "{}");
  ASSERT_TRUE(sealed);
  // Touches the first byte, one inside and the last. The body alone has 10 + 8 + 4 + 2 = 24 bytes,
  // so offset 20 is always within the blob.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, sealed->blob.size() - 1}) {
    SealedAtom flipped = *sealed;
    // Flips a single bit in a copy, which keeps the original intact for the next offset and for
    // the check with another wrap key.
    flipped.blob[at] ^= 0x01;
    EXPECT_EQ(outcome(open_sealed(wrap, flipped, 7)),
              "region content failed authentication (wrong key or erased region)")
        << at;
  }
  EXPECT_FALSE(open_sealed(random_key(), *sealed, 7));
}

TEST(AtomSealing, SealingTwiceGivesOtherBlobsOfTheSameBody) {
  const SecretKey32 wrap = random_key();
  const std::vector<float> vector{0.25f, 4.0f};
  auto first = seal_atom_body(wrap.span(), 3, vector, "same", "[1]");
  auto second = seal_atom_body(wrap.span(), 3, vector, "same", "[1]");
  ASSERT_TRUE(first && second);
  // Equal input must still give different blobs and different wrapped keys, so stored rows do not
  // show that two bodies are the same.
  EXPECT_NE(first->blob, second->blob);
  EXPECT_NE(first->wrapped_key, second->wrapped_key);
  auto a = open_sealed(wrap, *first, 3);
  auto b = open_sealed(wrap, *second, 3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, b->text);
}

class AtomKeySlots : public ::testing::Test {
 protected:
  void SetUp() override { core_ = region_keys_db(dir_.file("slots.db"), true); }

  // Seals `count` atoms from `first_id` and places their keys in one pass.
  Result<std::vector<AtomSlotReservation>, StorageError> place(std::int64_t first_id,
                                                               std::size_t count) {
    // The keys get their full size before any grant points at one; growing the vector inside the
    // loop would leave earlier pointers dangling. They stay in the fixture so that tests can
    // compare them later.
    keys_.assign(count, WrappedKey{});
    std::vector<AtomKeyGrant> grants;
    for (std::size_t i = 0; i < count; ++i) {
      fill_random(keys_[i]);
      // Key i goes to atom first_id + i, so place(100, 300) covers atoms 100 to 399.
      grants.push_back({first_id + static_cast<std::int64_t>(i), &keys_[i]});
    }
    return allocate_atom_key_slots(*core_, grants);
  }

  KeySlotRecord slot_record(std::uint32_t slot) {
    auto records = core_->read_atom_slots(std::span(&slot, 1));
    EXPECT_TRUE(records) << records.error().message();
    return records ? records->front() : KeySlotRecord{};
  }

  // Declared before core_ so that the directory outlives the fixture's hold on the database inside
  // it.
  orvanta::testing::ScratchDir dir_;
  std::shared_ptr<DatabaseCore> core_;
  std::vector<WrappedKey> keys_;
};

TEST_F(AtomKeySlots, ABatchPastTheFirstGrowthMakesEverySlotLiveForItsAtom) {
  // 300 atoms cannot fit in slots 0 to 255, so the slots of this batch have to reach past that
  // range.
  auto placed = place(100, 300);
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_EQ(placed->size(), 300u);
  std::set<std::uint32_t> distinct;
  for (std::size_t i = 0; i < placed->size(); ++i) {
    const AtomSlotReservation& at = (*placed)[i];
    distinct.insert(at.slot);
    const KeySlotRecord record = slot_record(at.slot);
    EXPECT_EQ(record.state, SlotState::Live);
    // A slot's owner is the atom id, here 100 + i. A mix-up between slots and keys within the
    // batch would show in this line or in the key comparison.
    EXPECT_EQ(record.owner, 100 + i);
    EXPECT_EQ(record.generation, 1u) << "fresh slots are at generation 0";
    EXPECT_EQ(at.generation, 1u);
    EXPECT_EQ(record.wrapped_key, keys_[i]);
  }
  EXPECT_EQ(distinct.size(), 300u);
  EXPECT_GT(*distinct.rbegin(), 255u);
}

TEST_F(AtomKeySlots, AFailedBatchWriteLeavesNoSlotLiveAndNothingReserved) {
  std::vector<AtomSlotReservation> before;
  {
    // The hook lives only in this block, so the retry below writes undisturbed.
    ScopedFaultHook hook([](std::string_view point) -> std::optional<IoError> {
      if (point == "key_slot.write_copies") return IoError::custom(IoErrorKind::Other, "disk gone");
      return std::nullopt;
    });
    auto placed = place(1, 3);
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().message().find("disk gone"), std::string::npos)
        << placed.error().message();
  }
  // The claimed slots were tombstoned and handed back: the next batch takes
  // them again, each one generation further on.
  auto placed = place(1, 3);
  ASSERT_TRUE(placed) << placed.error().message();
  // The failed claim had moved fresh slots from generation 0 to 1, and claiming them again gives
  // 2. New slots would show 1.
  for (const AtomSlotReservation& at : *placed) EXPECT_EQ(at.generation, 2u) << at.slot;
}

TEST_F(AtomKeySlots, AMarkerThatDoesNotReadBackFailsTheBatch) {
  int reads = 0;
  ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
    // The counter moves only when the point name matches, so exactly the first read-back fails and
    // later ones would pass. One unconfirmed marker is enough to fail the batch.
    if (point == "key_slot.read_back" && reads++ == 0)
      return IoError::custom(IoErrorKind::Other, "read back lost");
    return std::nullopt;
  });
  auto placed = place(1, 2);
  ASSERT_FALSE(placed);
  EXPECT_NE(placed.error().message().find("read back lost"), std::string::npos);
}

TEST_F(AtomKeySlots, KeyRecordsOfOutOfRangeBindingsFailBeforeAnyRead) {
  // 4294967296 is 2^32, one more than a 32-bit slot number can hold. The other rows give a
  // negative generation and a slot of the wrong type.
  const std::vector<std::tuple<Value, Value, std::string>> cases = {
      {Value::integer(4294967296), Value::integer(1), "atom 9 key_slot is out of range"},
      {Value::integer(0), Value::integer(-1), "atom 9 key generation is out of range"},
      {Value::text("0"), Value::integer(1), "expected integer, got Text(\"0\")"},
  };
  // The store file does not exist yet: a read would fail otherwise.
  for (const auto& [slot, gen, message] : cases)
    EXPECT_EQ(outcome(read_atom_key_record(*core_, 9, slot, gen)), message);
}

TEST_F(AtomKeySlots, AKeyRecordTurnsNotLiveOnceItsSlotIsErased) {
  auto placed = place(9, 1);
  ASSERT_TRUE(placed);
  const AtomSlotReservation at = placed->front();
  // Slot and generation are passed as SQL values, the form in which an atom's row holds them.
  const Value slot = Value::integer(at.slot);
  const Value gen = Value::integer(static_cast<std::int64_t>(at.generation));
  auto live = read_atom_key_record(*core_, 9, slot, gen);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->live, 1);
  EXPECT_EQ(live->wrapped_key, keys_[0]);
  // Another atom bound to the slot is no erasure: the store is not the one
  // that holds the rows' keys.
  const std::string other = outcome(read_atom_key_record(*core_, 8, slot, gen));
  EXPECT_NE(other.find("holds another key at generation"), std::string::npos) << other;
  EXPECT_NE(other.find(core_->atom_store().path()), std::string::npos) << other;
  {
    LifecycleGuard guard(core_);
    ListenerContext context = guard.context();
    // The erasure names atom, slot and generation together, so it is tied to this one binding and
    // not just to a slot number.
    const AtomSlotRef item{9, at.slot, at.generation};
    ASSERT_TRUE(core_->erase_atom_slots(context, std::span(&item, 1)));
  }
  // The read of an erased slot succeeds with live at 0, which lets callers tell an erased atom
  // from a failed read.
  auto erased = read_atom_key_record(*core_, 9, slot, gen);
  ASSERT_TRUE(erased) << erased.error().message();
  EXPECT_EQ(erased->live, 0);
}

}  // namespace
}  // namespace orvanta::mem::test
