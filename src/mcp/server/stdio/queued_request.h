// QueuedRequest: one accepted message on its way from the reader to the
// worker of a stdio connection.
//
// Layer: mcp (server/stdio). `id` and `entry` are both present or both
// absent (a message without a valid request id).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "mcp/server/stdio/in_flight_table.h"
#include "mcp/server/stdio/request_id.h"
#include "mem/wiped_json.h"

namespace orvanta::mcp {

// The sending end of a legacy initialize's one-slot outcome channel; dropping
// the last reference unsent closes the channel.
struct InitializeOutcome;
// The connection's budget of accepted request bytes not yet finished.
struct PendingBudget;

struct QueuedRequest {
  std::optional<RequestId> id;
  InFlightEntryRef entry;
  std::shared_ptr<InitializeOutcome> initialize_outcome;  // legacy initialize only
  mem::WipedJson request;  // the parsed message, wiped when it goes
  std::shared_ptr<PendingBudget> charge;
  std::uint64_t charged_bytes = 0;  // frame length without the newline or a final CR
};

}  // namespace orvanta::mcp
