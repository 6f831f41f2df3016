// The reader of a stdio connection: runs on the thread that called
// serve_stdio and owns standard input and the handshake state.
//
// Layer: mcp (server/stdio). It cuts the input into frames, answers what it
// cannot accept itself (unparsable frames, oversize ids, handshake refusals,
// duplicate ids, busy refusals), consumes the notifications that concern the
// connection, answers a ping or a list itself while nothing is queued or
// running (the worker would answer it next, the same way, after a thread
// hand-off), and queues everything else for the worker. The frames it
// answers from one read are held and written together before it reads again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "mcp/server/stdio/request_id.h"
#include "mcp/server/stdio/stdio_session.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

class RequestServer;

// Returns at the end of input or once the connection must stop; an error
// for an oversize frame, input that ends inside a frame, or a read error.
Result<void, std::string> stdio_reader_loop(int fd, StdioSession& session,
                                            const RequestServer& server,
                                            std::uint64_t frame_limit);

// The request id a valid notifications/cancelled names, or none.
std::optional<RequestId> handle_cancel_notification(const sql::JsonValue& message);

}  // namespace orvanta::mcp
