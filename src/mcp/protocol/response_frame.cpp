#include "mcp/protocol/response_frame.h"

#include <utility>

#include "mcp/protocol/bounded_json_writer.h"
#include "mcp/protocol/error_codes.h"
#include "mcp/protocol/json_rpc_response.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;

constexpr std::string_view kOversizeMessage = "response exceeds stdio frame limit";
constexpr std::string_view kOversizeHint = "narrow the query or lower its limit";

std::string frame_text(const JsonValue& response, std::uint64_t frame_limit) {
  // Clients count the newline that ends a frame in their read buffer of
  // frame_limit bytes, so the text may take all but that one byte.
  const std::uint64_t text_limit = frame_limit > 0 ? frame_limit - 1 : 0;
  // The id to echo is read before the response is given up.
  JsonValue id;
  if (response.kind() == JsonValue::Kind::Object)
    if (const JsonValue* member = response.as_object().find("id")) id = *member;
  if (auto text = write_json_bounded(response, text_limit)) return std::move(*text);

  JsonObject data;
  data.insert_or_assign("maxFrameBytes", JsonValue::number(std::to_string(frame_limit)));
  data.insert_or_assign("hint", JsonValue::string(std::string(kOversizeHint)));
  JsonValue oversize =
      jsonrpc_response(std::move(id), error_code::kInternalError, std::string(kOversizeMessage),
                       JsonValue::object(std::move(data)));
  if (auto text = write_json_bounded(oversize, text_limit)) return std::move(*text);

  JsonValue bare = jsonrpc_response(JsonValue::null(), error_code::kInternalError,
                                    std::string(kOversizeMessage));
  if (auto text = write_json_bounded(bare, text_limit)) return std::move(*text);
  return std::string(kFallbackFrame);
}

}  // namespace

OutgoingFrame frame_response(sql::JsonValue response, std::optional<RequestId> id,
                             InFlightEntryRef entry, std::uint64_t frame_limit) {
  OutgoingFrame frame;
  frame.bytes = frame_text(response, frame_limit);
  frame.id = std::move(id);
  frame.entry = std::move(entry);
  return frame;
}

}  // namespace orvanta::mcp
