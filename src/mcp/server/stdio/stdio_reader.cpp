/*
 * Cuts one connection's input into frames and takes each from raw bytes to an answer, a refusal or
 * a place in the worker's queue. stdio_reader_loop() feeds the frames to a Reader, whose
 * read_frame() checks and parses the text and whose read_message() settles id, notification,
 * handshake mode and in-flight entry, in that order. Both report a Step, and Stop ends the loop.
 * Refusals go through send_to_writer() to the writer, while answers made here are held in the
 * shared output until the loop flushes it. The mode changes on this thread alone, so each frame is
 * judged by what the frames before it left.
 */
#include "mcp/server/stdio/stdio_reader.h"

#include <fmt/core.h>

#include <span>

#include "mcp/protocol/bounded_json_writer.h"
#include "mcp/protocol/error_codes.h"
#include "mcp/protocol/json_rpc_response.h"
#include "mcp/server/json_members.h"
#include "mcp/server/stdio/connection_mode.h"
#include "mcp/server/stdio/frame_reader.h"
#include "mcp/server/stdio/initialize_outcome.h"
#include "mcp/server/stdio/stdio_output.h"
#include "mcp/server/stdio/stdio_worker.h"
#include "mem/wiped_json.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"
#include "sql/value/utf8.h"
#include "sql/value/value_cast.h"

namespace orvanta::mcp {

namespace {

using sql::JsonValue;

// Frames may nest one level deeper than SQL documents.
constexpr int kFrameMaxDepth = 128;

const JsonValue* message_member(const JsonValue& object, std::string_view key) {
  return json_member(&object, key);
}

// A missing member, passed as null, and a member of another type both compare unequal, so callers
// need no check of their own.
bool is_string_equal(const JsonValue* value, std::string_view text) {
  return json_is(value, JsonValue::Kind::String) && value->as_string() == text;
}

// Params given as an array fail here, as does an explicit null.
bool params_absent_or_object(const JsonValue& message) {
  return json_absent_or(message_member(message, "params"), JsonValue::Kind::Object);
}

// Whether the loop goes on after a frame. A refused frame still yields Next as long as the writer
// took the refusal; Stop means the connection can't continue.
enum class Step : std::uint8_t { Next, Stop };

// The methods whose answers read no database and take next to no time: the
// reader answers them itself while the worker is idle.
bool needs_no_database(std::string_view method) {
  return method == "ping" || method == "tools/list" || method == "resources/list" ||
         method == "resources/templates/list";
}

// One connection's reader: the frames of standard input, one at a time.
class Reader {
 public:
  Reader(StdioSession& session, const RequestServer& server, std::uint64_t frame_limit)
      : session_(session), server_(server), frame_limit_(frame_limit) {}

  Step read_frame(std::string_view frame) {
    // Lines may end in CRLF; one trailing carriage return is dropped before the length is taken,
    // so it isn't charged to the pending budget.
    if (!frame.empty() && frame.back() == '\r') frame.remove_suffix(1);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    if (!sql::is_valid_utf8(bytes))
      return refuse(JsonValue::null(), error_code::kParseError, "parse error: invalid JSON");
    // Blank lines get no answer. Skipping them also means that each queued frame charges at least
    // one byte, which the used() == 0 test in read_message() relies on.
    if (sql::trim_unicode_space(frame).empty()) return Step::Next;
    sql::CancelPoll poll;
    auto parsed = sql::json_parse_text(frame, poll, kFrameMaxDepth);
    if (!parsed)
      return refuse(JsonValue::null(), error_code::kParseError, "parse error: invalid JSON");
    return read_message(std::move(*parsed), frame.size());
  }

