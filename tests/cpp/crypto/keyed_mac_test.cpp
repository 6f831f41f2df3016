// HMAC-SHA256 against published vectors, the keyed state's copy-and-continue
// contract, the fixed-record MACs and constant-time tag comparison.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>

#include "crypto/keyed_mac.h"
#include "crypto/test_vectors.h"

namespace orvanta {
namespace {

using test::from_hex;
using test::to_hex;

// The view borrows the string's storage, so the string must outlive it. The length comes from the
// view, so an embedded zero byte would count as data.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Copies a full tag's worth of bytes without looking at the decoded length, so the hex must decode
// to at least tag.size() bytes. A truncated tag must not be passed here.
MacTag tag_of(const std::string& hex) {
  const auto bytes = from_hex(hex);
  MacTag tag{};
  std::memcpy(tag.data(), bytes.data(), tag.size());
  return tag;
}

KeyView key_of(const std::array<std::uint8_t, 32>& k) { return KeyView(k); }

// Byte i is seed + 7 * i modulo 256. Seed 77 starts 77, 84, 91 and ends at 77 + 217 = 294, which
// wraps to 38. Different seeds give keys that differ in every byte.
std::array<std::uint8_t, 32> pattern_mac_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

TEST(KeyedMac, MatchesSharedHmacVectorsOneShotAndInPieces) {
  const auto doc = test::load_vectors("crypto.json");
  const auto& cases = doc["hmac_sha256"].items;
  // Without this an empty vector list would pass with nothing compared.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto key = from_hex(c["key"].text);
    const auto msg = from_hex(c["msg"].text);
    const std::string want = c["mac"].text;

    HmacState whole(key);
    whole.update(msg);
    EXPECT_EQ(to_hex(whole.finish()), want) << "key " << key.size() << " msg " << msg.size();

    // Pieces of 1, 63 and 64 bytes cross the block buffer at every alignment.
    for (std::size_t piece : {1u, 63u, 64u}) {
      // Each piece size starts from a newly keyed state, so no run depends on an earlier one.
      HmacState split(key);
      for (std::size_t at = 0; at < msg.size(); at += piece) {
        // The last piece is cut to what is left: 100 bytes in pieces of 63 go in as 63 and then
        // 37. An empty message makes no update call at all, which must still give the right tag.
        split.update(std::span(msg).subspan(at, std::min(piece, msg.size() - at)));
      }
      EXPECT_EQ(to_hex(split.finish()), want) << "piece " << piece;
    }
    // key_of takes only 32-byte arrays, so vectors with other key lengths are checked through
    // HmacState alone.
    if (key.size() == 32) {
      std::array<std::uint8_t, 32> k32;
      std::memcpy(k32.data(), key.data(), 32);
      EXPECT_EQ(to_hex(compute_mac(key_of(k32), msg)), want);
      EXPECT_TRUE(verify_mac(key_of(k32), msg, tag_of(want)));
    }
  }
}

// RFC 4231 test cases 1 to 7 (case 5's tag is truncated to 128 bits there).
TEST(KeyedMac, MatchesRfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    // Expected tag in hex; it may be shorter than a full tag, and then only that prefix is
    // compared.
    const char* mac;
  };
  // Longer than SHA-256's 64-byte block, so HMAC has to replace the key by its hash.
  const std::string long_key(131, '\xaa');
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13"
       "\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    HmacState state(bytes_of(c.key));
    state.update(bytes_of(c.data));
    const std::string mac = c.mac;
    // Cuts the result to the length of the expected text: 64 digits for a full tag, 32 for the
    // truncated one.
    EXPECT_EQ(to_hex(state.finish()).substr(0, mac.size()), mac) << c.data;
  }
}

TEST(KeyedMac, VerifyRejectsAnyFlippedTagByte) {
  const auto key = pattern_mac_key(3);
  const auto msg = bytes_of("a message that is authenticated");
  const MacTag tag = compute_mac(key_of(key), msg);
  EXPECT_TRUE(verify_mac(key_of(key), msg, tag));
  for (std::size_t i = 0; i < tag.size(); ++i) {
    // Starting from the good tag each round keeps the damage to a single bit of byte i.
    MacTag bad = tag;
    bad[i] ^= 0x01;
    EXPECT_FALSE(verify_mac(key_of(key), msg, bad)) << "byte " << i;
  }
  // The tag is genuine but belongs to seed 3, so this rejection comes from the key alone.
  EXPECT_FALSE(verify_mac(key_of(pattern_mac_key(4)), msg, tag));
}

