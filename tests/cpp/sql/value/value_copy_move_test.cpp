// Copies, moves and assignments of values of every storage kind: texts on both
// sides of the inline limit, owned BLOBs, shared payloads and plain numbers. A
// value is compared through its stored row form, which covers every payload
// byte, and its tag.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/rows/row_encoding.h"
#include "sql/value/value.h"

namespace orvanta::sql {
namespace {

Bytes stored(const Value& v) {
  Bytes out;
  EXPECT_TRUE(encode_row(std::span<const Value>(&v, 1), out));
  return out;
}

void expect_same(const Value& got, const Value& want, const std::string& what) {
  EXPECT_EQ(got.tag(), want.tag()) << what;
  EXPECT_EQ(stored(got), stored(want)) << what;
}

// "é" is two bytes: texts whose lengths straddle the inline limit with a
// character cut nowhere.
std::string text_of(std::size_t bytes) {
  std::string s(bytes % 2, 'x');
  while (s.size() < bytes) s += "\xC3\xA9";
  return s;
}

std::vector<Value> samples() {
  constexpr std::size_t kInline = Value::kInlineTextBytes;
  std::vector<Value> out = {
      Value(),
      Value::integer(-7),
      Value::real(2.5),
      Value::boolean(true),
      Value::time(kTimeEndOfDay),
      Value::date(kDateNegInfinity),
      Value::timestamp(kTimestampInfinity),
      Value::interval(1, 30, -5),
      Value::blob({1, 2, 3}),
      Value::jsonb({0x01, 0x02}),
      Value::tsvector({0x00, 0x00, 0x00, 0x00, 0x00}),
      Value::tsquery({0x00}),
      Value::vector({0.5f, -1.0f}),
      Value::array({Value::text(text_of(40)), Value::integer(1), Value()}),
      Value::json(std::string(kInline, '1')),
      Value::json("[" + std::string(kInline, ' ') + "]"),
  };
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kInline - 1, kInline, kInline + 1,
                        std::size_t{300}}) {
    out.push_back(Value::text(text_of(n)));
  }
  return out;
}

TEST(ValueCopyMove, text_and_json_keep_their_bytes_at_every_length) {
  for (std::size_t n = 0; n <= 2 * Value::kInlineTextBytes; ++n) {
    const std::string s = text_of(n);
    const Value t = Value::text(s);
    const Value j = Value::json(s);
    EXPECT_EQ(t.as_text(), s) << n;
    EXPECT_EQ(j.as_json(), s) << n;
    EXPECT_EQ(Value(t).as_text(), s) << n;
    EXPECT_EQ(std::string(Value(j).take_text()), s) << n;
    EXPECT_EQ(t.byte_payload().size(), n);
  }
}

TEST(ValueCopyMove, copies_and_moves_give_equal_values_of_every_kind) {
  for (const Value& v : samples()) {
    const std::string what = v.to_display();
    Value copy(v);
    expect_same(copy, v, "copy " + what);
    Value moved(std::move(copy));
    expect_same(moved, v, "move " + what);
  }
}

TEST(ValueCopyMove, assignment_between_every_pair_of_kinds) {
  const std::vector<Value> all = samples();
  for (const Value& from : all) {
    for (const Value& over : all) {
      const std::string what = from.to_display() + " over " + over.to_display();
      Value copied = over;
      copied = from;
      expect_same(copied, from, "copy-assign " + what);
      Value moved = over;
      Value source = from;
      moved = std::move(source);
      expect_same(moved, from, "move-assign " + what);
    }
  }
}

TEST(ValueCopyMove, copy_outlives_its_source) {
  for (const Value& v : samples()) {
    Value source = v;
    const Value copy = source;
    source = Value::text(text_of(100));  // drops the source's payload
    expect_same(copy, v, v.to_display());
  }
}

TEST(ValueCopyMove, self_assignment_keeps_the_value) {
  for (const Value& v : samples()) {
    Value x = v;
    Value& same = x;
    x = same;
    expect_same(x, v, "copy " + v.to_display());
    x = std::move(same);
    expect_same(x, v, "move " + v.to_display());
  }
}

// Assigning an element of an array to the value that alone holds the array
// drops the array while the element is being read.
TEST(ValueCopyMove, assigning_an_element_of_its_own_array) {
  const std::vector<Value> elements = {Value::text(text_of(60)), Value::text("short"),
                                       Value::integer(9), Value::blob({7, 7}),
                                       Value::array({Value::text(text_of(30))})};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Value v = Value::array(elements);
    v = v.as_array()[i];
    expect_same(v, elements[i], "element " + std::to_string(i));
  }
}

}  // namespace
}  // namespace orvanta::sql
