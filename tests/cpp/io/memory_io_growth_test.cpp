// MemoryIo's buffer grows from heap blocks into mapped ones: every byte
// written stays through each move, gaps read as zeros, and bytes cut off by a
// shrink read as zeros when the length grows again.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "io/memory_io.h"

namespace orvanta {
namespace {

std::vector<std::uint8_t> read_back(MemoryIo& io, std::uint64_t offset, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  EXPECT_TRUE(io.read_at(offset, out).has_value());
  return out;
}

TEST(MemoryIoGrowth, BytesSurviveEachMoveAndGapsReadZero) {
  MemoryIo io;
  // Marks at offsets doubling from 1 KiB to 8 MiB, each 100 bytes of its index.
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t at = 1024; at <= (std::uint64_t{8} << 20); at *= 2) offsets.push_back(at + 3);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::vector<std::uint8_t> mark(100, static_cast<std::uint8_t>(i + 1));
    ASSERT_TRUE(io.write_at(offsets[i], mark).has_value());
  }
  ASSERT_EQ(io.file_size().value(), offsets.back() + 100);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ(read_back(io, offsets[i], 100), std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i + 1))) << i;
    EXPECT_EQ(read_back(io, offsets[i] - 3, 3), std::vector<std::uint8_t>(3, 0)) << i;
  }
  // Shrink below the 4 MiB mark, grow past it again: the cut bytes are gone.
  ASSERT_TRUE(io.set_len(std::uint64_t{3} << 20).has_value());
  ASSERT_TRUE(io.set_len(std::uint64_t{10} << 20).has_value());
  EXPECT_EQ(read_back(io, offsets[offsets.size() - 2], 100), std::vector<std::uint8_t>(100, 0));
  EXPECT_EQ(read_back(io, offsets.back(), 100), std::vector<std::uint8_t>(100, 0));
  EXPECT_EQ(read_back(io, offsets[5], 100), std::vector<std::uint8_t>(100, 6));
}

}  // namespace
}  // namespace orvanta
