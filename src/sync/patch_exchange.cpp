/*
 * Carries one patch over a transport as a single request and reply, and reshapes errors for
 * whoever handles them next. Failures found before PatchData goes out are told to the peer and
 * returned; failures of the transport itself are only returned. Once a run has ended, broken_run
 * adds what was kept, and the last two functions read the error kind it leaves, so it has to come
 * first.
 */
#include "sync/patch_exchange.h"

#include <fmt/core.h>

#include <utility>

namespace orvanta::sync {

void tell_peer(SyncTransport& transport, std::string text) {
  (void)transport.send(message::Error{std::move(text)});
}

SyncError send_db_error(SyncTransport& transport, const StorageError& error) {
  tell_peer(transport, error.message());
  return SyncError(error);
}

SyncError send_patch_error(SyncTransport& transport, const PatchError& error) {
  tell_peer(transport, error.message());
  return SyncError(error);
}

Result<message::PatchAck, SyncError> send_patch(const Patch& patch, SyncTransport& transport) {
  // Validation precedes encoding because encode_patch narrows lengths without checking them, and
  // the size test below precedes the allocation of the buffer.
  ORV_CHECK(check_patch_result(transport, validate_patch(patch)));
  const std::uint64_t size = encoded_patch_size(patch);
  if (size > kMaxPatchBytes) {
    return std::unexpected(send_patch_error(transport, PatchError::too_large(size, kMaxPatchBytes)));
  }
  // Taken apart by hand: passed through check_patch_result the encoded bytes
  // trip a false maybe-uninitialized warning of GCC 12.
  Result<Bytes, PatchError> encoded = encode_patch(patch, size);
  if (!encoded) return std::unexpected(send_patch_error(transport, encoded.error()));
  ORV_CHECK(transport.send(message::PatchData{std::move(*encoded)}));
  SyncMessage reply = ORV_TRY(transport.recv());
  if (auto* ack = std::get_if<message::PatchAck>(&reply)) return *ack;
  // The peer has already reported this failure, so it is not echoed back as another Error.
  if (auto* error = std::get_if<message::Error>(&reply)) {
    return std::unexpected(SyncError(SyncError::Remote{std::move(error->message)}));
  }
  return std::unexpected(
      SyncError(SyncError::UnexpectedMessage{"PatchAck", std::string(message_name(reply))}));
}

SyncError broken_run(SyncError error, std::string_view kept) {
  // A cancel can surface from the database or from a socket wait. Both become an interrupted I/O
  // error, the one form that cancelled_run_text recognises; a database interruption not converted
  // here would yield no text there.
  const auto* database = error.get_if<SyncError::Database>();
  const auto* io = error.get_if<SyncError::Io>();
  if ((database != nullptr && database->error.is<StorageError::Interrupted>()) ||
      (io != nullptr && io->error.kind == IoErrorKind::Interrupted)) {
    return SyncError(IoError::custom(
        IoErrorKind::Interrupted,
        fmt::format("{}; {}", StorageError(StorageError::Interrupted{}).message(), kept)));
  }
  if (io == nullptr) return error;
  const IoErrorKind kind = io->error.kind;
  if (kind == IoErrorKind::UnexpectedEof) {
    return SyncError(IoError::custom(
        kind, fmt::format("{} during the run; {}", io->error.display(), kept)));
  }
  if (kind == IoErrorKind::WouldBlock) {
    return SyncError(IoError::custom(kind, fmt::format("{}; {}", io->error.display(), kept)));
  }
  return error;
}

StorageError storage_error_from_sync(const SyncError& error) {
  if (const auto* io = error.get_if<SyncError::Io>()) {
    // Tested before the general I/O case, or a cancelled run would be reported as an ordinary I/O
    // failure.
    if (io->error.kind == IoErrorKind::Interrupted) return StorageError::Interrupted{};
    return StorageError::Io{io->error};
  }
  return StorageError::Sync{error.message()};
}

std::optional<std::string> cancelled_run_text(const SyncError& error) {
  const auto* io = error.get_if<SyncError::Io>();
  if (io == nullptr || io->error.kind != IoErrorKind::Interrupted) return std::nullopt;
  return io->error.display();
}

}  // namespace orvanta::sync
