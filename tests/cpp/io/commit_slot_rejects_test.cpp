// Every way a slot or a header can be damaged is caught by the check that owns
// it: the format markers, the checksum over bytes 0..75, the tag over the rest,
// and the fixed header fields with their errors.
#include <gtest/gtest.h>

#include <functional>

#include "commit_slot_test_support.h"
#include "io/file_header.h"

namespace orvanta {
namespace {

using testing::from_hex;

// Damages good slots and headers in memory and checks how the damage shows. Slot cases start from
// a golden encoding, change bytes, decode, and compare three separate results: the format,
// verify_checksum() and verify_mac(). Decoding returns a slot even for damaged bytes, so the
// format and both checks have to be looked at afterwards. Header cases start from a default header
// and expect parse() to return a particular error.
enum class Base { Legacy, Authenticated };

TEST(CommitSlotRejects, EachDamageFailsTheCheckThatCoversIt) {
  struct Case {
    const char* name;
    Base base;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    SlotFormat format;
    bool checksum_ok;
    bool mac_ok;
  };
  // Captures by value, since the returned function outlives this call. XOR with a nonzero mask
  // changes the byte whatever it held.
  auto flip = [](std::size_t at, std::uint8_t bits = 1) {
    return [=](std::vector<std::uint8_t>& b) { b[at] ^= bits; };
  };
  auto set = [](std::size_t at, std::uint8_t value) {
    return [=](std::vector<std::uint8_t>& b) { b[at] = value; };
  };
  // The tag covers the bytes under the checksum too, plus the Merkle root and the directory, but
  // not the stored checksum at 76. In an authenticated slot a flip at 0 therefore fails both
  // checks, one at 76 the checksum alone, and one at 111 the tag alone. A legacy slot has no tag,
  // so its verify_mac() passes unless the scheme or the table count is unknown. Byte 125 is the
  // top byte of the first entry's 64-bit entry_count, and its top bit is the stale mark.
  const Case cases[] = {
      {"undamaged legacy", Base::Legacy, [](auto&) {}, SlotFormat::Legacy, true, true},
      {"undamaged authenticated", Base::Authenticated, [](auto&) {}, SlotFormat::Authenticated,
       true, true},
      {"table_count 8", Base::Legacy, set(112, 8), SlotFormat::Unrecognised, false, false},
      {"unknown extension marker", Base::Authenticated, set(222, 0x20), SlotFormat::Unrecognised,
       false, false},
      {"merkle_scheme 7, authenticated", Base::Authenticated, set(14, 7),
       SlotFormat::Authenticated, false, false},
      {"merkle_scheme 7, legacy", Base::Legacy, set(14, 7), SlotFormat::Legacy, false, false},
      {"txn_id changed, legacy", Base::Legacy, flip(0), SlotFormat::Legacy, false, true},
      {"txn_id changed, authenticated", Base::Authenticated, flip(0), SlotFormat::Authenticated,
       false, false},
      {"key_check changed, authenticated", Base::Authenticated, flip(75),
       SlotFormat::Authenticated, false, false},
      {"stored checksum changed", Base::Authenticated, flip(76), SlotFormat::Authenticated, false,
       true},
      {"merkle_root changed, legacy", Base::Legacy, flip(84), SlotFormat::Legacy, true, true},
      {"merkle_root changed, authenticated", Base::Authenticated, flip(111),
       SlotFormat::Authenticated, true, false},
      {"directory entry changed, authenticated", Base::Authenticated, flip(114),
       SlotFormat::Authenticated, true, false},
      {"stale mark cleared, authenticated", Base::Authenticated, flip(125, 0x80),
       SlotFormat::Authenticated, true, false},
      {"slot_mac bit flipped", Base::Authenticated, flip(239, 0x80), SlotFormat::Authenticated,
       true, false},
      // Bytes between the last entry and the marker are outside the encoding.
      {"unused directory bytes, authenticated", Base::Authenticated, set(200, 1),
       SlotFormat::Authenticated, true, true},
  };
  const auto key = testing::sample_mac_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = from_hex(c.base == Base::Legacy ? testing::kLegacyGolden
                                                 : testing::kAuthenticatedGolden);
    c.damage(bytes);
    // The span has a fixed extent, so the count must equal kSize, 240. The damage functions change
    // bytes in place and keep that length.
    CommitSlot slot =
        CommitSlot::decode(std::span<const std::uint8_t, CommitSlot::kSize>(bytes.data(), 240));
    EXPECT_EQ(slot.format, c.format);
    EXPECT_EQ(slot.verify_checksum(), c.checksum_ok);
    EXPECT_EQ(slot.verify_mac(key), c.mac_ok);
  }
}

TEST(CommitSlotRejects, AuthenticatedSlotFailsUnderAnotherKey) {
  CommitSlot slot = testing::decode_hex(testing::kAuthenticatedGolden);
  auto other = testing::sample_mac_key();
  // One changed bit in the key is enough to fail the tag; the checksum uses no key and still
  // passes.
  other[31] ^= 1;
  EXPECT_FALSE(slot.verify_mac(other));
  EXPECT_TRUE(slot.verify_checksum());
}

TEST(FileHeaderRejects, EachFixedFieldFailsWithItsError) {
  struct Case {
    const char* name;
    std::function<void(FileHeader::Bytes&)> damage;
    const char* message;
  };
  // Changing the low byte is enough to alter a size: 8208 is 0x2010 and becomes 0x2000, or 8192;
  // 8160 is 0x1FE0 and becomes 0x1FE1, or 8161. The version case breaks both page sizes as well
  // and must still report the version, which fixes the order of the checks.
  const Case cases[] = {
      {"magic zero", [](auto& b) { b[0] = b[1] = b[2] = b[3] = 0; },
       "invalid magic number: expected 0x5E1F0A2B, found 0x00000000"},
      {"version 2 before the page sizes", [](auto& b) { b[4] = 2; b[8] = 0; b[12] = 0; },
       "unsupported format version: 2"},
      {"page slot size 8192", [](auto& b) { b[8] = 0x00; }, "database file is corrupted"},
      {"page body size 8161", [](auto& b) { b[12] = 0xE1; }, "database file is corrupted"},
      {"u16 at 16 is 0", [](auto& b) { b[16] = 0; }, "database file is corrupted"},
      {"u16 at 18 is 2", [](auto& b) { b[18] = 2; }, "database file is corrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader::Bytes bytes = FileHeader{}.serialize();
    c.damage(bytes);
    auto parsed = FileHeader::parse(bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  FileHeader::Bytes zero{};
  auto parsed = FileHeader::parse(zero);
  ASSERT_FALSE(parsed.has_value());
  const auto* magic = parsed.error().get_if<StorageError::InvalidMagic>();
  // get_if() gives null for another kind of error, so the test must stop here before the fields
  // are read.
  ASSERT_NE(magic, nullptr);
  EXPECT_EQ(magic->expected, 0x5E1F0A2Bu);
  EXPECT_EQ(magic->found, 0u);
}

}  // namespace
}  // namespace orvanta
