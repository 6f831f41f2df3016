// The key-slot codec: which copy of a slot or header is current, which copies
// count as valid, how much of a short file is usable, and the side-file names.
#include "core/key_slot_format.h"

#include <gtest/gtest.h>

#include "core/key_slot_paths.h"
#include "core/key_slot_test_support.h"
#include "crypto/keyed_mac.h"

namespace orvanta {
namespace {

using testing::kTestBinding;
using testing::test_store_keys;

// Only a Live record gets an owner here, and the wrapped key stays at its default, so the copies
// made by this helper differ just in state, owner and generation.
KeySlotCopy record_copy(KeyView mac, SlotState state, std::uint64_t generation) {
  KeySlotRecord record;
  record.state = state;
  record.generation = generation;
  record.owner = state == SlotState::Live ? 42 : 0;
  return encode_record(mac, record);
}

// Flips a bit of the first tag byte and leaves the covered bytes alone, so the copy still claims
// its state and generation but no longer verifies.
KeySlotCopy broken(KeySlotCopy copy) {
  copy[kRecordMacCovered] ^= 0x01;
  return copy;
}

TEST(KeySlotFormat, record_copy_choice_follows_validity_then_generation) {
  KeyMaterial64 keys = test_store_keys();
  KeyView mac = keys.mac_key.span();
  KeySlotCopy live3 = record_copy(mac, SlotState::Live, 3);
  KeySlotCopy tomb4 = record_copy(mac, SlotState::Tombstone, 4);
  KeySlotCopy free3 = record_copy(mac, SlotState::Free, 3);
  // A copy with a valid tag but a state above 2 is not a record.
  const auto bad_state_at = [&](std::uint64_t generation) {
    KeySlotRecord record;
    record.generation = generation;
    KeySlotCopy copy = encode_record(mac, record);
    copy[0] = 3;
    // The tag is made again after byte 0 is changed, so it verifies and the state is the sole
    // ground for refusing the copy. It covers bytes 0 to 59 and is stored from byte 60.
    MacTag tag = compute_mac(mac, std::span<const std::uint8_t>(copy.data(), 60));
    std::copy(tag.begin(), tag.end(), copy.begin() + 60);
    return copy;
  };
  KeySlotCopy bad_state = bad_state_at(0);
  struct Case {
    const char* what;
    KeySlotCopy copy0, copy1;
    bool any;
    unsigned copy;
    std::uint64_t generation;
  };
  // Generations are compared between valid copies only. In the row with free3 and broken(tomb4),
  // copy 1 claims 4 but its tag fails, so copy 0 at generation 3 is chosen; a chooser that looks
  // at the higher claim first has to fall back to the other copy.
  const Case cases[] = {
      {"higher generation in copy 1 wins", live3, tomb4, true, 1, 4},
      {"higher generation in copy 0 wins", tomb4, live3, true, 0, 4},
      {"equal generations choose copy 0", live3, free3, true, 0, 3},
      {"only copy 1 valid", broken(tomb4), live3, true, 1, 3},
      {"only copy 0 valid", live3, broken(tomb4), true, 0, 3},
      {"state above 2 is invalid", bad_state, live3, true, 1, 3},
      {"state above 2 claiming the higher generation", live3, bad_state_at(9), true, 0, 3},
      {"broken copy 1 claiming the higher generation", free3, broken(tomb4), true, 0, 3},
      {"neither valid", broken(live3), broken(tomb4), false, 0, 0},
  };
  // The batch reads' chooser, under a keyed state, checks the copy claiming
  // the higher generation first and must answer alike.
  const HmacState keyed(mac);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::optional<ChosenRecord>& chosen :
         {choose_record_copy(mac, c.copy0, c.copy1), choose_record_copy(keyed, c.copy0, c.copy1)}) {
      ASSERT_EQ(chosen.has_value(), c.any);
      if (!c.any) continue;
      EXPECT_EQ(chosen->copy, c.copy);
      EXPECT_EQ(chosen->record.generation, c.generation);
      // Decoding the expected copy by itself shows that the record came from that copy: on the tie
      // of live3 and free3 both generations are 3, and state and owner tell them apart.
      const std::optional<KeySlotRecord> alone =
          decode_slot_copy(mac, c.copy == 0 ? c.copy0 : c.copy1);
      ASSERT_TRUE(alone);
      EXPECT_EQ(chosen->record.state, alone->state);
      EXPECT_EQ(chosen->record.owner, alone->owner);
    }
  }
  EXPECT_FALSE(choose_record_copy(HmacState(test_store_keys(0x55).mac_key.span()), live3, tomb4));
  // A record made under another MAC key is not valid under this one.
  KeyMaterial64 other = test_store_keys(0x55);
  EXPECT_FALSE(decode_slot_copy(other.mac_key.span(), live3).has_value());
}

