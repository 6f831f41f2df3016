#include "common/lossy_utf8.h"

namespace orvanta {
namespace {

// The UTF-8 sequence at `s[i]`: its length when well-formed, else the
// length of its maximal ill-formed subpart (at least 1) and `valid` false.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

Utf8Step utf8_step(const std::uint8_t* s, std::size_t n, std::size_t i) {
  const std::uint8_t lead = s[i];
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t got = 1;
  while (got < need && i + got < n) {
    const std::uint8_t c = s[i + got];
    const bool in_range = got == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!in_range) break;
    ++got;
  }
  return {got, got == need};
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes.data(), bytes.size(), i);
    if (step.valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), step.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

}  // namespace orvanta