TEST(KeyedMac, StateWithU32EqualsMacOfLittleEndianValue) {
  const auto key = pattern_mac_key(9);
  // 0 and 0xFFFFFFFF read the same in either byte order; 1 and 0x01020304 are the values that pin
  // it. The latter must be absorbed as 4, 3, 2, 1.
  for (std::uint32_t v : {0u, 1u, 0x01020304u, 0xFFFFFFFFu}) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 24)};
    EXPECT_EQ(hmac_state_with_u32(key_of(key), v).finish(), compute_mac(key_of(key), le))
        << v;
  }
}

TEST(KeyedMac, CopiesOfAStateContinueIndependently) {
  const auto key = pattern_mac_key(1);
  const HmacState base = hmac_state_with_u32(key_of(key), 1);
  HmacState a = base;
  HmacState b = base;
  a.update(bytes_of("first"));
  b.update(bytes_of("second"));
  // Taken after a and b have moved on, so state shared between copies would show up as a wrong tag
  // for c.
  HmacState c = base;  // base untouched by the updates of its copies
  c.update(bytes_of("first"));

  // The whole message behind a and c: the 32-bit value 1 that base absorbed, low byte first, then
  // the text.
  std::uint8_t first_msg[9] = {1, 0, 0, 0, 'f', 'i', 'r', 's', 't'};
  const MacTag want_a = compute_mac(key_of(key), first_msg);
  EXPECT_EQ(a.finish(), want_a);
  EXPECT_EQ(c.finish(), want_a);
  EXPECT_NE(b.finish(), want_a);
}

TEST(KeyedMac, TypedValuesAbsorbLittleEndian) {
  const auto key = pattern_mac_key(5);
  HmacState typed(key_of(key));
  typed.update_u32_le(0xA1B2C3D4u);
  typed.update_u64_le(0x0102030405060708ull);
  // The 4 and 8 bytes follow each other directly, with no padding or length between the two
  // values.
  const std::uint8_t raw[12] = {0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(typed.finish(), compute_mac(key_of(key), raw));
}

TEST(KeyedMac, HmacOf32ByteMessageIsThePlainMac) {
  const auto key = pattern_mac_key(2);
  const auto msg = pattern_mac_key(77);
  // The fixed-size variant must agree with the general one, so callers can use either for a
  // 32-byte message.
  EXPECT_EQ(hmac_sha256_32(key_of(key), msg), compute_mac(key_of(key), msg));
}

TEST(KeyedMac, KeyFileAndBackupMacsCoverExactlyTheirPrefix) {
  const auto key = pattern_mac_key(11);
  std::array<std::uint8_t, kKeyFileImageSize> image{};
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  const MacTag file_tag = compute_keyfile_mac(key_of(key), image);
  // Pins the covered length: the tag is that of the first 140 bytes, so byte 139 is the last that
  // counts.
  EXPECT_EQ(file_tag, compute_mac(key_of(key), std::span(image).first(140)));
  auto changed = image;
  changed[171] ^= 0xFF;  // inside the stored MAC: not covered
  EXPECT_EQ(compute_keyfile_mac(key_of(key), changed), file_tag);
  // The flip at 171 is still in place, but it was just shown not to matter, so the new tag is due
  // to byte 139.
  changed[139] ^= 0xFF;  // last covered byte
  EXPECT_NE(compute_keyfile_mac(key_of(key), changed), file_tag);

  std::array<std::uint8_t, kKeyBackupImageSize> backup{};
  for (std::size_t i = 0; i < backup.size(); ++i) backup[i] = static_cast<std::uint8_t>(3 * i);
  const MacTag backup_tag = compute_backup_mac(key_of(key), backup);
  // Same scheme with a 92-byte prefix: flipping byte 92 leaves the tag alone, flipping byte 91 as
  // well changes it.
  EXPECT_EQ(backup_tag, compute_mac(key_of(key), std::span(backup).first(92)));
  auto changed_backup = backup;
  changed_backup[92] ^= 0xFF;
  EXPECT_EQ(compute_backup_mac(key_of(key), changed_backup), backup_tag);
  changed_backup[91] ^= 0xFF;
  EXPECT_NE(compute_backup_mac(key_of(key), changed_backup), backup_tag);
}

TEST(KeyedMac, ConstantTimeEqualityComparesEveryByte) {
  const auto a = pattern_mac_key(0);
  EXPECT_TRUE(constant_time_eq32(a, a));
  // First, middle and last byte, each with only its top bit changed. The test checks the verdict,
  // not the timing.
  for (std::size_t i : {0u, 15u, 31u}) {
    auto b = a;
    b[i] ^= 0x80;
    EXPECT_FALSE(constant_time_eq32(a, b)) << "byte " << i;
  }
}

}  // namespace
}  // namespace orvanta
