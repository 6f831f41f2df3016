// The OpenAI chat-completions wire, reply side: a chat.completion object read
// into a response, tolerant of what OpenAI, Gemini and Ollama leave out or
// type oddly; and the recovery of a forced tool call that a model wrote as
// text.
//
// Layer: llm.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/completion_types.h"

namespace orvanta::llm {

// Fails only without a usable choice ("openai: missing choices") or message
// ("openai: missing message"), for every provider of the wire. Usage is priced
// for `model` (the client's, not the reply's) when `reports_cost`.
LlmResult<CompletionResponse> parse_openai_reply(const JsonValue& reply, const ToolChoice& tool_choice,
                                                 const std::vector<std::string_view>& tool_names,
                                                 std::string_view model, bool reports_cost);

// The first balanced {...} of `text` read as a call of an offered tool: by its
// "name" (arguments from "parameters", else "arguments", else {}), or, when
// exactly one tool was offered and the object has neither "name" nor
// "tool_calls", the whole object as that tool's arguments. The call's id is
// "recovered_" and the tool's name.
std::optional<ToolCall> recover_tool_call(std::string_view text, const std::vector<std::string_view>& tool_names);

}  // namespace orvanta::llm
