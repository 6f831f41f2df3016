// The format cursors write and read little-endian fields in order, and a codec
// that runs past its fixed-size image stops with an internal error instead of
// touching memory beyond it.
#include "common/byte_cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "common/internal_error.h"

namespace orvanta {
namespace {

TEST(ByteCursor, FieldsRoundTripInOrderAndSeekReachesFixedOffsets) {
  std::array<std::uint8_t, 20> image{};
  ByteWriter w(image);
  w.u8(0xAB);
  w.u16(0x0102);
  w.u32(0x03040506);
  w.skip(1);
  w.u64(0x0708090A0B0C0D0Eull);
  w.seek(18);
  const std::uint8_t tail[2] = {0xEE, 0xFF};
  w.bytes(tail);
  EXPECT_EQ(w.position(), image.size());
  EXPECT_EQ(image, (std::array<std::uint8_t, 20>{0xAB, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0,
                                                  0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07,
                                                  0, 0, 0xEE, 0xFF}));

  ByteReader r(image);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.u32(), 0x03040506u);
  r.skip(1);
  EXPECT_EQ(r.u64(), 0x0708090A0B0C0D0Eull);
  r.seek(18);
  std::array<std::uint8_t, 2> back{};
  r.bytes(back);
  EXPECT_EQ(back, (std::array<std::uint8_t, 2>{0xEE, 0xFF}));
}

TEST(ByteCursor, RunningPastTheImageIsAnInternalError) {
  std::array<std::uint8_t, 6> image{};
  ByteWriter w(image);
  w.u32(1);
  EXPECT_THROW(w.u32(2), InternalError);
  EXPECT_THROW(w.seek(7), InternalError);
  EXPECT_EQ(image, (std::array<std::uint8_t, 6>{1, 0, 0, 0, 0, 0}));  // nothing partial

  ByteReader r(image);
  r.skip(4);
  EXPECT_THROW(r.u64(), InternalError);
  EXPECT_THROW(r.seek(7), InternalError);
}

}  // namespace
}  // namespace orvanta