 private:
  Step read_message(mem::WipedJson message, std::uint64_t length) {
    // Valid JSON that is no object, such as an array or a number, goes to the worker with no id,
    // entry or decision, so it can't change the mode.
    if (message.kind() != JsonValue::Kind::Object)
      return enqueue(std::move(message), length, {}, nullptr, {});

    // This pointer, like `method` below, points into `message` and must not be used once the
    // message has been moved on.
    const JsonValue* id_member = message_member(message, "id");
    std::optional<RequestId> id =
        id_member != nullptr ? RequestId::from_json(*id_member) : std::nullopt;
    // An id too long to echo is refused under a null id. This comes before the insertion into the
    // in-flight table, so there is no entry to undo.
    if (id && !write_json_bounded(*id_member, kMaxSerializedIdBytes)) {
      return refuse(
          JsonValue::null(), error_code::kInvalidRequest,
          fmt::format("invalid request: serialized id exceeds {} bytes", kMaxSerializedIdBytes));
    }
    // Only a message with no id member at all can be a notification; an id of an unusable kind
    // still counts as present and goes on to the worker.
    if (id_member == nullptr && consume_notification(message)) return Step::Next;

    const JsonValue* method = message_member(message, "method");
    // A malformed request isn't refused here: it skips the mode decision and is queued with
    // `decision` empty, leaving the handler to answer it and the mode as it was.
    const bool well_formed = is_string_equal(message_member(message, "jsonrpc"), "2.0") &&
                             params_absent_or_object(message) &&
                             json_is(method, JsonValue::Kind::String) && id.has_value();
    std::optional<ModeDecision> decision;
    if (well_formed) {
      decision = decide_mode(session_.mode, message, method->as_string());
      // A handshake refusal can carry the request's own id, since well_formed implies a usable
      // one. It also precedes the insertion, so a refused request leaves no entry behind.
      if (!decision->forward) return refuse(*id_member, decision->code, decision->message);
    }

    InFlightEntryRef entry;
    if (id) {
      // The entry must exist before the request is answered or queued, because answer() reads its
      // state whenever there is an id. The flag is false for initialize and true for other
      // methods. No entry comes back while the same id is still in flight; the refusal then uses
      // null, as the id belongs to the earlier request.
      entry = session_.in_flight.insert(*id, !is_string_equal(method, "initialize"));
      if (!entry)
        return refuse(JsonValue::null(), error_code::kInvalidRequest,
                      "invalid request: duplicate in-flight id");
    }
    // The worker gives a request's bytes back only after serving it, so zero used bytes means that
    // nothing is queued and nothing is running. Answering here then can't overtake an earlier
    // queued request.
    if (decision && needs_no_database(method->as_string()) && session_.pending->used() == 0)
      return answer_now(std::move(message), std::move(id), std::move(entry), *decision);
    return enqueue(std::move(message), length, std::move(id), std::move(entry), decision);
  }

  // Answers a well-formed request that the worker would take next, nothing
  // being queued or running: the same handling, on this thread. It is no
  // tool call, so no rate limit applies. The frame is held for the port to
  // write with the others answered from the same read.
  Step answer_now(mem::WipedJson message, std::optional<RequestId> id, InFlightEntryRef entry,
                  const ModeDecision& decision) {
    // No budget and zero bytes, since nothing was charged, and no outcome to signal, since this is
    // no initialize.
    QueuedRequest request{std::move(id), std::move(entry), nullptr, std::move(message), nullptr, 0};
    std::optional<OutgoingFrame> frame = server_.answer(request, nullptr);
    if (frame && !server_.output().hold(*frame)) return Step::Stop;
    // The mode advances even when answer() yields no frame, but not when the output is gone.
    session_.mode = decision.next;
    return Step::Next;
  }

  // The notifications the reader consumes itself; false for anything else
  // without an id, which is forwarded for the handler to judge.
  bool consume_notification(const JsonValue& message) {
    const JsonValue* method = message_member(message, "method");
    // A cancel notification is consumed even when malformed: handle_cancel_notification() then
    // names no id and nothing is cancelled, but the message isn't forwarded either.
    if (is_string_equal(method, "notifications/cancelled")) {
      if (std::optional<RequestId> id = handle_cancel_notification(message)) {
        cancel_in_flight(session_.in_flight, *id);
      }
      return true;
    }
    if (!is_string_equal(message_member(message, "jsonrpc"), "2.0") ||
        !params_absent_or_object(message))
      return false;
    if (is_string_equal(method, "notifications/initialized")) {
      const JsonValue* params = message_member(message, "params");
      const JsonValue* meta = params != nullptr ? message_member(*params, "_meta") : nullptr;
      const bool plain = meta == nullptr || meta->kind() == JsonValue::Kind::Object;
      // Only a connection that awaits this notification advances. One that comes early, comes
      // twice or has a _meta that is no object is consumed without effect.
      if (plain && session_.mode == ConnectionMode::LegacyAwaitingInitialized) {
        session_.mode = ConnectionMode::Legacy;
      }
    }
    // Any other notification is dropped unanswered.
    return json_is(method, JsonValue::Kind::String);
  }

