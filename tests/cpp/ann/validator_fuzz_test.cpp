// Fuzz target of the decode-time validators: any byte string becomes arrays for
// every validator, which must answer with a value or a PalixError and never
// crash, throw or read out of bounds. Run briefly here from a fixed seed, on
// random bytes and on mutations of valid inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "ann/binary_codes.h"
#include "ann/filter.h"
#include "ann/neighbor_graph.h"
#include "ann/partition.h"
#include "ann/sq8.h"

namespace orvanta::ann {
namespace {

// How often each validator accepted its input: a fuzz run that never gets past
// the first checks proves little.
struct Accepted {
  std::size_t partitions = 0, sq8 = 0, binary = 0, graphs = 0, lists = 0, local = 0;
};

// A cursor over borrowed bytes, which must outlive it. Reads past the end give 0, so an input of
// any length, even empty, drives every fuzz function to its end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    // Assembles the value low byte first, so a given input means the same arrays whatever the
    // host's byte order.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
    return v;
  }
  std::uint64_t u64() { return std::uint64_t{u32()} | std::uint64_t{u32()} << 32; }
  // Small counts and ids dominate, so that inputs are often nearly valid.
  std::uint32_t small() {
    // Tags 0 to 199 give 0 to 11, such as 25 giving 1; the other 56 spend four more bytes on a
    // full-range value.
    const std::uint8_t tag = u8();
    return tag < 200 ? tag % 12 : u32();
  }
  std::size_t length() { return u8() % 24; }
  float f32() {
    switch (u8() % 6) {
      case 0: return 1.0f;
      case 1: return -1.0f;
      case 2: return static_cast<float>(u8());
      // Raw bits bring in NaN, infinities and subnormals as well as ordinary numbers.
      default: return std::bit_cast<float>(u32());
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

void fuzz_partition(ByteReader& in, Accepted& accepted) {
  const std::size_t k = in.u8() % 4;
  // This may be any 32-bit value; it is only passed on as a count and never sizes an allocation
  // here.
  const std::size_t n = in.small();
  std::vector<PartitionCell> cells(in.length() % 6);
  for (auto& cell : cells) {
    // An even byte gives the tuple the expected width k, so that later checks are reached;
    // otherwise the width is 0 to 4 and may be wrong.
    cell.tuple.resize(in.u8() % 2 == 0 ? k : in.length() % 5);
    for (auto& v : cell.tuple) v = in.small();
    cell.points.resize(in.length() % 8);
    for (auto& p : cell.points) p = in.small();
  }
  std::vector<std::size_t> split(in.u8() % 2 == 0 ? k : in.length() % 5);
  for (auto& j : split) j = in.small();
  auto r = palix_validate_partition(std::move(cells), std::move(split), k, n);
  if (r) {
    ++accepted.partitions;
    // With k = 0 the modulo below would divide by zero. The values drawn for the condition may be
    // repeated or out of order.
    if (k > 0) {
      const std::vector<FilterCondition> conditions{{in.u8() % k, {in.small(), in.small()}}};
      r->covering_cells(conditions);
    }
    r->covering_cells({});
  }
}

void fuzz_sq8(ByteReader& in, Accepted& accepted) {
  const std::size_t dim = in.u8() % 5;
  WipingVector<std::uint8_t> codes(in.length());
  for (auto& c : codes) c = in.u8();
  WipingVector<float> mins(in.u8() % 2 == 0 ? dim : in.length() % 5);
  for (auto& m : mins) m = in.f32();
  WipingVector<float> scales(in.u8() % 2 == 0 ? dim : in.length() % 5);
  for (auto& s : scales) s = in.f32();
  accepted.sq8 += palix_validate_sq8(std::move(codes), std::move(mins), std::move(scales), dim)
                      .has_value();
}

void fuzz_binary(ByteReader& in, Accepted& accepted) {
  WipingVector<std::uint64_t> codes(in.length());
  for (auto& w : codes) w = in.u8() % 2 == 0 ? in.u64() : in.u8();
  WipingVector<float> signs(in.u8() % 2 == 0 ? 64 + in.u8() % 3 : in.length());
  for (auto& s : signs) s = in.u8() % 8 == 0 ? in.f32() : 1.0f;
  const std::size_t words = in.u8() % 4;
  // Half the block sizes are powers of two from 1 to 128, the rest arbitrary small() values,
  // including 0.
  const std::size_t block = in.u8() % 2 == 0 ? std::size_t{1} << (in.u8() % 8) : in.small();
  accepted.binary +=
      palix_validate_binary_codes(std::move(codes), words, std::move(signs), block).has_value();
}

void fuzz_graph(ByteReader& in, Accepted& accepted) {
  const std::size_t n = in.u8() % 10;
  std::vector<std::uint32_t> offsets(in.u8() % 4 == 0 ? in.length() : n + 1);
  std::uint32_t running = 0;
  // Most offsets come from a running sum with steps of 0 to 2, so they do not decrease: steps 2,
  // 0, 1 give 2, 2, 3. About a quarter are replaced to break that order.
  for (auto& o : offsets) o = in.u8() % 4 == 0 ? in.small() : (running += in.u8() % 3);
  if (!offsets.empty() && in.u8() % 2 == 0) offsets[0] = 0;
  // Using the running sum as the length matches the last offset whenever that offset came from the
  // sum.
  std::vector<std::uint32_t> neighbors(in.u8() % 2 == 0 ? running : in.length());
  for (auto& v : neighbors) v = in.small();
  auto g = palix_validate_graph(std::move(offsets), std::move(neighbors), n);
  // The checks below take a graph whose offsets and neighbours have already been accepted, so a
  // refused one ends here.
  if (!g) return;
  ++accepted.graphs;
  accepted.lists += palix_validate_neighbor_lists(*g, "graph").has_value();
  std::vector<PartitionCell> cells(in.length() % 4);
  std::vector<std::uint32_t> medoids;
  for (auto& cell : cells) {
    cell.points.resize(in.length() % 6);
    std::uint32_t id = in.small();
    // Ids mostly count upwards from a random start, which makes sorted cells without repeats
    // common.
    for (auto& p : cell.points) p = in.u8() % 8 == 0 ? in.small() : id++;
    // Medoids are below n by the assembly's order of checks.
    medoids.push_back(n == 0 ? 0 : in.small() % n);
  }
  // With no points, no medoid can be below n, so cells are passed on only when n is positive.
  if (n > 0 || cells.empty()) {
    const bool reach = in.u8() % 2 == 0;
    // The validator runs with the flag on or off, but only acceptances with it on are counted, so
    // the final check on local needs one of those.
    accepted.local += (palix_validate_local_graph(*g, cells, medoids, reach).has_value() && reach);
  }
  std::vector<std::uint32_t> point_cell(n);
  for (auto& c : point_cell) c = in.u8() % 3;
  (void)palix_validate_local_only(*g, point_cell);
}

void fuzz_validators(std::span<const std::uint8_t> bytes, Accepted& accepted) {
  // One reader serves all four, so each starts where the one before stopped; reordering them
  // changes what every seed tests.
  ByteReader in(bytes);
  fuzz_partition(in, accepted);
  fuzz_sq8(in, accepted);
  fuzz_binary(in, accepted);
  fuzz_graph(in, accepted);
}

TEST(ValidatorFuzz, RandomArraysNeverCrashTheValidators) {
  // The fixed seed replays the same inputs on each run, so a reported iteration can be reproduced.
  std::mt19937_64 rng(20240613);
  std::vector<std::uint8_t> bytes;
  Accepted accepted;
  for (int iteration = 0; iteration < 30000; ++iteration) {
    bytes.resize(rng() % 512);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Sparse inputs keep many tags small and many structures nearly valid.
    if (iteration % 2 == 0) {
      // Three bytes in four shrink to 0, 1 or 2, which small() then returns unchanged as tiny ids
      // and counts.
      for (auto& b : bytes) b = (rng() % 4 == 0) ? b : static_cast<std::uint8_t>(b % 3);
    }
    ASSERT_NO_THROW(fuzz_validators(bytes, accepted)) << "iteration " << iteration;
  }
  // The counters add up over all iterations; a zero would mean that validator's accepting path was
  // never exercised.
  EXPECT_GT(accepted.partitions, 0u);
  EXPECT_GT(accepted.sq8, 0u);
  EXPECT_GT(accepted.binary, 0u);
  EXPECT_GT(accepted.graphs, 0u);
  EXPECT_GT(accepted.lists, 0u);
  EXPECT_GT(accepted.local, 0u);
}

}  // namespace
}  // namespace orvanta::ann
