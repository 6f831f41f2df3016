// BLAKE3 wrapper against the official test vectors, in all three modes, as
// one-shot calls, split updates and extended output.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/blake3_hash.h"
#include "crypto/test_vectors.h"

namespace orvanta {
namespace {

using test::to_hex;

// The vectors' input: the repeating byte sequence 0, 1, ..., 250.
std::vector<std::uint8_t> vector_input(std::size_t length) {
  std::vector<std::uint8_t> in(length);
  // 251 does not divide the 1024-byte chunk size, so chunks do not all start alike: byte 1024 is
  // 1024 - 4 * 251 = 20, where byte 0 is 0. Chunks hashed in the wrong order would therefore
  // change the digest.
  for (std::size_t i = 0; i < length; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
  return in;
}

// `length` counts bytes, so the string has twice as many characters. The hasher is taken as const:
// reading the output leaves it usable for further calls.
std::string xof_hex(const Blake3Hasher& h, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  h.finalize(out);
  return to_hex(out);
}

// Loads the vectors anew for each test. A failed ASSERT in SetUp makes GoogleTest skip the test
// body, so the tests can rely on a full key and at least one case.
class Blake3Vectors : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = test::load_vectors("blake3.json");
    // The key is used as the text's raw characters, not decoded from hex. The size check has to
    // come first, since the copy below takes 32 bytes whatever the string holds.
    const std::string& k = doc_["key"].text;
    ASSERT_EQ(k.size(), 32u);
    std::memcpy(key_.data(), k.data(), 32);
    context_ = doc_["context_string"].text;
    ASSERT_FALSE(doc_["cases"].items.empty());
  }
  test::Json doc_;
  std::array<std::uint8_t, 32> key_{};
  std::string context_;
};

TEST_F(Blake3Vectors, AllModesMatchExtendedAndDefaultOutput) {
  for (const auto& c : doc_["cases"].items) {
    const auto len = static_cast<std::size_t>(c["input_len"].number);
    const auto in = vector_input(len);
    // Built again for every case, because update adds to whatever a hasher has already taken in.
    struct Mode {
      Blake3Hasher hasher;
      std::string want;
    } modes[] = {{Blake3Hasher(), c["hash"].text},
                 {Blake3Hasher::keyed(KeyView(key_)), c["keyed_hash"].text},
                 {Blake3Hasher::derive_key(context_), c["derive_key"].text}};
    for (std::size_t m = 0; m < std::size(modes); ++m) {
      Mode& mode = modes[m];
      mode.hasher.update(in);
      // Two hex digits make a byte, so half the string's length asks for exactly as much output as
      // the vector gives. The default digest is then its first 32 bytes, or 64 digits, read from
      // the same hasher.
      EXPECT_EQ(xof_hex(mode.hasher, mode.want.size() / 2), mode.want)
          << "mode " << m << " len " << len;
      EXPECT_EQ(to_hex(mode.hasher.finalize()), mode.want.substr(0, 64));
    }
    EXPECT_EQ(to_hex(blake3_hash(in)), c["hash"].text.substr(0, 64));
    EXPECT_EQ(to_hex(blake3_keyed_hash(KeyView(key_), in)), c["keyed_hash"].text.substr(0, 64));
    EXPECT_EQ(to_hex(blake3_derive_key(context_, in)), c["derive_key"].text.substr(0, 64));
  }
}

TEST_F(Blake3Vectors, SplitUpdatesAndCopiesAgreeWithOneShot) {
  // The largest case spans many 1024-byte chunks and exercises the tree.
  const auto& cases = doc_["cases"].items;
  const auto& big = cases.back();
  const auto in = vector_input(static_cast<std::size_t>(big["input_len"].number));
  const std::string want = big["hash"].text.substr(0, 64);
  // 1023 and 1025 shift by one byte per step against the 1024-byte chunks, so updates end at many
  // different places within a chunk.
  for (std::size_t piece : {1u, 63u, 1023u, 1025u}) {
    Blake3Hasher h;
    Blake3Hasher snapshot;
    bool snapped = false;
    for (std::size_t at = 0; at < in.size(); at += piece) {
      h.update(std::span(in).subspan(at, std::min(piece, in.size() - at)));
      // Taken once, after the first piece that starts in the second half. The copy gets the rest
      // in one call while `h` goes on in pieces; if they shared state, the input would be counted
      // twice and the digests would miss `want`.
      if (!snapped && at >= in.size() / 2) {
        snapshot = h;  // a copy continues on its own
        snapped = true;
        // The last piece may be short, so the end is clamped to keep subspan in range. With 10
        // bytes and pieces of 4, the copy is made at 8 and `next` is 10, not 12, leaving an empty
        // rest.
        const std::size_t next = std::min(at + piece, in.size());
        snapshot.update(std::span(in).subspan(next));
      }
    }
    EXPECT_EQ(to_hex(h.finalize()), want) << "piece " << piece;
    EXPECT_EQ(to_hex(snapshot.finalize()), want) << "piece " << piece;
  }
}

TEST(Blake3Hash, TruncatedDigestIsAPrefixAndFinalizeCanBeRepeated) {
  const auto in = vector_input(3000);
  Blake3Hasher h;
  h.update(in);
  std::array<std::uint8_t, 28> merkle{};
  h.finalize(merkle);
  const Blake3Digest full = h.finalize();
  EXPECT_EQ(0, std::memcmp(merkle.data(), full.data(), merkle.size()));
  EXPECT_EQ(h.finalize(), full);
  h.update(in);  // more input after finishing is allowed
  EXPECT_NE(h.finalize(), full);
}

}  // namespace
}  // namespace orvanta
