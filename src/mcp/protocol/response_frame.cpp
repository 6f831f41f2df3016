#include "mcp/protocol/response_frame.h"

#include <utility>

#include "mcp/protocol/bounded_json_writer.h"
#include "mcp/protocol/error_codes.h"
#include "mcp/protocol/json_rpc_response.h"
#include "mem/plaintext_wipe.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;

constexpr std::string_view kOversizeMessage = "response exceeds stdio frame limit";
constexpr std::string_view kOversizeHint = "narrow the query or lower its limit";

std::string frame_text(JsonValue& response, std::uint64_t frame_limit) {
  // Clients count the newline that ends a frame in their read buffer of
  // frame_limit bytes, so the text may take all but that one byte.
  const std::uint64_t text_limit = frame_limit > 0 ? frame_limit - 1 : 0;
  // The id to echo is read before the response is given up.
  JsonValue id;
  if (response.kind() == JsonValue::Kind::Object)
    if (const JsonValue* member = response.as_object().find("id")) id = *member;
  Result<std::string, ResponseTooLarge> text = write_json_bounded(response, text_limit);
  // A response can carry atom texts and payloads, decrypted ones too: they
  // are wiped here, where the response is given up (an answer that fits
  // lives on only as the frame's bytes, which are wiped in turn).
  mem::wipe_json(response);
  if (text) return std::move(*text);

  JsonObject data;
  data.insert_or_assign("maxFrameBytes", JsonValue::number(std::to_string(frame_limit)));
  data.insert_or_assign("hint", JsonValue::string(std::string(kOversizeHint)));
  JsonValue oversize =
      jsonrpc_response(std::move(id), error_code::kInternalError, std::string(kOversizeMessage),
                       JsonValue::object(std::move(data)));
  if (auto oversize_text = write_json_bounded(oversize, text_limit))
    return std::move(*oversize_text);

  JsonValue bare = jsonrpc_response(JsonValue::null(), error_code::kInternalError,
                                    std::string(kOversizeMessage));
  if (auto bare_text = write_json_bounded(bare, text_limit)) return std::move(*bare_text);
  return std::string(kFallbackFrame);
}

}  // namespace

OutgoingFrame::OutgoingFrame(OutgoingFrame&& other) noexcept = default;

OutgoingFrame& OutgoingFrame::operator=(OutgoingFrame&& other) noexcept {
  if (this != &other) {
    mem::wipe_string(bytes);
    id = std::move(other.id);
    entry = std::move(other.entry);
    initialize_outcome = std::move(other.initialize_outcome);
    initialize_succeeded = other.initialize_succeeded;
    bytes = std::move(other.bytes);
  }
  return *this;
}

OutgoingFrame::~OutgoingFrame() { mem::wipe_string(bytes); }

OutgoingFrame frame_response(sql::JsonValue response, std::optional<RequestId> id,
                             InFlightEntryRef entry, std::uint64_t frame_limit) {
  OutgoingFrame frame;
  frame.bytes = frame_text(response, frame_limit);
  frame.id = std::move(id);
  frame.entry = std::move(entry);
  return frame;
}

}  // namespace orvanta::mcp
