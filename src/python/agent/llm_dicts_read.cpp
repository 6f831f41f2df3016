// Readers of the LLM dicts (llm_dicts.h).
#include <cmath>
#include <string>

#include <fmt/core.h>

#include "common/identifier.h"
#include "llm/completion_types.h"
#include "python/agent/llm_dicts.h"
#include "python/arg_binder.h"
#include "python/database/value_conversion.h"
#include "python/dict_keys.h"

namespace orvanta::python {

namespace {

using llm::ChatMessage;
using K = DictKey;

// ValueError "{what} must be a dict" unless `o` is a dict or a subclass.
bool require_dict(PyObject* o, std::string_view what) {
  // The `||` relies on value_error returning false after it has set the exception, as do the
  // readers that return its result directly.
  return PyDict_Check(o) || value_error(fmt::format("{} must be a dict", what));
}

// An optional str: absent leaves `out` as it is.
bool optional_str(PyObject* dict, DictKey key, std::string& out) {
  PyRef v;
  // False means that an exception is set, not that the key is absent: an absent key gives true
  // with `out` unchanged.
  return dict_get(dict, key, v) && (!v || str_value(v.get(), out));
}

// A required str: ValueError `missing` when absent.
bool required_str(PyObject* dict, DictKey key, std::string_view missing, std::string& out) {
  PyRef v;
  if (!dict_get(dict, key, v)) return false;
  if (!v) return value_error(missing);
  return str_value(v.get(), out);
}

// A JSON value; absent gives an empty object.
bool json_or_empty_object(PyObject* dict, DictKey key, sql::JsonValue& out) {
  PyRef v;
  if (!dict_get(dict, key, v)) return false;
  if (!v) {
    // An object is stored instead of a JSON null, so a tool call without "arguments" reads the
    // same as one with an empty dict.
    out = sql::JsonValue::object({});
    return true;
  }
  return py_to_json(v.get(), out);
}

// The items of a sequence other than a str, each read by `parse`, in order;
// the first failing item stops the read.
template <class T, class Parse>
bool parse_items(PyObject* sequence, std::vector<T>& out, Parse parse) {
  // The items are held as a list for the whole loop, which is what lets the unchecked list macros
  // below be used; the item pointers are borrowed from it.
  PyRef items;
  if (!sequence_items(sequence, items)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  std::vector<T> parsed;
  parsed.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The new element is appended first and then filled in place. A failure may leave it half
    // read, but `parsed` is dropped and `out` keeps its old contents.
    if (!parse(PyList_GET_ITEM(items.get(), i), parsed.emplace_back())) return false;
  }
  out = std::move(parsed);
  return true;
}

bool parse_tool_calls(PyObject* sequence, std::vector<llm::ToolCall>& out) {
  return parse_items(sequence, out, parse_tool_call);
}

// "tool_calls" of a message or result dict; absent gives none.
bool optional_tool_calls(PyObject* dict, std::vector<llm::ToolCall>& out) {
  PyRef v;
  return dict_get(dict, K::ToolCalls, v) && (!v || parse_tool_calls(v.get(), out));
}

// "call_id" is required, while "content" and "is_error" keep the defaults of a fresh Tool when
// absent. The body is replaced at the end, after all three have been read.
bool parse_tool_message(PyObject* dict, ChatMessage& out) {
  ChatMessage::Tool tool;
  PyRef call_id;
  if (!dict_get(dict, K::CallId, call_id)) return false;
  if (!call_id) return value_error("tool message requires 'call_id'");
  if (!str_value(call_id.get(), tool.call_id) || !optional_str(dict, K::Content, tool.content)) {
    return false;
  }
  PyRef is_error;
  if (!dict_get(dict, K::IsError, is_error) ||
      (is_error && !bool_value(is_error.get(), tool.is_error))) {
    return false;
  }
  out.body = std::move(tool);
  return true;
}

// A 32-bit token count held as a Python int (a bool does not count); none
// for anything else.
std::optional<std::uint32_t> read_token_count(PyObject* usage, DictKey key) {
  PyRef v;
  // PyBool_Check is needed because bool is a subclass of int in Python: without it, True would
  // count as one token.
  if (!dict_get(usage, key, v) || !v || !PyLong_Check(v.get()) || PyBool_Check(v.get())) {
    return std::nullopt;
  }
  const unsigned long long count = PyLong_AsUnsignedLongLong(v.get());
  // The largest 64-bit value doubles as the error mark, so the pending exception tells them apart.
  // A negative int raises and ends here; a true maximum passes on and is refused by the range test
  // below.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  // 4294967295 is the largest count kept; 4294967296 gives none instead of wrapping to 0.
  if (count > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

// Both counts are needed for a usage, but a bad cost loses just the cost. Exceptions may still be
// pending on return, so this must be called through parse_usage, which clears them.
std::optional<llm::Usage> read_usage(PyObject* usage) {
  if (!PyDict_Check(usage)) return std::nullopt;
  const std::optional<std::uint32_t> input = read_token_count(usage, K::InputTokens);
  const std::optional<std::uint32_t> output = read_token_count(usage, K::OutputTokens);
  if (!input || !output) return std::nullopt;
  llm::Usage read{*input, *output, std::nullopt};
  PyRef cost;
  // `read` already holds the two counts with no cost, so returning it here keeps them.
  if (!dict_get(usage, K::CostUsd, cost) || !cost || PyBool_Check(cost.get())) return read;
  const double value = PyFloat_AsDouble(cost.get());
  if (value == -1.0 && PyErr_Occurred()) return read;
  // NaN, infinities and negative costs are left out. A genuine -1.0 passes the error test above,
  // since no exception is set, and is dropped here.
  if (std::isfinite(value) && value >= 0.0) read.cost_usd = value;
  return read;
}

}  // namespace

// A missing "id" is accepted and keeps the default text, while a missing "name" raises. Reading
// into a local keeps `out` whole if "arguments" fails after the other two were read.
bool parse_tool_call(PyObject* o, llm::ToolCall& out) {
  if (!require_dict(o, "tool call")) return false;
  llm::ToolCall call;
  if (!optional_str(o, K::Id, call.id) ||
      !required_str(o, K::Name, "tool call missing 'name'", call.name) ||
      !json_or_empty_object(o, K::Arguments, call.arguments)) {
    return false;
  }
  out = std::move(call);
  return true;
}

bool parse_tool_spec(PyObject* o, llm::ToolSpec& out) {
  if (!require_dict(o, "tool spec")) return false;
  llm::ToolSpec spec;
  if (!required_str(o, K::Name, "tool spec missing 'name'", spec.name) ||
      !optional_str(o, K::Description, spec.description) ||
      !json_or_empty_object(o, K::InputSchema, spec.input_schema)) {
    return false;
  }
  out = std::move(spec);
  return true;
}

bool parse_message(PyObject* o, ChatMessage& out) {
  if (!require_dict(o, "message")) return false;
  PyRef role_object;
  if (!dict_get(o, K::Role, role_object)) return false;
  if (!role_object) return value_error("message missing 'role'");
  // The view borrows from `role_object`, which must stay alive until the last comparison and the
  // error message below.
  std::string_view role;
  if (!str_view_value(role_object.get(), role)) return false;
  // Tool messages branch off before "content" is read here, because their reader takes it together
  // with "call_id" and can report a missing id first.
  if (role == "tool") return parse_tool_message(o, out);
  std::string content;
  if (role == "system" || role == "user") {
    if (!optional_str(o, K::Content, content)) return false;
    out = role == "system" ? ChatMessage::system(std::move(content))
                           : ChatMessage::user(std::move(content));
    return true;
  }
  if (role == "assistant") {
    std::vector<llm::ToolCall> calls;
    if (!optional_str(o, K::Content, content) || !optional_tool_calls(o, calls)) return false;
    out = ChatMessage::assistant(std::move(content), std::move(calls));
    return true;
  }
  return value_error(
      fmt::format("unknown message role '{}' (system|user|assistant|tool)", role));
}

bool parse_messages(PyObject* sequence, std::vector<ChatMessage>& out) {
  return parse_items(sequence, out, parse_message);
}

bool parse_tool_specs(PyObject* sequence, std::vector<llm::ToolSpec>& out) {
  return parse_items(sequence, out, parse_tool_spec);
}

bool parse_tool_choice(PyObject* o, llm::ToolChoice& out) {
  // A str picks a mode and a dict names one tool. The dict form needs no more than "name", so
  // {"name": "search"} selects the tool "search"; a dict without it raises even if it has other
  // keys.
  if (PyUnicode_Check(o)) {
    std::string_view text;
    if (!str_view_value(o, text)) return false;
    const LoweredName lower = ascii_lowercase(text);
    if (lower.view() == "auto") {
      out = llm::ToolChoice::automatic();
    } else if (lower.view() == "any") {
      out = llm::ToolChoice::any();
    } else {
      // The message quotes the lowered text, so "None" is reported as 'none'. The doubled braces
      // are how fmt prints a single one.
      return value_error(fmt::format("unknown tool_choice '{}' (auto|any|{{type:tool,name}})",
                                     lower.view()));
    }
    return true;
  }
  if (!require_dict(o, "tool_choice")) return false;
  std::string name;
  if (!required_str(o, K::Name, "tool_choice tool requires 'name'", name)) return false;
  out = llm::ToolChoice::tool(std::move(name));
  return true;
}

bool parse_effort(std::string_view text, llm::Effort& out) {
  const LoweredName lower = ascii_lowercase(text);
  // Comparing with effort_text keeps the accepted spellings tied to the engine's own names; a new
  // level has to be added to this list and to the error text.
  for (const llm::Effort effort :
       {llm::Effort::Low, llm::Effort::Medium, llm::Effort::High, llm::Effort::Max}) {
    if (lower.view() == llm::effort_text(effort)) {
      out = effort;
      return true;
    }
  }
  return value_error(fmt::format("unknown effort '{}' (low|medium|high|max)", lower.view()));
}

bool parse_finish_reason(std::string_view text, llm::FinishReason& out) {
  using F = llm::FinishReason;
  const LoweredName lower = ascii_lowercase(text);
  // The two spellings without an underscore are matched by hand, since the loop below knows just
  // the names given by finish_reason_text. "ToolUse" is lowered to "tooluse" and matched here.
  if (lower.view() == "tooluse") {
    out = F::ToolUse;
    return true;
  }
  if (lower.view() == "contentfilter") {
    out = F::ContentFilter;
    return true;
  }
  for (const F reason : {F::Stop, F::Length, F::ToolUse, F::Refusal, F::ContentFilter, F::Error}) {
    if (lower.view() == llm::finish_reason_text(reason)) {
      out = reason;
      return true;
    }
  }
  return value_error(fmt::format(
      "unknown finish_reason '{}' (stop|length|tool_use|refusal|content_filter|error)",
      lower.view()));
}

bool parse_completion_request(PyObject* o, llm::CompletionRequest& out) {
  if (!require_dict(o, "request")) return false;
  llm::CompletionRequest request;
  // One reference serves the keys in turn, so each lookup must leave it empty for an absent key; a
  // value left over from the key before would be read as this one's.
  PyRef v;
  if (!dict_get(o, K::Messages, v)) return false;
  if (!v) return value_error("request missing 'messages'");
  if (!parse_messages(v.get(), request.messages)) return false;
  if (!dict_get(o, K::Tools, v) || (v && !parse_tool_specs(v.get(), request.tools))) return false;
  if (!dict_get(o, K::ToolChoice, v) || (v && !parse_tool_choice(v.get(), request.tool_choice))) {
    return false;
  }
  if (!dict_get(o, K::MaxTokens, v) ||
      (v && !u32_value(v.get(), request.max_tokens.emplace()))) {
    return false;
  }
  if (!dict_get(o, K::Temperature, v) ||
      (v && !f32_value(v.get(), request.temperature.emplace()))) {
    return false;
  }
  if (!dict_get(o, K::Effort, v)) return false;
  if (v) {
    std::string_view effort;
    // The optional is filled before the text is checked. An unknown effort therefore leaves a
    // value behind, but in the local request, which is discarded.
    if (!str_view_value(v.get(), effort) || !parse_effort(effort, request.effort.emplace())) {
      return false;
    }
  }
  if (!dict_get(o, K::OutputSchema, v) ||
      (v && !py_to_json(v.get(), request.output_schema.emplace()))) {
    return false;
  }
  // Stop texts go through the item reader with str_value as the parser, so a bare str such as
  // "END" is refused instead of being split into three one-letter stops.
  if (!dict_get(o, K::Stop, v) || (v && !parse_items(v.get(), request.stop, str_value))) {
    return false;
  }
  if (!dict_get(o, K::Seed, v) || (v && !u64_value(v.get(), request.seed.emplace()))) {
    return false;
  }
  out = std::move(request);
  return true;
}

bool parse_completion_result(PyObject* result, llm::CompletionResponse& out) {
  llm::CompletionResponse response;
  // A plain str becomes the content, and the other fields keep the defaults of a fresh response.
  if (PyUnicode_Check(result)) {
    if (!str_value(result, response.content)) return false;
    out = std::move(response);
    return true;
  }
  if (!require_dict(result, "complete() result (str or dict)")) return false;
  if (!optional_str(result, K::Content, response.content) ||
      !optional_tool_calls(result, response.tool_calls)) {
    return false;
  }
  PyRef v;
  if (!dict_get(result, K::Usage, v)) return false;
  // The usage can't fail the result: one that can't be read leaves the field empty, and reading
  // goes on with "finish_reason".
  if (v) response.usage = parse_usage(v.get());
  if (!dict_get(result, K::FinishReason, v)) return false;
  if (v) {
    std::string_view reason;
    if (!str_view_value(v.get(), reason) || !parse_finish_reason(reason, response.finish_reason)) {
      return false;
    }
  } else {
    // The tool calls must have been read before this point, since the default depends on them. An
    // explicit "stop" next to tool calls is kept as given.
    response.finish_reason =
        response.tool_calls.empty() ? llm::FinishReason::Stop : llm::FinishReason::ToolUse;
  }
  out = std::move(response);
  return true;
}

std::optional<llm::Usage> parse_usage(PyObject* usage) {
  std::optional<llm::Usage> read = usage != nullptr ? read_usage(usage) : std::nullopt;
  // The clear runs on success too, because read_usage may return the counts while the exception
  // from a bad cost is still pending. It also means this must not be called with an exception the
  // caller wants to keep.
  PyErr_Clear();  // an unusable usage is dropped, never reported
  return read;
}

}  // namespace orvanta::python
