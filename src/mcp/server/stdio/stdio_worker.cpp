/*
 * Turns queued requests into response frames, one at a time. stdio_worker_loop() receives a
 * request, serve() has answer() produce its frame and writes it, and the bytes charged for it are
 * then returned. The in-flight entry, shared with the reader, decides between answer and
 * cancellation: whichever claims or cancels it first wins. answer() can also run on the reader's
 * thread, so it keeps its working state in locals and its arguments.
 */
#include "mcp/server/stdio/stdio_worker.h"

#include <chrono>

#include "mcp/protocol/error_codes.h"
#include "mcp/protocol/json_rpc_response.h"
#include "mcp/protocol/response_frame.h"
#include "mcp/server/json_members.h"
#include "mcp/server/request_handler.h"
#include "mcp/server/stdio/initialize_outcome.h"
#include "mcp/server/stdio/pending_budget.h"
#include "mcp/server/stdio/request_id.h"
#include "mcp/server/stdio/stdio_output.h"
#include "mcp/server/stdio/tool_rate_limiter.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonValue;

// Malformed messages are queued too, so the shape is checked step by step before the method is
// read.
bool is_tools_call(const QueuedRequest& queued) {
  if (!queued.id || queued.request.kind() != JsonValue::Kind::Object) return false;
  const JsonValue* method = queued.request.as_object().find("method");
  return method != nullptr && method->kind() == JsonValue::Kind::String &&
         method->as_string() == "tools/call";
}

JsonValue rate_limited_error(JsonValue id, const RateRefusal& refusal) {
  sql::JsonObject data;
  data.insert_or_assign("limitPerMinute", json_integer(refusal.limit_per_minute));
  data.insert_or_assign("burst", json_integer(refusal.burst));
  data.insert_or_assign("retryAfterMs",
                        json_integer(static_cast<std::int64_t>(refusal.retry_after_ms)));
  return jsonrpc_response(std::move(id), error_code::kToolRateLimited,
                          "tool invocation rate limit exceeded",
                          JsonValue::object(std::move(data)));
}

void give_back(const QueuedRequest& queued) {
  if (queued.charge) queued.charge->release(queued.charged_bytes);
}

// Drops a request whose response will not be written: its entry leaves the
// table and a waiting initialize learns that it did not succeed.
void drop_unanswered(QueuedRequest& queued, InFlightTable& in_flight) {
  if (queued.id) in_flight_remove(in_flight, *queued.id, queued.entry);
  signal_initialize_outcome(queued.initialize_outcome, false);
}

}  // namespace

// Holds the output and the table by reference; both must outlive this object.
RequestServer::RequestServer(StdioOutput& output, InFlightTable& in_flight,
                             std::shared_ptr<McpServer> server, std::string region,
                             ServeConfig config)
    : output_(output),
      in_flight_(in_flight),
      server_(std::move(server)),
      region_(std::move(region)),
      config_(config) {}

std::optional<OutgoingFrame> RequestServer::answer(QueuedRequest& queued,
                                                   ToolRateLimiter* limiter) const {
  // An early look that saves running a request already cancelled. It claims nothing, so a
  // cancellation can still arrive during the call and is caught by claim() below.
  if (queued.id && queued.entry->state.load() == InFlightState::Cancelled) {
    drop_unanswered(queued, in_flight_);
    return std::nullopt;
  }
  // Taken before the handler receives `queued`, as both the rate refusal and the handler need it.
  JsonValue response_id = request_id_of(queued.request);
  std::optional<JsonValue> response;
  const auto handle = [&] {
    return handle_request(*server_, region_, config_.frame_limit,
                          config_.allow_protected_memory_erasure, queued, response_id);
  };
  if (limiter != nullptr && is_tools_call(queued)) {
    if (std::optional<RateRefusal> refusal = limiter->admit(std::chrono::steady_clock::now())) {
      response = rate_limited_error(std::move(response_id), *refusal);
    } else {
      response = handle();
      // The token is taken whatever the call's response says, so a failed tool call costs as much
      // as a successful one.
      limiter->consume();
    }
  } else {
    response = handle();
  }
  // Nothing to write, but the entry must still leave the table, or its id would keep counting as
  // in flight.
  if (!response) {
    if (queued.id) {
      queued.entry->claim();
      in_flight_remove(in_flight_, *queued.id, queued.entry);
    }
    signal_initialize_outcome(queued.initialize_outcome, false);
    return std::nullopt;
  }
  // Read before the response is moved into the frame. An error response has no "result" member and
  // so counts as not succeeded.
  const bool succeeded = response->kind() == JsonValue::Kind::Object &&
                         response->as_object().find("result") != nullptr;
  // The deciding step: once claimed, the response goes out and a later cancellation comes too
  // late.
  if (queued.id && !queued.entry->claim()) {  // cancelled while it ran
    drop_unanswered(queued, in_flight_);
    return std::nullopt;
  }
  OutgoingFrame frame =
      frame_response(std::move(*response), queued.id, queued.entry, config_.frame_limit);
  // The outcome travels with the frame instead of being signalled here, so a waiting initialize
  // isn't told of success before there is a frame to send.
  frame.initialize_outcome = std::move(queued.initialize_outcome);
  frame.initialize_succeeded = succeeded;
  return frame;
}

bool RequestServer::serve(QueuedRequest& queued, ToolRateLimiter* limiter) const {
  std::optional<OutgoingFrame> frame = answer(queued, limiter);
  // A dropped request counts as served; only a failed write gives false.
  return !frame || output_.write(*frame);
}

void stdio_worker_loop(Receiver<QueuedRequest> requests, const RequestServer& server,
                       std::uint32_t tool_rate_limit) {
  ToolRateLimiter limiter(tool_rate_limit, std::chrono::steady_clock::now());
  while (std::optional<QueuedRequest> queued = requests.recv()) {
    const bool go_on = server.serve(*queued, &limiter);
    // Comes before the exit check, so the bytes are returned even when the write failed. Returning
    // them earlier would let the reader answer while this request is still being served.
    give_back(*queued);
    if (!go_on) return;
  }
}

}  // namespace orvanta::mcp
