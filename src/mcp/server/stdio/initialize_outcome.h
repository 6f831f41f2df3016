// InitializeOutcome: the one-slot channel on which the writer tells the
// reader whether the response of a legacy initialize was written as a
// success, so that the reader moves the handshake forward only then.
//
// Layer: mcp (server/stdio). The reader keeps the receiving end and waits;
// the sending end travels with the request, then with its response frame.
// Dropped unsent, it closes the channel and the reader ends the connection.
#pragma once

#include <memory>

#include "mcp/server/stdio/bounded_channel.h"

namespace orvanta::mcp {

struct InitializeOutcome {
  Sender<bool> sender;
};

// Sends `succeeded` once, if an outcome is attached, and lets it go.
inline void signal_initialize_outcome(std::shared_ptr<InitializeOutcome>& outcome, bool succeeded) {
  if (!outcome) return;
  bool value = succeeded;
  (void)outcome->sender.offer(value);
  outcome.reset();
}

}  // namespace orvanta::mcp