  Step enqueue(mem::WipedJson message, std::uint64_t length, std::optional<RequestId> id,
               InFlightEntryRef entry, const std::optional<ModeDecision>& decision) {
    // The charge precedes the offer, so the budget covers the request before the worker can see
    // it. When it fails there is nothing to release, and a refused initialize leaves the mode
    // alone without a wait.
    if (!session_.pending->try_charge(length)) {
      return refuse_busy(std::move(message), std::move(id), std::move(entry), nullptr,
                         "pending byte budget exceeded");
    }
    QueuedRequest queued{std::move(id),      std::move(entry), nullptr,
                         std::move(message), session_.pending, length};
    Receiver<bool> outcome;
    const bool legacy_initialize = decision && decision->legacy_initialize;
    // The mode after a legacy initialize depends on its result, so this thread needs word of it
    // before it reads another frame. The channel carries that single value back.
    if (legacy_initialize) {
      auto channel = make_channel<bool>(1);
      queued.initialize_outcome =
          std::make_shared<InitializeOutcome>(InitializeOutcome{std::move(channel.sender)});
      outcome = std::move(channel.receiver);
    }
    // A full queue is reported rather than waited for, so the reader stays free to read
    // cancellations. In that case `queued` keeps its contents, which the refusal below moves out.
    switch (session_.requests.offer(queued)) {
      case OfferOutcome::Closed:
        return Step::Stop;
      case OfferOutcome::Full: {
        // The worker will never see this request, so its bytes must be returned here, or the
        // budget would shrink for good.
        session_.pending->release(length);
        const Step step =
            refuse_busy(std::move(queued.request), std::move(queued.id), std::move(queued.entry),
                        std::move(queued.initialize_outcome), "request queue is full");
        if (step == Step::Stop || !legacy_initialize) return step;
        // Tests only that a value arrived, not which one: false still means Next. No value means
        // the sender vanished, and the connection ends.
        return outcome.recv() ? Step::Next : Step::Stop;  // false: the mode stays
      }
      case OfferOutcome::Sent:
        break;
    }
    if (!legacy_initialize) {
      // Other requests move the mode as soon as they are queued, without waiting for their answer.
      if (decision) session_.mode = decision->next;
      return Step::Next;
    }
    // Blocks until the outcome is signalled. A failed initialize leaves the mode unchanged and
    // reading goes on; an outcome dropped without a signal stops the connection.
    const std::optional<bool> succeeded = outcome.recv();
    if (!succeeded) return Step::Stop;
    if (*succeeded) session_.mode = ConnectionMode::LegacyAwaitingInitialized;
    return Step::Next;
  }

  // A busy refusal counts as the request's response: its pending entry is
  // claimed first, and a request cancelled meanwhile gets nothing.
  Step refuse_busy(mem::WipedJson message, std::optional<RequestId> id, InFlightEntryRef entry,
                   std::shared_ptr<InitializeOutcome> outcome, std::string reason) {
    if (id && !entry->claim()) {
      in_flight_remove(session_.in_flight, *id, entry);
      // enqueue() may be about to wait for this value and would end the connection if none came.
      signal_initialize_outcome(outcome, false);
      return Step::Next;
    }
    OutgoingFrame frame =
        frame_response(server_busy_error(request_id_of(message), std::move(reason)), std::move(id),
                       std::move(entry), frame_limit_);
    frame.initialize_outcome = std::move(outcome);
    return send_to_writer(session_, std::move(frame)) ? Step::Next : Step::Stop;
  }