TEST(KeySlotFormat, record_round_trips_every_field) {
  KeyMaterial64 keys = test_store_keys();
  // The numbers use high and low bytes alike and the key bytes run 1, 2, 3 and so on, so a field
  // that is cut short, reordered or left out does not compare equal.
  KeySlotRecord record{SlotState::Live, 0xFEDCBA9876543210ULL, 9223372036854775807ULL, {}};
  for (std::size_t i = 0; i < record.wrapped_key.size(); ++i)
    record.wrapped_key[i] = static_cast<std::uint8_t>(i + 1);
  KeySlotCopy copy = encode_record(keys.mac_key.span(), record);
  // The 60 covered bytes and the 32-byte tag end at byte 92; what follows is outside the tag and
  // has to be zero.
  EXPECT_TRUE(std::all_of(copy.begin() + 92, copy.end(), [](std::uint8_t b) { return b == 0; }));
  std::optional<KeySlotRecord> back = decode_slot_copy(keys.mac_key.span(), copy);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, record.state);
  EXPECT_EQ(back->owner, record.owner);
  EXPECT_EQ(back->generation, record.generation);
  EXPECT_EQ(back->wrapped_key, record.wrapped_key);
}

TEST(KeySlotFormat, header_choice_checks_magic_version_tag_and_binding) {
  KeyMaterial64 keys = test_store_keys();
  KeyView mac = keys.mac_key.span();
  auto header = [&](std::uint32_t magic, std::uint32_t version, std::uint64_t binding,
                    std::uint64_t generation) {
    return encode_header(mac, KeySlotHeader{magic, version, binding, 64, generation});
  };
  KeySlotCopy good1 = header(kRegionStoreMagic, 1, kTestBinding, 1);
  KeySlotCopy good2 = header(kRegionStoreMagic, 1, kTestBinding, 2);
  struct Case {
    const char* what;
    KeySlotCopy copy0, copy1;
    std::optional<std::uint64_t> generation;
  };
  // The three headers with a wrong magic, version or binding carry generation 5 against 1 for the
  // good copy, so one that slipped through its checks would win and show up as 5.
  const Case cases[] = {
      {"higher header generation wins", good1, good2, 2},
      {"tie keeps copy 0", good2, good2, 2},
      {"atom magic in a region store", header(kAtomStoreMagic, 1, kTestBinding, 5), good1, 1},
      {"version 2", header(kRegionStoreMagic, 2, kTestBinding, 5), good1, 1},
      {"other database", header(kRegionStoreMagic, 1, kTestBinding + 1, 5), good1, 1},
      {"no valid copy", header(kAtomStoreMagic, 1, kTestBinding, 1),
       header(kRegionStoreMagic, 1, 7, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<KeySlotHeader> chosen =
        choose_header(mac, kRegionStoreMagic, kTestBinding, c.copy0, c.copy1);
    ASSERT_EQ(chosen.has_value(), c.generation.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->header_generation, *c.generation);
    }
  }
  KeySlotCopy tampered = good2;
  tampered[16] ^= 0x01;  // slot count changed without the key
  EXPECT_FALSE(decode_header_copy(mac, kRegionStoreMagic, kTestBinding, tampered));
}

TEST(KeySlotFormat, usable_slot_count_is_lowered_to_what_the_file_holds) {
  struct Case {
    std::uint32_t header_count;
    std::uint64_t file_size;
    std::uint32_t usable;
  };
  // The header area takes 1024 bytes and a slot another 1024, so 64 slots need 1024 + 64 * 1024 =
  // 66560. One byte less leaves the last slot incomplete and gives 63, and a longer file is still
  // capped by the header count. A size below 1024 gives 0, where a plain unsigned subtraction
  // would wrap round.
  const Case cases[] = {
      {64, 66560, 64}, {64, 66560 + 65536, 64}, {64, 66559, 63},
      {64, 1024, 0},   {64, 1023, 0},           {64, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(usable_slot_count(c.header_count, c.file_size), c.usable) << c.file_size;
}

// An extension runs from the last dot of the final path component. The dot in /a.dir is therefore
// left alone, and the leading dot of .hidden starts a name and not an extension, so both paths get
// the store's ending appended.
TEST(KeySlotPaths, store_names_replace_the_key_file_extension) {
  EXPECT_EQ(region_store_path("data/mem.db.orvanta-keys"), "data/mem.db.orvanta-regions");
  EXPECT_EQ(atom_store_path("data/mem.db.orvanta-keys"), "data/mem.db.orvanta-atomkeys");
  EXPECT_EQ(region_store_path("/keys/db"), "/keys/db.orvanta-regions");
  EXPECT_EQ(region_store_path("/a.dir/keyfile"), "/a.dir/keyfile.orvanta-regions");
  EXPECT_EQ(region_store_path("/a/.hidden"), "/a/.hidden.orvanta-regions");
  EXPECT_EQ(atom_store_path("k.bin"), "k.orvanta-atomkeys");
}

}  // namespace
}  // namespace orvanta
