/*
 * Validates UTF-8 and repairs ill-formed text. The validator decodes each sequence to a code point
 * and tests the value afterwards; the lossy converter does not decode but narrows the second
 * byte's range by the lead byte, which accepts the same sequences. Empty input is valid and
 * converts to an empty string.
 */
#include "sql/value/utf8.h"

#include <cstring>

namespace orvanta::sql {

bool is_valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    // Runs of ASCII are skipped eight bytes at a time.
    while (i + 8 <= b.size()) {
      std::uint64_t word;
      std::memcpy(&word, b.data() + i, 8);
      // The mask tests the top bit of each byte, so byte order does not matter.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == b.size()) break;
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > b.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Smallest code point by sequence length. Bytes C0 80 decode to 0, below the two-byte minimum
    // 0x80, so this overlong form fails.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Sequence length and the range of the second byte, which rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    // Starts at 1 so that a bad lead byte still advances the scan. E2 82 41 stops with `k` at 2:
    // one U+FFFD replaces E2 82, and 41 is then read afresh as "A".
    std::size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < b.size(); ++k) {
        const std::uint8_t next = b[i + k];
        const bool ok = k == 1 ? next >= lo && next <= hi : (next & 0xC0) == 0x80;
        if (!ok) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

}  // namespace orvanta::sql
