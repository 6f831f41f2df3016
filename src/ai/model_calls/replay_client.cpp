/*
 * Answers completion requests from stored outcomes instead of a model. Construction turns the
 * recordings into a map from request hash to outcome image, and from_graph fills it from a belief
 * graph's traces. Each request is hashed with the client's model id and looked up: a hit is
 * decoded into a response or a failure by the helpers here, a miss is counted and reported as a
 * backend error. Decoding is lenient, so a damaged member costs that member or entry and not the
 * entire replay.
 */
#include "ai/model_calls/replay_client.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "ai/graph/belief_graph.h"
#include "ai/graph/payload_fields.h"
#include "ai/model_calls/llm_trace.h"
#include "llm/client_identity.h"
#include "llm/request_fingerprint.h"
#include "llm/wire_json.h"
#include "sql/value/value_cast.h"

namespace orvanta::ai {
namespace {

using llm::CompletionResponse;
using llm::LlmClientError;
using sql::JsonValue;

// The kind selects which error is rebuilt. A missing kind and an unknown one both become a backend
// error, so the recorded message still reaches the caller.
LlmClientError recorded_failure(const JsonValue& error) {
  const std::string* message = llm::json_string_member(error, "message");
  std::string text = message != nullptr ? *message : "recorded provider failure";
  const std::string* kind = llm::json_string_member(error, "kind");
  if (kind == nullptr) return LlmClientError::backend(std::move(text));
  if (*kind == "http") {
    // A status that is absent or does not fit 16 bits becomes 0. Without the bound, a recorded
    // 70000 would wrap to 4464 and look like a real number.
    const std::optional<std::uint64_t> status = optional_u64(error, "status");
    return LlmClientError::http(
        status && *status <= std::numeric_limits<std::uint16_t>::max()
            ? static_cast<std::uint16_t>(*status)
            : std::uint16_t{0},
        std::move(text), optional_u64(error, "retry_after"));
  }
  if (*kind == "transport") return LlmClientError::transport(std::move(text));
  if (*kind == "unsupported_request") return LlmClientError::unsupported(std::move(text));
  return LlmClientError::backend(std::move(text));
}

std::vector<llm::ToolCall> recorded_tool_calls(const JsonValue& image) {
  std::vector<llm::ToolCall> calls;
  const JsonValue* items = llm::json_member(image, "tool_calls");
  if (items == nullptr || items->kind() != JsonValue::Kind::Array) return calls;
  for (const JsonValue& item : items->as_array()) {
    const std::string* id = llm::json_string_member(item, "id");
    const std::string* name = llm::json_string_member(item, "name");
    // A call needs both an id and a name, so an entry lacking either is dropped while the others
    // keep their order. Missing arguments alone do not drop a call; it gets a default JsonValue.
    if (id == nullptr || name == nullptr) continue;
    const JsonValue* arguments = llm::json_member(item, "arguments");
    calls.push_back(llm::ToolCall{*id, *name, arguments != nullptr ? *arguments : JsonValue()});
  }
  return calls;
}

llm::FinishReason recorded_finish_reason(const JsonValue& image) {
  // Stop is left out of the list because it is the fallback: a recorded Stop, an unknown name and
  // a missing name all end at the last return.
  static constexpr std::array kReasons = {
      llm::FinishReason::Length, llm::FinishReason::ToolUse, llm::FinishReason::Refusal,
      llm::FinishReason::ContentFilter, llm::FinishReason::Error};
  const std::string* name = llm::json_string_member(image, "finish_reason");
  if (name != nullptr) {
    for (const llm::FinishReason reason : kReasons) {
      if (*name == llm::finish_reason_name(reason)) return reason;
    }
  }
  return llm::FinishReason::Stop;
}

std::optional<std::uint32_t> token_count(const JsonValue& usage, std::string_view key) {
  const std::optional<std::uint64_t> n = optional_u64(usage, key);
  // A count above 4294967295 is treated as absent, not truncated; 4294967296 would otherwise read
  // as 0 tokens.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<llm::Usage> recorded_usage(const JsonValue& image) {
  const JsonValue* usage = llm::json_member(image, "usage");
  if (usage == nullptr || usage->kind() != JsonValue::Kind::Object) return std::nullopt;
  const std::optional<std::uint32_t> input = token_count(*usage, "input_tokens");
  const std::optional<std::uint32_t> output = token_count(*usage, "output_tokens");
  // Usage needs both counts, since reporting one with a made-up zero for the other would look like
  // a real measurement.
  if (!input || !output) return std::nullopt;
  std::optional<double> cost;
  const JsonValue* recorded_cost = llm::json_member(*usage, "cost_usd");
  if (recorded_cost != nullptr && recorded_cost->kind() == JsonValue::Kind::Number) {
    cost = sql::parse_binary64(recorded_cost->number_text());
    // An uncountable cost is cleared on its own, and the token counts are still reported.
    if (cost && !is_countable_cost(*cost)) cost.reset();
  }
  return llm::Usage{*input, *output, cost};
}

}  // namespace

llm::LlmResult<CompletionResponse> replayed_outcome(const JsonValue& image) {
  if (image.kind() != JsonValue::Kind::Object) return CompletionResponse{};
  // The error is checked before any response member, so an image holding both an error and content
  // replays as the failure.
  if (const JsonValue* error = llm::json_member(image, "error"); error != nullptr) {
    return std::unexpected(recorded_failure(*error));
  }
  const std::string* content = llm::json_string_member(image, "content");
  return CompletionResponse{content != nullptr ? *content : std::string(),
                            recorded_tool_calls(image), recorded_finish_reason(image),
                            recorded_usage(image)};
}

ReplayClient::ReplayClient(std::string model_id,
                           std::vector<std::pair<std::string, JsonValue>> recordings)
    : model_id_(std::move(model_id)) {
  responses_.reserve(recordings.size());
  // Insertion overwrites, where a plain emplace would keep the first entry: for pairs (h, A) then
  // (h, B), a request hashing to h gets B. The order of the recordings therefore matters.
  for (auto& [hash, image] : recordings) responses_.insert_or_assign(std::move(hash), std::move(image));
}

Result<std::shared_ptr<ReplayClient>, GraphError> ReplayClient::from_graph(
    const BeliefGraph& graph) {
  // Reading the model id first lets a graph without one end here, before all the traces are
  // loaded. This single id then goes into the hash of every request the client answers.
  std::optional<std::string> model_id = ORV_TRY(graph.llm_model_id());
  if (!model_id) return std::unexpected(GraphError::NoTraces{});
  auto recordings = ORV_TRY(graph.load_llm_traces());
  return std::make_shared<ReplayClient>(std::move(*model_id), std::move(recordings));
}

llm::LlmResult<CompletionResponse> ReplayClient::complete(
    const llm::CompletionRequest& request) const {
  // The lookup succeeds only if this hash equals the one the call was recorded under, so the model
  // id and the request must both reproduce it.
  std::string hash = llm::request_hash(model_id_, request);
  const auto found = responses_.find(hash);
  if (found == responses_.end()) {
    // Relaxed order is enough because the counter guards no other data. It is mutable so that this
    // const method can count.
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(
        LlmClientError::backend(fmt::format("replay: no recorded response for {}", hash)));
  }
  return replayed_outcome(found->second);
}

llm::ClientIdentity ReplayClient::identity() const { return llm::in_process_identity(); }

}  // namespace orvanta::ai
