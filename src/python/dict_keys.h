// The keys of the agent API's dicts as interned Python strings, made once
// per process, the look-up and insertion helpers built on them, and the
// list builder of the dict writers.
//
// Layer: python. GIL held throughout.
#pragma once

#include "python/call_frame.h"
#include "python/py_compat.h"

#include <cstdint>
#include <iterator>
#include <string_view>

namespace orvanta::python {

enum class DictKey : std::uint8_t {
  Messages, Tools, ToolChoice, MaxTokens, Temperature, Effort, OutputSchema, Stop, Seed, ModelId,
  Role, Content, ToolCalls, CallId, IsError,
  Id, Name, Arguments, Description, InputSchema, Type,
  Usage, FinishReason, InputTokens, OutputTokens, CostUsd,
  Prompt, AcceptanceCriteria, Constraints, Target,
  Atom, Artifact, Score, Goal, Elites, System, Kind, Evidence,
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

// A new list with one item per element of `items`, made by `write` (a new
// reference, or nullptr with the exception set), in order; nullptr after
// releasing the partial list when an item fails.
template <class Range, class Write>
PyObject* list_of(const Range& items, Write write) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& element : items) {
    PyObject* item = write(element);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

}  // namespace orvanta::python
