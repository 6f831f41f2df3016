#include "core/operation_outcome.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/database_core.h"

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

// Appends `text` to `out` as UTF-8 with each ill-formed subpart replaced by
// U+FFFD.
void append_lossy_utf8(const std::string& text, std::vector<std::uint8_t>& out) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(s, text.size(), i);
    if (step.valid) {
      out.insert(out.end(), s + i, s + i + step.length);
    } else {
      out.insert(out.end(), {0xEF, 0xBF, 0xBD});
    }
    i += step.length;
  }
}

}  // namespace

Result<void, StorageError> finish_operation(const char* operation,
                                            std::optional<IoError> durability,
                                            Result<void, StorageError> audit) {
  if (!durability && audit) return {};
  if (!durability) {
    return std::unexpected(StorageError::AuditFailureAfterOperation{
        operation, std::make_shared<const StorageError>(std::move(audit.error()))});
  }
  if (audit) {
    return std::unexpected(
        StorageError::DurabilityFailureAfterOperation{operation, std::move(*durability)});
  }
  return std::unexpected(StorageError::DurabilityAndAuditFailureAfterOperation{
      operation, std::move(*durability),
      std::make_shared<const StorageError>(std::move(audit.error()))});
}

Result<void, StorageError> append_path_event(DatabaseCore& core, AuditEvent event,
                                             const std::string& path) {
  std::vector<std::uint8_t> text;
  append_lossy_utf8(path, text);
  if (text.size() > 65535) {
    return std::unexpected(StorageError(
        IoError::custom(IoErrorKind::InvalidInput, "audit path detail exceeds 65535 bytes")));
  }
  std::vector<std::uint8_t> detail;
  detail.reserve(2 + text.size());
  detail.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
  detail.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  detail.insert(detail.end(), text.begin(), text.end());
  return core.append_audit(event, detail);
}

}  // namespace orvanta
