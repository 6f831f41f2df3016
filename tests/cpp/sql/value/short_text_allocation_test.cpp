// TEXT and JSON of up to Value::kInlineTextBytes bytes are built, decoded,
// copied and dropped without a heap allocation. This file replaces the global
// allocation functions of the test program to count calls; the count is only
// read between two points of one test.
#include <gtest/gtest.h>

#include <string>

#include "counting_allocator.h"
#include "sql/value/byte_string_value.h"
#include "sql/rows/row_encoding.h"
#include "sql/value/value.h"

namespace orvanta::sql {
namespace {

using orvanta::test::allocations_in;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ShortTextAllocation, texts_up_to_the_inline_limit_never_allocate) {
  const std::string longest(Value::kInlineTextBytes, 'a');
  const Utf8Refusals refusals{"bad text", "bad json"};
  for (const auto code : {StorageTypeCode::Text, StorageTypeCode::Json}) {
    const auto c = static_cast<std::uint8_t>(code);
    EXPECT_EQ(allocations_in([&] {
                auto v = byte_string_value(c, bytes_of(longest), refusals);
                ASSERT_TRUE(v.has_value());
                Value copy = *v;
                Value moved = std::move(copy);
                moved = *v;
                moved = Value::text(longest);
              }),
              0u)
        << static_cast<int>(c);
  }
}

TEST(ShortTextAllocation, one_byte_more_takes_one_block_per_value) {
  const std::string over(Value::kInlineTextBytes + 1, 'a');
  Value v;
  EXPECT_EQ(allocations_in([&] { v = Value::text(over); }), 1u);
  EXPECT_EQ(allocations_in([&] { Value copy = v; }), 1u);
  EXPECT_EQ(allocations_in([&] { Value moved = std::move(v); }), 0u);
}

// A decoded row of short texts costs what a row of integers costs: the row
// list, nothing per value.
TEST(ShortTextAllocation, row_decoding_of_short_texts) {
  std::vector<Value> texts, integers;
  for (int i = 0; i < 8; ++i) {
    texts.push_back(Value::text(std::string(static_cast<std::size_t>(3 * i), 'q')));
    integers.push_back(Value::integer(i));
  }
  Bytes text_row, integer_row;
  EXPECT_TRUE(encode_row(texts, text_row));
  EXPECT_TRUE(encode_row(integers, integer_row));
  const std::size_t for_integers = allocations_in([&] { ASSERT_TRUE(decode_row(integer_row)); });
  EXPECT_EQ(allocations_in([&] { ASSERT_TRUE(decode_row(text_row)); }), for_integers);
}

}  // namespace
}  // namespace orvanta::sql
