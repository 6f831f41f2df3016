/*
 * Covers three building blocks: a byte buffer for secrets, the exception thrown for broken
 * invariants, and the Result convention in which ORV_TRY hands a lower layer's error up to a
 * caller with a wider error type.
 */
#include "common/internal_error.h"
#include "common/result.h"
#include "common/secret_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta {
namespace {

TEST(SecretBuffer, KeepsBytesAcrossGrowthAndCopies) {
  SecretBuffer buf;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 1000; ++i) {
    // Appending single bytes makes the buffer grow again and again; the values wrap modulo 256.
    std::uint8_t b = static_cast<std::uint8_t>(i * 7);
    buf.append(std::span<const std::uint8_t>(&b, 1));
    expected.push_back(b);
  }
  ASSERT_EQ(buf.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.data()));
  SecretBuffer copy = buf;
  SecretBuffer moved = std::move(buf);
  EXPECT_TRUE(buf.empty());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), copy.data()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), moved.data()));
  // Bytes 10 to 19 held 70 to 133 before the shrink, none of them zero, so leftovers would be
  // noticed.
  moved.resize(10);
  moved.resize(20);  // regrown bytes are zero, not the old contents
  for (std::size_t i = 10; i < 20; ++i) EXPECT_EQ(moved[i], 0);
}

TEST(InternalError, CarriesTheUnreachablePrefixAndIsNotAStdException) {
  // A handler for std::exception therefore does not catch an InternalError by accident.
  static_assert(!std::is_base_of_v<std::exception, InternalError>);
  try {
    unreachable("slot index out of range");
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message, "internal error: entered unreachable code: slot index out of range");
  }
}

struct LowError {
  int code;
};
struct HighError {
  // Left implicit so that ORV_TRY can turn a LowError into a HighError on return: code 1 becomes
  // 101.
  HighError(LowError low) : code(low.code + 100) {}
  int code;
};

Result<int, LowError> low(bool ok) {
  if (ok) return 7;
  return std::unexpected(LowError{1});
}

Result<int, HighError> high(bool ok) {
  // On success this yields the int; on failure it returns from high at once, and the doubling is
  // skipped.
  int v = ORV_TRY(low(ok));
  return v * 2;
}

TEST(ResultConvention, TryPropagatesAndWrapsLowerErrors) {
  EXPECT_EQ(high(true).value(), 14);
  EXPECT_EQ(high(false).error().code, 101);
}

}  // namespace
}  // namespace orvanta
