// The judgements both key stores make before they write a slot: whether a
// tombstoning may proceed, and which generation a Live record gets, at the
// edges of the generation range, with each store's own texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "core/atom_store.h"
#include "core/key_slot_file_io.h"
#include "core/region_store.h"
#include "core/key_slot_test_support.h"

namespace orvanta {
namespace {

using testing::corrupt_detail;

KeySlotRecord record(SlotState state, std::uint64_t owner, std::uint64_t generation) {
  return KeySlotRecord{state, owner, generation, WrappedKey{}};
}

// One found record, judged against the owner and generation a caller expects. Each store has its
// own expected value because the two share the judgement but not the error texts.
struct JudgeCase {
  const char* name;
  KeySlotRecord found;
  std::uint64_t owner;
  std::uint64_t generation;
  std::variant<TombstoneStep, std::string> region;  // step, or the corrupt-store text
  std::variant<TombstoneStep, std::string> atom;
};

TEST(KeySlotLimits, tombstone_judgement_at_the_edges_of_the_generation_range) {
  // Erasing a key at generation g leaves a Tombstone at g + 1. A slot at Tombstone 4 thus shows
  // that key 3 is gone, but not key 4, which would need 5. For kMaxU64 the sum would wrap to 0 and
  // any tombstone would look late enough, so that case is an error of its own.
  const JudgeCase cases[] = {
      {"live for the owner", record(SlotState::Live, 7, 3), 7, 3, TombstoneStep::Erase,
       TombstoneStep::Erase},
      {"live for another owner", record(SlotState::Live, 8, 3), 7, 3, TombstoneStep::OtherOwner,
       TombstoneStep::OtherOwner},
      {"tombstoned after the key", record(SlotState::Tombstone, 0, 4), 7, 3,
       TombstoneStep::AlreadyErased, TombstoneStep::AlreadyErased},
      {"tombstoned at the expected generation", record(SlotState::Tombstone, 0, 4), 7, 4,
       std::string("region slot 5 is tombstoned at gen 4 before 5"),
       std::string("atom slot 5 is tombstoned at gen 4 before 5")},
      {"expected generation cannot advance", record(SlotState::Tombstone, 0, 4), 7, kMaxU64,
       std::string("region slot 5 generation cannot advance past 18446744073709551615"),
       std::string("atom slot 5 generation cannot advance past 18446744073709551615")},
      {"live at the last generation", record(SlotState::Live, 7, kMaxU64), 7, kMaxU64,
       std::string("region slot 5 generation overflow"),
       std::string("atom slot 5 generation overflow")},
      {"live at another generation", record(SlotState::Live, 7, 2), 7, 3,
       std::string("slot 5 holds region 7 at gen 2 not 3"),
       std::string("atom slot 5 holds atom 7 at gen 2 not 3")},
      {"free slot", record(SlotState::Free, 0, 0), 7, 0,
       std::string("forget of slot 5 which holds no live key"),
       std::string("atom key store: forget of atom slot 5 which holds no live key")},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::pair<const KeySlotMessages*, const std::variant<TombstoneStep, std::string>*>
        stores[] = {{&kRegionSlotMessages, &c.region}, {&kAtomSlotMessages, &c.atom}};
    for (const auto& [messages, expected] : stores) {
      auto judged = judge_tombstone(c.found, 5, c.owner, c.generation, *messages);
      // The type held by the variant says which outcome is expected: a step must equal the judged
      // one, and a text must equal the detail of a corrupt-store error.
      if (const auto* step = std::get_if<TombstoneStep>(expected)) {
        ASSERT_TRUE(judged.has_value()) << judged.error().message();
        EXPECT_EQ(*judged, *step);
      } else {
        ASSERT_FALSE(judged.has_value());
        EXPECT_EQ(corrupt_detail(judged.error()), std::get<std::string>(*expected));
      }
    }
  }
  // The found owner comes before the expected one: 8 is in the slot and 7 was asked for.
  EXPECT_EQ(corrupt_detail(other_owner_error(5, 8, 7, kRegionSlotMessages)),
            "slot 5 holds region 8 not 7");
  EXPECT_EQ(corrupt_detail(other_owner_error(5, 8, 7, kAtomSlotMessages)),
            "atom slot 5 holds atom 8 not 7");
}

// A new Live record gets the current generation plus one, so 0 gives 1, and kMaxBindingGeneration
// - 1 is the last value that can still advance.
TEST(KeySlotLimits, live_generation_stays_inside_the_database_binding_range) {
  EXPECT_EQ(next_live_generation(5, 0, kRegionSlotMessages).value(), 1u);
  EXPECT_EQ(next_live_generation(5, kMaxBindingGeneration - 1, kAtomSlotMessages).value(),
            kMaxBindingGeneration);
  EXPECT_EQ(corrupt_detail(next_live_generation(5, kMaxBindingGeneration, kRegionSlotMessages).error()),
            "region slot 5 generation exceeds the database binding range");
  EXPECT_EQ(corrupt_detail(next_live_generation(5, kMaxBindingGeneration, kAtomSlotMessages).error()),
            "atom slot 5 generation exceeds the database binding range");
  // kMaxU64 is past the binding limit as well, yet the overflow text is expected, so overflow has
  // to be tested before the range; adding first would wrap to 0 and pass the limit.
  EXPECT_EQ(corrupt_detail(next_live_generation(5, kMaxU64, kAtomSlotMessages).error()),
            "atom slot 5 generation overflow");
}

}  // namespace
}  // namespace orvanta
