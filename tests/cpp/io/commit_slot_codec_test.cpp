// Commit slots and the file header encode to their known bytes, decode back to
// the same values, and seal into the format their directory size allows.
#include <gtest/gtest.h>

#include "commit_slot_test_support.h"
#include "io/file_header.h"

namespace orvanta {
namespace {

using testing::from_hex;
using testing::sample_mac_key;
using testing::sample_slot;

// Compares encoded commit slots and file headers with golden bytes, then decodes them and compares
// the values. sample_slot() supplies a legacy slot; seal() then picks the format and fills in the
// checksum and, where there is room, the tag. The tests rely on one 240-byte layout: the entry
// count at byte 112, 18-byte entries from 114, and in the authenticated format a marker at 222 and
// the tag at 224.
std::vector<std::uint8_t> bytes_of(const CommitSlot::Bytes& b) { return {b.begin(), b.end()}; }

TEST(CommitSlotCodec, LegacySlotMatchesGoldenBytesAndDecodesBack) {
  // The golden slot stores this hash at byte 114 as e1 0a 80 10, so a changed hash function shows
  // here before the byte comparison fails.
  EXPECT_EQ(named_table_hash("users"), 0x10800ae1u);
  CommitSlot slot = sample_slot();
  EXPECT_EQ(bytes_of(slot.encode()), from_hex(testing::kLegacyGolden));

  CommitSlot back = testing::decode_hex(testing::kLegacyGolden);
  EXPECT_EQ(back.format, SlotFormat::Legacy);
  EXPECT_TRUE(back.verify_checksum());
  EXPECT_TRUE(back.verify_mac(sample_mac_key()));  // legacy: nothing to check
  CommitSlot expected = slot;
  expected.directory[0].entry_count = 5;  // the legacy format drops the stale mark
  // sample_slot() leaves the checksum field unset, so the decoded one is copied; verify_checksum()
  // above has already judged it.
  expected.checksum = back.checksum;
  EXPECT_EQ(back, expected);
}

TEST(CommitSlotCodec, SealedSlotMatchesGoldenBytesAndDecodesBack) {
  CommitSlot slot = sample_slot();
  slot.seal(sample_mac_key());
  EXPECT_EQ(slot.format, SlotFormat::Authenticated);
  EXPECT_EQ(bytes_of(slot.encode()), from_hex(testing::kAuthenticatedGolden));

  CommitSlot back = testing::decode_hex(testing::kAuthenticatedGolden);
  EXPECT_EQ(back, slot);  // stale mark, tag and checksum all survive
  EXPECT_TRUE(back.verify_checksum());
  EXPECT_TRUE(back.verify_mac(sample_mac_key()));
  EXPECT_EQ(bytes_of(back.encode()), from_hex(testing::kAuthenticatedGolden));
}

TEST(CommitSlotCodec, SealChoosesTheFormatByDirectorySize) {
  struct Case {
    std::size_t entries;
    SlotFormat format;
    std::size_t stored_entries;
  };
  // Six entries end at 114 + 6 * 18 = 222, right where the marker starts. A seventh ends at 240
  // and takes the room of marker and tag, which forces the legacy format. Of nine entries, seven
  // are stored.
  const Case cases[] = {{0, SlotFormat::Authenticated, 0},
                        {6, SlotFormat::Authenticated, 6},
                        {7, SlotFormat::Legacy, 7},
                        {9, SlotFormat::Legacy, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    CommitSlot slot = sample_slot();
    slot.directory.clear();
    for (std::uint32_t i = 0; i < c.entries; ++i)
      slot.directory.push_back({100 + i, 0xABC00000 + i, 10 + i, 1});
    slot.seal(sample_mac_key());
    EXPECT_EQ(slot.format, c.format);
    CommitSlot::Bytes bytes = slot.encode();
    EXPECT_EQ(bytes[112], c.stored_entries);
    if (c.format == SlotFormat::Authenticated) {
      EXPECT_EQ(bytes[222], 0x1F);
      EXPECT_EQ(bytes[223], 0x5E);
      EXPECT_NE(slot.slot_mac, (std::array<std::uint8_t, 16>{}));
    } else {
      EXPECT_EQ(slot.slot_mac, (std::array<std::uint8_t, 16>{}));
      // The seventh entry fills the slot: its depth is the last two bytes.
      EXPECT_EQ(bytes[238], 1);
      EXPECT_EQ(bytes[239], 0);
    }
    CommitSlot back = CommitSlot::decode(bytes);
    EXPECT_EQ(back.format, c.format);
    EXPECT_EQ(back.directory.size(), c.stored_entries);
    EXPECT_TRUE(back.verify_checksum());
    EXPECT_TRUE(back.verify_mac(sample_mac_key()));
    EXPECT_EQ(back.checksum, slot.checksum);
  }
}

TEST(CommitSlotCodec, UnrecognisedMerkleSchemeEncodesAsAllOnes) {
  CommitSlot::Bytes bytes = sample_slot().encode();
  // The scheme is a 16-bit field at bytes 14 and 15. Decoding does not keep the unknown number 7,
  // so encoding cannot restore it and writes 0xFFFF.
  bytes[14] = 7;
  CommitSlot slot = CommitSlot::decode(bytes);
  EXPECT_EQ(slot.merkle_scheme, MerkleScheme::Unrecognised);
  CommitSlot::Bytes again = slot.encode();
  EXPECT_EQ(again[14], 0xFF);
  EXPECT_EQ(again[15], 0xFF);
}

TEST(FileHeaderCodec, HeaderMatchesGoldenBytesAndParsesBack) {
  FileHeader h;
  h.selector = 1;
  h.flags = 1;
  h.file_id = 0x0123456789ABCDEF;
  h.slots[0] = sample_slot();
  h.slots[1] = sample_slot();
  h.slots[1].seal(sample_mac_key());
  FileHeader::Bytes bytes = h.serialize();

  // The first 32 bytes, integers low byte first: magic, version 1, page slot size 0x2010 (8208),
  // page body size 0x1FE0 (8160), two 16-bit ones, selector, flags, two zero bytes and file_id.
  // The slots follow at 32 and 272, 512 bytes in total.
  std::vector<std::uint8_t> expected =
      from_hex("2b0a1f5e0100000010200000e01f00000100010001010000efcdab8967452301");
  auto legacy = from_hex(testing::kLegacyGolden);
  auto sealed = from_hex(testing::kAuthenticatedGolden);
  expected.insert(expected.end(), legacy.begin(), legacy.end());
  expected.insert(expected.end(), sealed.begin(), sealed.end());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);

  auto parsed = FileHeader::parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
  EXPECT_EQ(parsed->selector, 1);
  EXPECT_EQ(parsed->flags, 1);
  EXPECT_EQ(parsed->file_id, 0x0123456789ABCDEFu);
  // Slot 1 was sealed, so it comes back whole. Slot 0 loses its stale mark in the legacy format,
  // so its format and its bytes are compared instead.
  EXPECT_EQ(parsed->slots[1], h.slots[1]);
  EXPECT_EQ(parsed->slots[0].format, SlotFormat::Legacy);
  EXPECT_EQ(parsed->serialize(), bytes);
}

TEST(FileHeaderCodec, BytesTwentyTwoAndTwentyThreeAreNotChecked) {
  FileHeader h;
  FileHeader::Bytes bytes = h.serialize();
  bytes[22] = 0xAA;
  bytes[23] = 0x55;
  EXPECT_TRUE(FileHeader::parse(bytes).has_value());
  EXPECT_EQ(FileHeader::parse(bytes)->serialize()[22], 0);  // written back as 0
}

}  // namespace
}  // namespace orvanta
