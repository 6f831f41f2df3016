// Writers of the LLM dicts (llm_dicts.h).
#include <string>
#include <variant>

#include "llm/completion_types.h"
#include "python/agent/llm_dicts.h"
#include "python/call_frame.h"
#include "python/database/value_conversion.h"
#include "python/dict_keys.h"

namespace orvanta::python {

namespace {

using llm::ChatMessage;
using K = DictKey;

// An unset optional becomes a new reference to None, so the key stays in the dict and Python code
// can read it without a membership test. A null from `write` passes through as the failure.
template <class T, class Write>
PyObject* optional_object(const std::optional<T>& value, Write write) {
  return value ? write(*value) : Py_NewRef(Py_None);
}

// Two shapes come out: a plain str for Auto and Any, and a dict for Tool. A choice of the tool
// "search" gives Type "tool" and Name "search".
PyObject* tool_choice_object(const llm::ToolChoice& choice) {
  switch (choice.kind) {
    case llm::ToolChoice::Kind::Auto: return str_object("auto");
    case llm::ToolChoice::Kind::Any: return str_object("any");
    // Leaves the switch for the dict below. With no default label, a kind added to the enum
    // without a case here would also be written as a tool dict.
    case llm::ToolChoice::Kind::Tool: break;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  // Each value goes to dict_put unchecked, so these chains rely on it to report a null value as a
  // failure. The || stops at the first one, and `dict` then drops the partly filled object.
  if (!dict || !dict_put(dict.get(), K::Type, str_object("tool")) ||
      !dict_put(dict.get(), K::Name, str_object(choice.name))) {
    return nullptr;
  }
  return dict.release();
}

// A cost that is unset becomes None, which keeps "unknown" apart from a known cost of 0.0.
PyObject* usage_to_dict(const llm::Usage& usage) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !dict_put(dict.get(), K::InputTokens, PyLong_FromUnsignedLong(usage.input_tokens)) ||
      !dict_put(dict.get(), K::OutputTokens, PyLong_FromUnsignedLong(usage.output_tokens)) ||
      !dict_put(dict.get(), K::CostUsd, optional_object(usage.cost_usd, PyFloat_FromDouble))) {
    return nullptr;
  }
  return dict.release();
}

// The keys after "role" of each message kind.
struct MessageKeys {
  // Borrowed: message_to_dict owns the dict and keeps it alive during the visit.
  PyObject* dict;
  bool operator()(const ChatMessage::System& m) const {
    return dict_put(dict, K::Content, str_object(m.content));
  }
  bool operator()(const ChatMessage::User& m) const {
    return dict_put(dict, K::Content, str_object(m.content));
  }
  // ToolCalls is written even when the message made no calls, as an empty list.
  bool operator()(const ChatMessage::Assistant& m) const {
    return dict_put(dict, K::Content, str_object(m.content)) &&
           dict_put(dict, K::ToolCalls, tool_calls_to_list(m.tool_calls));
  }
  bool operator()(const ChatMessage::Tool& m) const {
    return dict_put(dict, K::CallId, str_object(m.call_id)) &&
           dict_put(dict, K::Content, str_object(m.content)) &&
           dict_put(dict, K::IsError, PyBool_FromLong(m.is_error ? 1 : 0));
  }
};

}  // namespace

// The arguments are converted to Python objects, not passed on as JSON text.
PyObject* tool_call_to_dict(const llm::ToolCall& call) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !dict_put(dict.get(), K::Id, str_object(call.id)) ||
      !dict_put(dict.get(), K::Name, str_object(call.name)) ||
      !dict_put(dict.get(), K::Arguments, json_to_py(call.arguments))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* tool_calls_to_list(std::span<const llm::ToolCall> calls) {
  return list_of(calls, tool_call_to_dict);
}

PyObject* tool_spec_to_dict(const llm::ToolSpec& spec) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !dict_put(dict.get(), K::Name, str_object(spec.name)) ||
      !dict_put(dict.get(), K::Description, str_object(spec.description)) ||
      !dict_put(dict.get(), K::InputSchema, json_to_py(spec.input_schema))) {
    return nullptr;
  }
  return dict.release();
}

// The role goes in first, and Python dicts keep insertion order. MessageKeys is built only once
// the dict is known to exist, and its false result means an exception is pending, as with
// dict_put. It has no catch-all overload, so a new message kind does not compile until it gets
// one.
PyObject* message_to_dict(const ChatMessage& message) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !dict_put(dict.get(), K::Role, str_object(llm::role_text(message))) ||
      !std::visit(MessageKeys{dict.get()}, message.body)) {
    return nullptr;
  }
  return dict.release();
}

// The model id is a separate argument: PyLlmClient passes the one it was created with.
PyObject* completion_request_to_dict(const llm::CompletionRequest& request,
                                     std::string_view model_id) {
  const auto effort_object = [](llm::Effort e) { return str_object(llm::effort_text(e)); };
  // Widening keeps the float's exact value, so a temperature of 0.9f reaches Python as
  // 0.8999999761581421, not 0.9.
  const auto float_object = [](float f) { return PyFloat_FromDouble(static_cast<double>(f)); };
  PyRef dict = PyRef::steal(PyDict_New());
  PyObject* d = dict.get();
  // The && chain tests the dict first and stops at the first failure, so no further value is built
  // while an exception is pending.
  const bool filled =
      d != nullptr &&
      dict_put(d, K::Messages, list_of(request.messages, message_to_dict)) &&
      dict_put(d, K::Tools, list_of(request.tools, tool_spec_to_dict)) &&
      dict_put(d, K::ToolChoice, tool_choice_object(request.tool_choice)) &&
      dict_put(d, K::MaxTokens, optional_object(request.max_tokens, PyLong_FromUnsignedLong)) &&
      dict_put(d, K::Temperature, optional_object(request.temperature, float_object)) &&
      dict_put(d, K::Effort, optional_object(request.effort, effort_object)) &&
      dict_put(d, K::OutputSchema, optional_object(request.output_schema, json_to_py)) &&
      dict_put(d, K::Stop, list_of(request.stop, str_object)) &&
      dict_put(d, K::Seed, optional_object(request.seed, PyLong_FromUnsignedLongLong)) &&
      dict_put(d, K::ModelId, str_object(model_id));
  return filled ? dict.release() : nullptr;
}

// Used for the result of Completer.complete. A response without usage gets None under Usage, not a
// dict of zeros.
PyObject* completion_to_dict(const llm::CompletionResponse& response) {
  PyRef dict = PyRef::steal(PyDict_New());
  PyObject* d = dict.get();
  const bool filled =
      d != nullptr && dict_put(d, K::Content, str_object(response.content)) &&
      dict_put(d, K::ToolCalls, tool_calls_to_list(response.tool_calls)) &&
      dict_put(d, K::Usage, optional_object(response.usage, usage_to_dict)) &&
      dict_put(d, K::FinishReason, str_object(llm::finish_reason_text(response.finish_reason)));
  return filled ? dict.release() : nullptr;
}

}  // namespace orvanta::python
