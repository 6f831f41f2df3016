/*
 * Folds the two checks that follow an operation already in effect, durability and audit, into one
 * result, and encodes a path as the detail of an audit event. An error from append_path_event has
 * the type finish_operation takes as its audit result.
 */
#include "core/operation_outcome.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/lossy_utf8.h"
#include "core/database_core.h"

namespace orvanta {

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
  const std::string text = lossy_utf8(
      std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  // Measured after the conversion, which can lengthen the path: an invalid byte replaced by U+FFFD
  // takes three bytes. The limit is the largest length the two-byte prefix can hold.
  if (text.size() > 65535) {
    return std::unexpected(StorageError(
        IoError::custom(IoErrorKind::InvalidInput, "audit path detail exceeds 65535 bytes")));
  }
  std::vector<std::uint8_t> detail;
  detail.reserve(2 + text.size());
  // Low byte first: a length of 300 (0x012C) is written as 2C 01.
  detail.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
  detail.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  detail.insert(detail.end(), text.begin(), text.end());
  return core.append_audit(event, detail);
}

}  // namespace orvanta
