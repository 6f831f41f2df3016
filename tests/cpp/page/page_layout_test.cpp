// A fresh page's header, the key order and overflow-page data.
#include <gtest/gtest.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <vector>

#include "common/endian.h"
#include "page/key_order.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "page_test_support.h"
#include "xorshift.h"

namespace orvanta {
namespace {

using test::bytes;

TEST(PageLayoutTest, NewPageHasEmptyHeaderAndValidChecksum) {
  const Page page = Page::create(7, PageType::Leaf, 1);
  const PageHeader h = page.header();
  EXPECT_EQ(h.page_id, 7u);
  EXPECT_EQ(h.page_type, PageType::Leaf);
  EXPECT_EQ(h.txn_id, 1u);
  EXPECT_EQ(h.cell_count, 0);
  // Cells fill the body from its end downwards, so with no cells the area starts at 8160, and the
  // free space is 8160 - 64 = 8096.
  EXPECT_EQ(h.cell_area_start, 8160);
  EXPECT_EQ(h.free_space, 8096);
  EXPECT_EQ(h.right_child, 0u);
  EXPECT_EQ(h.subtree_digest, MerkleHash{});
  EXPECT_EQ(load_u16_le(page.data() + 14), 0);  // reserved
  // Byte 30 is where the right child begins. The fields before it hold non-zero values such as the
  // page id and free space, while the rest of a new page must be zero.
  for (std::size_t i = 30; i < kPageBodySize; ++i) ASSERT_EQ(page.data()[i], 0) << "byte " << i;
  // The hash covers bytes 8 to 8159 and leaves out the first eight, where the checksum itself is
  // stored.
  EXPECT_EQ(h.checksum, XXH64(page.data() + 8, 8152, 0));
  EXPECT_EQ(h.checksum, page.compute_checksum());
}

TEST(PageLayoutTest, HeaderFieldsLandAtTheirOffsets) {
  Page page;
  page.set_page_id(0x01020304);
  page.set_page_type(PageType::Branch);
  // The bytes of the multi-byte ids all differ, so a wrong byte order or a shifted offset shows up
  // in the loads below.
  page.set_txn_id(0x1122334455667788);
  page.set_cell_count(3);
  page.set_cell_area_start(8000);
  page.set_free_space(77);
  page.set_right_child(0xA0B0C0D0);
  MerkleHash digest;
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i + 1);
  page.set_subtree_digest(digest);
  // The checksum has to come last, because it covers the bytes that the setters above change.
  page.set_checksum(page.compute_checksum());

