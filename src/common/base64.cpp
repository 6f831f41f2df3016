/*
 * Converts bytes to padded base64 text and back, three bytes to four symbols. The encoder fills a
 * buffer the caller has sized; the decoder checks length, padding and symbols before it allocates
 * its result. It also refuses set bits that no byte uses, so two different texts never decode to
 * the same bytes. Its errors give lengths and offsets, not the text itself.
 */
#include "common/base64.h"

#include <array>

#include <fmt/core.h>

namespace orvanta {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotASymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  // Symbol values end at 63, so the marker cannot be mistaken for one.
  table.fill(kNotASymbol);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kSymbolValue = make_table();

}  // namespace

// `out` needs four characters for each started group of three bytes, so 4 bytes need 8; the size
// is not checked here.
void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept {
  std::size_t o = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    // The single byte 0x4D gives the group 0x4D0000, hence the symbols 19 and 16 and two pads:
    // "TQ==".
    out[o++] = kAlphabet[(group >> 18) & 63];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out[o++] = left > 2 ? kAlphabet[group & 63] : '=';
  }
}

Result<SecretBuffer, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(
        fmt::format("base64 text of {} characters is not a multiple of 4", text.size()));
  }
  // Padding: at most two "=", only at the very end.
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so looking at the last but one is in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    // "=" is not in the alphabet, so extra padding is caught too: "A===" counts two pads and fails
    // at offset 1.
    if (kSymbolValue[static_cast<unsigned char>(text[i])] == kNotASymbol) {
      return std::unexpected(text[i] == '='
                                 ? fmt::format("misplaced base64 padding at offset {}", i)
                                 : fmt::format("invalid base64 character at offset {}", i));
    }
  }
  SecretBuffer out(text.size() / 4 * 3 - padding);
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = i + k;
      group = (group << 6) | (at < symbols ? kSymbolValue[static_cast<unsigned char>(text[at])] : 0);
    }
    out[o++] = static_cast<std::uint8_t>(group >> 16);
    // The result is already short by the padding, so these tests drop the bytes that padding
    // stands for.
    if (o < out.size()) out[o++] = static_cast<std::uint8_t>(group >> 8);
    if (o < out.size()) out[o++] = static_cast<std::uint8_t>(group);
    // The bits of the last symbol that no byte uses must be zero (canonical form).
    if (i + 4 == text.size() && padding > 0) {
      // "TR==" leaves the low four bits of R (17) unused; they hold 1, so it is refused, while
      // "TQ==" passes.
      const std::uint32_t unused = padding == 2 ? (group >> 12) & 0x0F : (group >> 6) & 0x03;
      if (unused != 0) {
        return std::unexpected(
            fmt::format("non-zero trailing bits in base64 symbol at offset {}", symbols - 1));
      }
    }
    secure_zero(&group, sizeof group);
  }
  return out;
}

}  // namespace orvanta
