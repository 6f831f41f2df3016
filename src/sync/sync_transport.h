// The channel through which a sync session exchanges messages.
//
// Layer: sync.
#pragma once

#include "common/result.h"
#include "sync/sync_error.h"
#include "sync/sync_message.h"

namespace orvanta::sync {

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;

  // Sends one message as one record.
  virtual Result<void, SyncError> send(const SyncMessage& message) = 0;
  // Receives the next record as one message.
  virtual Result<SyncMessage, SyncError> recv() = 0;
  // Ends the channel; later sends and receives fail with "transport closed".
  // Cannot fail, and may be called again.
  virtual void close() noexcept = 0;
};

}  // namespace orvanta::sync
