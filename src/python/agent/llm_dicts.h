// The dict forms of the provider-neutral LLM records: completion requests,
// messages, tool calls, tool specs, tool choices, efforts, responses and
// their token usage, read from Python and written back.
//
// Layer: python. GIL held throughout. Readers take a dict (or subclass),
// look keys up one by one (None reads as absent, unknown keys are ignored,
// the dict is never changed), stop at the first error and fill `out` only on
// success; a wrongly typed value raises its conversion's exception without a
// note. Writers return a new dict (keys in a fixed order) or nullptr with the
// exception set, releasing whatever they had built.
#pragma once

#include "python/py_compat.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvanta::llm {
struct ChatMessage;
struct CompletionRequest;
struct CompletionResponse;
struct ToolCall;
struct ToolChoice;
struct ToolSpec;
struct Usage;
enum class Effort : std::uint8_t;
enum class FinishReason : std::uint8_t;
}  // namespace orvanta::llm

namespace orvanta::python {

// ---- readers ----

// "messages" (required), "tools", "tool_choice", "max_tokens", "temperature",
// "effort", "output_schema", "stop", "seed", in that order; "model_id" and
// other keys are not read.
bool parse_completion_request(PyObject* o, llm::CompletionRequest& out);
// One message by its "role" (case-sensitive): "system", "user", "assistant"
// (with "tool_calls") or "tool" (with "call_id" and "is_error").
bool parse_message(PyObject* o, llm::ChatMessage& out);
// A sequence other than a str of message dicts / tool-spec dicts, in order.
bool parse_messages(PyObject* sequence, std::vector<llm::ChatMessage>& out);
bool parse_tool_specs(PyObject* sequence, std::vector<llm::ToolSpec>& out);
bool parse_tool_call(PyObject* o, llm::ToolCall& out);
bool parse_tool_spec(PyObject* o, llm::ToolSpec& out);
// "auto" or "any" in any ASCII case, or a dict naming a tool by "name".
bool parse_tool_choice(PyObject* o, llm::ToolChoice& out);
// "low", "medium", "high", "max" in any ASCII case.
bool parse_effort(std::string_view text, llm::Effort& out);
// "stop", "length", "tool_use"/"tooluse", "refusal",
// "content_filter"/"contentfilter", "error" in any ASCII case.
bool parse_finish_reason(std::string_view text, llm::FinishReason& out);

// What a Python completer returned: a str (the content, finish reason stop)
// or a dict with "content", "tool_calls", "usage" and "finish_reason" (tool_use
// when absent and tool calls were read, else stop).
bool parse_completion_result(PyObject* result, llm::CompletionResponse& out);
// A usage dict with int "input_tokens" and "output_tokens" (bools refused,
// 32-bit) and an optional finite, non-negative "cost_usd"; anything unusable
// drops the usage (or only its cost). Never an error: every exception met is
// cleared.
std::optional<llm::Usage> parse_usage(PyObject* usage);

// ---- writers ----

// All ten keys, "model_id" (the receiving client's) last.
PyObject* completion_request_to_dict(const llm::CompletionRequest& request,
                                     std::string_view model_id);
PyObject* message_to_dict(const llm::ChatMessage& message);
PyObject* tool_call_to_dict(const llm::ToolCall& call);
PyObject* tool_calls_to_list(std::span<const llm::ToolCall> calls);
PyObject* tool_spec_to_dict(const llm::ToolSpec& spec);
// "content", "tool_calls", "usage" (None or a dict), "finish_reason".
PyObject* completion_to_dict(const llm::CompletionResponse& response);

}  // namespace orvanta::python
