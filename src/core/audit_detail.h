// Decoding the detail bytes of an audit entry into a typed value and
// printing it, for the shell's audit listing.
//
// Layer: core.
//
// Detail layouts by event kind:
//   1 Database created            2 bytes: legacy-cipher flag (0/1), KDF id
//                                 (0 Argon2id, 1 PBKDF2-HMAC-SHA256)
//   5, 6, 7 Key backup exported,  u16 length n, then n bytes of UTF-8 (a path)
//     Backup created, Compaction performed
//   8 Integrity check performed   u32 issue count
//   any other kind                empty
// Anything else decodes as Raw: decoding never fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvanta {

struct AuditDetail {
  enum class Kind : std::uint8_t { None, Created, Path, IssueCount, Raw };

  Kind kind = Kind::None;
  bool legacy_cipher = false;     // Created
  std::uint8_t kdf_id = 0;        // Created
  std::string path;               // Path
  std::uint32_t issue_count = 0;  // IssueCount
  std::vector<std::uint8_t> raw;  // Raw: the detail bytes as stored

  // The text form ("" for None).
  std::string fmt() const;
};

AuditDetail audit_detail_text(std::uint16_t kind, std::span<const std::uint8_t> detail);

}  // namespace orvanta
