// Standard base64 (the RFC 4648 alphabet with "+" and "/", "=" padding), for
// sync keys. The decoder is strict: the length must be a multiple of four,
// padding is required and only at the end, no white space or other character
// is skipped, and the unused low bits of the last symbol must be zero, so every
// byte string has exactly one accepted text. A fault description names the
// fault and its offset, never a character of the text (which may be a key).
//
// Layer: common.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret_buffer.h"

namespace orvanta {

// The text length of `size` bytes: 4 characters per started group of 3.
constexpr std::size_t base64_encoded_size(std::size_t size) noexcept {
  return (size + 2) / 3 * 4;
}

// Writes the text of `bytes` into `out`, which holds exactly
// base64_encoded_size(bytes.size()) characters.
void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept;

// The decoded bytes (wiped when released), or the description of the first fault.
Result<SecretBuffer, std::string> base64_decode(std::string_view text);

}  // namespace orvanta