  const std::uint8_t* b = page.data();
  EXPECT_EQ(load_u64_le(b + 0), XXH64(b + 8, 8152, 0));
  EXPECT_EQ(load_u32_le(b + 8), 0x01020304u);
  EXPECT_EQ(load_u16_le(b + 12), 1);
  EXPECT_EQ(load_u64_le(b + 16), 0x1122334455667788u);
  EXPECT_EQ(load_u16_le(b + 24), 3);
  EXPECT_EQ(load_u16_le(b + 26), 8000);
  EXPECT_EQ(load_u16_le(b + 28), 77);
  EXPECT_EQ(load_u32_le(b + 30), 0xA0B0C0D0u);
  // The digest holds the values 1 to 28, so its first and last bytes pin it to offsets 36 to 63,
  // right up to the end of the header.
  EXPECT_EQ(b[36], 1);
  EXPECT_EQ(b[63], 28);
  // Two accessors share one field: the value set as right child is read back as the next page.
  EXPECT_EQ(page.next_page(), 0xA0B0C0D0u);
  EXPECT_EQ(page.header().subtree_digest, digest);
}

TEST(PageLayoutTest, KeyOrderIsUnsignedBytewiseWithShorterFirst) {
  struct Case {
    std::vector<std::uint8_t> a, b;
    int expected;  // sign of compare(a, b)
  };
  const Case cases[] = {
      {{'a', 'b'}, {'a', 'b', 'c'}, -1},
      {{'a', 'b', 'c'}, {'a', 'b'}, 1},
      {{}, {}, 0},
      {{}, {0}, -1},
      {{0x7F}, {0x80}, -1},  // unsigned: 0x80 is not negative
      {{0xFF}, {0x01, 0x00}, 1},
      {{'k', 'e', 'y'}, {'k', 'e', 'y'}, 0},
      // Short keys against trailing zero bytes and across the middle byte.
      {{5, 0}, {5}, 1},
      {{5, 0, 0}, {5, 0, 0, 0}, -1},
      {{0x81, 7, 0xFF}, {0x81, 8, 0}, -1},
      {{0x83, 1, 0x86, 0xA0}, {0x83, 1, 0x86, 0x9F, 0xFF}, 1},
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, 1},
      // Keys of eight bytes and more: the first byte that differs decides,
      // wherever it lies, not the word's low byte.
      {{1, 0, 0, 0, 0, 0, 0, 0xFF}, {1, 0, 0, 0, 0, 0, 1, 0}, -1},
      {{0x80, 0, 0, 0, 0, 0, 0, 0}, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 0}, -1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x7F}, 1},
  };
  for (const Case& c : cases) {
    const auto order = page::compare_keys(c.a, c.b);
    const int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.expected);
    // KeyProbe is a second way to the same comparison, so it must give the same result as
    // compare_keys for each pair.
    EXPECT_EQ(page::KeyProbe(c.a).compare(c.b), order);
  }
  // Against the standard library's ordering, over keys that share long
  // prefixes (a small alphabet) and straddle the eight-byte boundary.
  test::Xorshift32 rng{12345};
  auto next = [&] { return rng.next(); };
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 0 to 19, so empty keys and keys on both sides of eight bytes occur.
    std::vector<std::uint8_t> a(next() % 20), b(next() % 20);
    // Bytes are 0xFF, 0 or 1. So few values give long equal prefixes, and 0xFF would sort below 0
    // if bytes were compared as signed.
    for (auto& v : a) v = static_cast<std::uint8_t>(next() % 3 == 0 ? 0xFF : next() % 2);
    for (auto& v : b) v = static_cast<std::uint8_t>(next() % 3 == 0 ? 0xFF : next() % 2);
    // Both directions are computed, so that equal keys are checked too: then neither is less.
    const bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    const bool greater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
    const auto order = page::compare_keys(a, b);
    EXPECT_EQ(order < 0, less);
    EXPECT_EQ(order > 0, greater);
    EXPECT_EQ(page::KeyProbe(a).compare(b), order);
  }
}

TEST(PageLayoutTest, OverflowPageDataRoundTripsUpToCapacity) {
  Page page = Page::create(3, PageType::Overflow, 2);
  // The capacity is the 8160-byte body less the 64-byte header and a 4-byte length: 8160 - 64 - 4
  // = 8092.
  std::vector<std::uint8_t> data(8092);
  // The pattern i * 7 modulo 256 repeats only after 256 bytes, so data read back from a slightly
  // wrong offset would not match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  overflow::set_page_data(page, data);
  const auto read = overflow::page_data(page);
  EXPECT_EQ(std::vector<std::uint8_t>(read.begin(), read.end()), data);
  EXPECT_EQ(load_u32_le(page.data() + 64), 8092u);
}

TEST(PageLayoutTest, OverflowLengthsBeyondOnePageAreInternalErrors) {
  Page page = Page::create(3, PageType::Overflow, 2);
  // The length is written straight into the page, since set_page_data refuses 8093 itself, as the
  // last check shows. Reading and writing each have their own bound.
  store_u32_le(page.data() + 64, 8093);
  EXPECT_NE(test::internal_error_of([&] { overflow::page_data(page); }), "");
  std::vector<std::uint8_t> too_long(8093);
  EXPECT_NE(test::internal_error_of([&] { overflow::set_page_data(page, too_long); }), "");
}

TEST(PageLayoutTest, OverflowRefRoundTripsAndRejectsShortValues) {
  const OverflowRef ref{42, 100000};
  const auto encoded = ref.encode();
  EXPECT_EQ(load_u32_le(encoded.data()), 42u);
  EXPECT_EQ(load_u32_le(encoded.data() + 4), 100000u);
  const OverflowRef back = OverflowRef::decode(encoded);
  EXPECT_EQ(back.first_page, 42u);
  EXPECT_EQ(back.total_length, 100000u);
  // Seven bytes are one short of the two 4-byte fields, and the exact assertion text is expected.
  EXPECT_EQ(test::internal_error_of([] { OverflowRef::decode(bytes("1234567")); }),
            test::unreachable_text("assertion failed: data.len() >= 8"));
}

}  // namespace
}  // namespace orvanta
