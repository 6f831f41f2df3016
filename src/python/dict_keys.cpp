/*
 * Makes each key string on its first use and keeps it in a cell indexed by DictKey, so that
 * look-ups and insertions share one interned object per key.
 */
#include "python/dict_keys.h"

#include <array>
#include <cstddef>

namespace orvanta::python {

namespace {

// The position of a name is its enumerator's value, so both lists change together and in the same
// order. A missing name would leave a null pointer at the end.
constexpr std::array<const char*, static_cast<std::size_t>(DictKey::Count)> kKeyNames{
    "messages", "tools", "tool_choice", "max_tokens", "temperature", "effort", "output_schema",
    "stop", "seed", "model_id",
    "role", "content", "tool_calls", "call_id", "is_error",
    "id", "name", "arguments", "description", "input_schema", "type",
    "usage", "finish_reason", "input_tokens", "output_tokens", "cost_usd",
    "prompt", "acceptance_criteria", "constraints", "target",
    "atom", "artifact", "score", "goal", "elites", "system", "kind", "evidence",
    "network", "filesystem", "exec", "allow_domains", "read", "write", "programs", "working_dir",
    "timeout_ms",
};

// Interned once under the GIL and kept for the process.
std::array<PyObject*, kKeyNames.size()> g_keys{};

}  // namespace

PyObject* dict_key(DictKey key) noexcept {
  const auto i = static_cast<std::size_t>(key);
  // A failed creation leaves the cell null, so the next call tries again.
  if (g_keys[i] == nullptr) g_keys[i] = PyUnicode_InternFromString(kKeyNames[i]);
  return g_keys[i];
}

bool dict_get(PyObject* dict, DictKey key, PyRef& value) {
  value = PyRef();
  PyObject* k = dict_key(key);
  if (k == nullptr) return false;
  PyObject* found = PyDict_GetItemWithError(dict, k);
  // A null result means either a missing key or an error; only the error indicator tells them
  // apart.
  if (found == nullptr) return !PyErr_Occurred();
  if (found != Py_None) value = PyRef::borrow(found);
  return true;
}

bool dict_put(PyObject* dict, DictKey key, PyObject* value) {
  if (value == nullptr) return false;
  PyObject* k = dict_key(key);
  const int rc = k != nullptr ? PyDict_SetItem(dict, k, value) : -1;
  // PyDict_SetItem takes its own reference, so the stolen one is dropped whether or not the
  // insertion succeeded.
  Py_DECREF(value);
  return rc == 0;
}

PyObject* str_object(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace orvanta::python
