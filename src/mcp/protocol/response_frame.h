// Response frames: the compact text of one response on its way to the
// connection's writer. The text and the newline that ends it on standard
// output together take at most the frame limit in bytes: a client reads a
// frame into a buffer of that size, newline included.
//
// Layer: mcp (protocol). A response too large for a frame is replaced by the
// oversize error, so a client gets exactly one frame for every response.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server/stdio/in_flight_table.h"
#include "mcp/server/stdio/request_id.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

struct InitializeOutcome;

// The frame written when even the bare oversize error does not fit, which
// cannot happen with a frame limit of 512 bytes or more.
inline constexpr std::string_view kFallbackFrame =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"response exceeds stdio frame limit"}})";

// Its bytes are overwritten with zeros when it is released: a frame can
// carry atom texts and payloads, decrypted ones too.
struct OutgoingFrame {
  OutgoingFrame() = default;
  OutgoingFrame(OutgoingFrame&& other) noexcept;
  OutgoingFrame& operator=(OutgoingFrame&& other) noexcept;
  OutgoingFrame(const OutgoingFrame&) = delete;
  OutgoingFrame& operator=(const OutgoingFrame&) = delete;
  ~OutgoingFrame();

  std::optional<RequestId> id;  // the request answered; none for refusals without a valid id
  InFlightEntryRef entry;       // present exactly when `id` is
  // A legacy initialize's outcome channel, told `initialize_succeeded` once
  // the frame has been written (false when the write failed).
  std::shared_ptr<InitializeOutcome> initialize_outcome;
  bool initialize_succeeded = false;
  std::string bytes;  // the JSON text, without the newline
};

// Frames a response (consumed) within `frame_limit` bytes, its newline
// counted; no outcome channel.
OutgoingFrame frame_response(sql::JsonValue response, std::optional<RequestId> id,
                             InFlightEntryRef entry, std::uint64_t frame_limit);

}  // namespace orvanta::mcp