  // For frames that own no in-flight entry: the id appears only in the response text, and the
  // frame itself carries neither id nor entry, so send_to_writer() has nothing to remove for it.
  Step refuse(JsonValue id, std::int64_t code, std::string message) {
    OutgoingFrame frame = frame_response(jsonrpc_response(std::move(id), code, std::move(message)),
                                         std::nullopt, nullptr, frame_limit_);
    return send_to_writer(session_, std::move(frame)) ? Step::Next : Step::Stop;
  }

  StdioSession& session_;
  const RequestServer& server_;
  std::uint64_t frame_limit_;
};

}  // namespace

// Both limits are reported whichever one was hit; `reason` tells them apart.
JsonValue server_busy_error(JsonValue id, std::string reason) {
  sql::JsonObject data;
  data.insert_or_assign("reason", JsonValue::string(std::move(reason)));
  data.insert_or_assign("maxPendingRequests", json_integer(kRequestQueueCapacity));
  data.insert_or_assign("maxPendingBytes", json_integer(PendingBudget::kDefaultLimit));
  return jsonrpc_response(std::move(id), error_code::kServerBusy, "server is busy",
                          JsonValue::object(std::move(data)));
}

bool send_to_writer(StdioSession& session, OutgoingFrame frame) {
  if (session.frames.send(frame)) return true;
  // Frames from refuse() carry no id and skip this; a frame with an id also has its entry.
  if (frame.id) {
    frame.entry->cancel_if_pending();
    in_flight_remove(session.in_flight, *frame.id, frame.entry);
  }
  // Ends the reader's loop at its next check, while requests still queued are found cancelled by
  // answer() and dropped.
  session.stop.store(true);
  cancel_all_in_flight(session.in_flight);
  return false;
}

// Any departure from the expected shape yields none: an id member, a wrong version, params that
// are no object, a reason that is no string. With params {"requestId": 7} the result is the id 7.
std::optional<RequestId> handle_cancel_notification(const JsonValue& message) {
  if (message.kind() != JsonValue::Kind::Object || message_member(message, "id") != nullptr)
    return std::nullopt;
  if (!is_string_equal(message_member(message, "jsonrpc"), "2.0")) return std::nullopt;
  if (!is_string_equal(message_member(message, "method"), "notifications/cancelled"))
    return std::nullopt;
  const JsonValue* params = message_member(message, "params");
  if (!json_is(params, JsonValue::Kind::Object)) return std::nullopt;
  const JsonValue* reason = message_member(*params, "reason");
  if (reason != nullptr && reason->kind() != JsonValue::Kind::String) return std::nullopt;
  const JsonValue* request_id = message_member(*params, "requestId");
  if (request_id == nullptr) return std::nullopt;
  return RequestId::from_json(*request_id);
}

Result<void, std::string> stdio_reader_loop(int fd, StdioSession& session,
                                            const RequestServer& server,
                                            std::uint64_t frame_limit) {
  FrameReader frames(fd, frame_limit);
  Reader reader(session, server, frame_limit);
  StdioOutput& output = server.output();
  Result<void, std::string> outcome;
  while (!session.stop.load()) {
    // The frames answered here leave before the reader waits for input.
    if (!frames.holds_frame() && !output.flush()) break;
    auto frame = frames.next();
    // Three results are told apart: an error is returned to the caller, an empty optional ends the
    // loop without one, and a frame is read.
    if (!frame) {
      outcome = std::unexpected(std::move(frame).error());
      break;
    }
    if (!*frame || reader.read_frame(**frame) == Step::Stop) break;
  }
  // Plain end of input doesn't come through here, so requests already queued aren't cancelled by
  // it.
  if (frames.cancelled()) {
    // The caller is stopping: what is under way stops as well.
    session.stop.store(true);
    cancel_all_in_flight(session.in_flight);
  }
  // Answers held from the last read may still be waiting when the loop breaks. The result is
  // ignored, as the connection is ending anyway.
  output.flush();
  return outcome;
}

}  // namespace orvanta::mcp
