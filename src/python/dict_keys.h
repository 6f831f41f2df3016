// The keys of the agent API's dicts as interned Python strings, made once
// per process, and the look-up and insertion helpers built on them.
//
// Layer: python. GIL held throughout.
#pragma once

#include "python/call_frame.h"
#include "python/py_compat.h"

#include <cstdint>
#include <string_view>

namespace orvanta::python {

enum class DictKey : std::uint8_t {
  Messages, Tools, ToolChoice, MaxTokens, Temperature, Effort, OutputSchema, Stop, Seed, ModelId,
  Role, Content, ToolCalls, CallId, IsError,
  Id, Name, Arguments, Description, InputSchema, Type,
  Usage, FinishReason, InputTokens, OutputTokens, CostUsd,
  Network, Filesystem, Exec, AllowDomains, Read, Write, Programs, WorkingDir, TimeoutMs,
  Count,  // not a key: the number of keys
};

// The interned key (borrowed), or nullptr with the exception set.
PyObject* dict_key(DictKey key) noexcept;

// `dict[key]`, held (Python code run while converting it may change the
// dict); empty when the key is missing or holds None. False only when the
// look-up itself raised.
bool dict_get(PyObject* dict, DictKey key, PyRef& value);

// dict[key] = value, stealing `value` (nullptr: its creation failed); false
// with the exception set.
bool dict_put(PyObject* dict, DictKey key, PyObject* value);

// A new str of the UTF-8 text.
PyObject* str_object(std::string_view text);

}  // namespace orvanta::python
