// Pushing one patch and waiting for its acknowledgement, and the forwarding
// rule both sides share: a side that fails because of its own database or
// because of a patch first tells the peer in an Error message with the same
// text (a failed delivery is ignored), then ends its run with that error.
//
// Layer: sync.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "common/result.h"
#include "common/storage_error.h"
#include "sync/patch.h"
#include "sync/sync_error.h"
#include "sync/sync_message.h"
#include "sync/sync_transport.h"

namespace orvanta::sync {

// Checks, sizes and serialises the patch, sends it as PatchData and returns
// the peer's PatchAck. A patch refused before sending reaches the peer as an
// Error with the patch error's text.
Result<message::PatchAck, SyncError> send_patch(const Patch& patch, SyncTransport& transport);

// Tells the peer, then returns the error as SyncError::Database.
SyncError send_db_error(SyncTransport& transport, const StorageError& error);
// Tells the peer the patch error's own text, then returns it as SyncError::Patch.
SyncError send_patch_error(SyncTransport& transport, const PatchError& error);
// Tells the peer `text`, ignoring a failed delivery.
void tell_peer(SyncTransport& transport, std::string text);

// Passes a value through; an error is forwarded (as above) and returned.
template <class T, class E>
Result<T, SyncError> forward_failure(SyncTransport& transport, Result<T, E> result) {
  if (!result) {
    if constexpr (std::is_same_v<E, StorageError>) {
      return std::unexpected(send_db_error(transport, result.error()));
    } else {
      return std::unexpected(send_patch_error(transport, result.error()));
    }
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

template <class T>
Result<T, SyncError> check_db_result(SyncTransport& transport, Result<T, StorageError> result) {
  return forward_failure(transport, std::move(result));
}

template <class T>
Result<T, SyncError> check_patch_result(SyncTransport& transport, Result<T, PatchError> result) {
  return forward_failure(transport, std::move(result));
}

// A run broken off by its peer (a closed connection, or 30 seconds without
// an answer) or cancelled (an interrupted I/O error then, whatever was
// waiting), said with what the run left in place: `kept` (for example how
// many tables were applied). Any other error comes back unchanged.
SyncError broken_run(SyncError error, std::string_view kept);

// The storage error a sync command prints: a transport I/O error stays an
// I/O error (a cancelled wait is StorageError::Interrupted, without what
// broken_run added: cancelled_run_text has it); every other sync error is
// StorageError::Sync with its message.
StorageError storage_error_from_sync(const SyncError& error);
// The text of a cancelled run's error with what the run left in place
// ("the operation was cancelled; ..."), or none for another error.
std::optional<std::string> cancelled_run_text(const SyncError& error);

}  // namespace orvanta::sync
