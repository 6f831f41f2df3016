// Strict base64: the RFC 4648 test vectors both ways, and every refused form
// named by its fault and offset, without any character of the text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"

namespace orvanta {
namespace {

std::string encode(std::string_view bytes) {
  // The encoder writes into the caller's buffer, so the string must have its full encoded size
  // first. A position left unwritten would stay NUL and fail the comparison.
  std::string out(base64_encoded_size(bytes.size()), '\0');
  base64_encode_into({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out);
  return out;
}

// The lengths cover each remainder modulo 3: one byte left over gives "==", two give "=", none
// gives no padding. The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which reaches
// the last two symbols, "+" and "/".
TEST(Base64, PublishedVectorsRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(encode(plain), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->data()), decoded->size()), plain);
  }
}

// Length is checked first: "Zm9v" with a newline fails on its 5 characters, while a newline inside
// 8 characters is reported at its offset, counted from 0. Padding may only end the last group, so
// "Zg==Zg==" fails at offset 2.
TEST(Base64, NonCanonicalAndMalformedTextsAreRefused) {
  // Bits that padding leaves over must be zero, or several texts would decode to the same bytes.
  // "h" is 33, binary 100001, and its low four bits are unused in "Zh=="; "g", 100000, passes. The
  // text with a NUL needs its explicit length, or it would end after "Zm".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9", "base64 text of 3 characters is not a multiple of 4"},
      {"Zm9v\n", "base64 text of 5 characters is not a multiple of 4"},
      {"Zm 9", "invalid base64 character at offset 2"},
      {"Zm9v\nZm8", "invalid base64 character at offset 4"},
      {"Zm-v", "invalid base64 character at offset 2"},
      {"Z=9v", "misplaced base64 padding at offset 1"},
      {"Zg==Zg==", "misplaced base64 padding at offset 2"},
      {"====", "misplaced base64 padding at offset 0"},
      {"Z===", "misplaced base64 padding at offset 1"},
      {"Zh==", "non-zero trailing bits in base64 symbol at offset 1"},
      {"Zm9=", "non-zero trailing bits in base64 symbol at offset 2"},
      {std::string("Zm\0v", 4), "invalid base64 character at offset 2"},
  };
  for (const auto& [text, fault] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), fault);
  }
}

}  // namespace
}  // namespace orvanta
