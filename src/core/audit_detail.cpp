/*
 * Turns the stored detail bytes of an audit entry into a typed value, and that value into display
 * text. The event kind selects the expected layout, and bytes that do not fit it exactly are kept
 * whole as Raw, so a damaged entry can still be listed. Printing depends only on the decoded value
 * and never goes back to the bytes.
 */
#include "core/audit_detail.h"

#include <fmt/core.h>

#include "common/endian.h"

namespace orvanta {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t extra;
    std::uint32_t cp, min;
    if (b < 0x80) { ++i; continue; }
    // min is the smallest code point that needs this length. The bytes C0 80 decode to 0, below
    // 0x80, and are refused as overlong.
    if ((b & 0xE0) == 0xC0) { extra = 1; cp = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { extra = 2; cp = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { extra = 3; cp = b & 0x07; min = 0x10000; }
    else return false;
    // The bytes left, lead byte included, must number at least extra + 1. This keeps s[i + k] in
    // range below.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // ED A0 80 has the right shape but yields 0xD800, a surrogate, so it is refused here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Every id but 0 prints as PBKDF2; audit_detail_text lets only 0 and 1 through.
const char* kdf_name(std::uint8_t id) { return id == 0 ? "Argon2id" : "PBKDF2-HMAC-SHA256"; }

std::string text_of(const AuditDetail& d) {
  switch (d.kind) {
    case AuditDetail::Kind::None: return {};
    case AuditDetail::Kind::Created:
      if (d.legacy_cipher)
        return fmt::format("legacy ChaCha20 request recorded; effective AES-256-CTR, {}",
                           kdf_name(d.kdf_id));
      return fmt::format("{}, {}", "AES-256-CTR", kdf_name(d.kdf_id));
    case AuditDetail::Kind::Path: return d.path;
    case AuditDetail::Kind::IssueCount:
      if (d.issue_count == 0) return "no errors";
      if (d.issue_count == 1) return "1 error";
      return fmt::format("{} errors", d.issue_count);
    case AuditDetail::Kind::Raw: return fmt::format("{} undecoded bytes", d.raw.size());
  }
  return {};
}

}  // namespace

std::string AuditDetail::fmt() const { return text_of(*this); }

AuditDetail audit_detail_text(std::uint16_t kind, std::span<const std::uint8_t> detail) {
  AuditDetail d;
  switch (kind) {
    case 1:
      if (detail.size() == 2 && detail[0] <= 1 && detail[1] <= 1) {
        d.kind = AuditDetail::Kind::Created;
        d.legacy_cipher = detail[0] == 1;
        d.kdf_id = detail[1];
        return d;
      }
      break;
    case 5:
    case 6:
    case 7:
      // The size test comes first so that the length can be read at all. The length must then
      // match exactly: 5 bytes need a stored length of 3, and trailing bytes send the detail to
      // Raw. Two zero bytes are a valid, empty path.
      if (detail.size() >= 2 && load_u16_le(detail.data()) == detail.size() - 2 &&
          valid_utf8(detail.subspan(2))) {
        d.kind = AuditDetail::Kind::Path;
        d.path.assign(detail.begin() + 2, detail.end());
        return d;
      }
      break;
    case 8:
      if (detail.size() == 4) {
        d.kind = AuditDetail::Kind::IssueCount;
        d.issue_count = load_u32_le(detail.data());
        return d;
      }
      break;
    default:
      // An empty detail is None only for kinds without a layout. For kind 1, 5 to 8 it falls
      // through to Raw with 0 bytes.
      if (detail.empty()) return d;
      break;
  }
  d.kind = AuditDetail::Kind::Raw;
  d.raw.assign(detail.begin(), detail.end());
  return d;
}

}  // namespace orvanta
