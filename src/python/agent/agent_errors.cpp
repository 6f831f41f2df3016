/*
 * Maps agent runtime errors to Python exceptions. Graph and client errors are raised as
 * themselves, a failed trace write becomes an agent exception carrying recovery data, and the rest
 * become an agent exception with a message. The recovery data is a tree of dicts assembled
 * bottom-up from usage, client, prompt and outcome into one dict per model call. llm_error_details
 * supplies the error branch of an outcome and is also open to other callers.
 */
#include "python/agent/agent_errors.h"

#include <string>

#include "ai/agent/agent_error.h"
#include "python/agent/llm_dicts.h"
#include "python/call_frame.h"
#include "python/dict_keys.h"
#include "python/errors.h"
#include "python/record_access.h"

namespace orvanta::python {

namespace {

// The instance of a pending error, built now.
PyRef exception_instance(const PendingError& pending) {
  // An instance is needed, not just a pending error, because attributes are attached before it is
  // raised. An empty PyRef means that a Python exception is already set.
  PyRef message = PyRef::steal(str_of(pending.message));
  if (!message) return PyRef();
  return PyRef::steal(PyObject_CallOneArg(exception_class(pending.kind), message.get()));
}

// Sets `dict[key] = value`, stealing `value`.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // Accepts a null `value` and returns false, so callers can nest a converter in the call and test
  // once. PyDict_SetItemString does not steal, so `owned` drops the extra reference whether or not
  // the insert works.
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* optional_int(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// Token and cost figures are optional, and None keeps "not known" apart from a measured 0. Both
// arms of the cost choice give a new reference, as put consumes one.
PyObject* usage_dict(const ai::RunUsage& usage) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !put(d.get(), "steps", PyLong_FromUnsignedLong(usage.steps)) ||
      !put(d.get(), "tokens", optional_int(usage.tokens_used)) ||
      !put(d.get(), "wall_secs", PyLong_FromUnsignedLongLong(usage.elapsed_secs)) ||
      !put(d.get(), "cost_usd",
           usage.cost_usd ? PyFloat_FromDouble(*usage.cost_usd) : Py_NewRef(Py_None)) ||
      !put(d.get(), "proposals", PyLong_FromUnsignedLong(usage.proposals)) ||
      !put(d.get(), "checker_calls", PyLong_FromUnsignedLong(usage.checker_calls))) {
    return nullptr;
  }
  return d.release();
}

// Keys in the byte order a JSON object of the engine keeps them.
PyObject* client_dict(const llm::ClientIdentity& client) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !put(d.get(), "endpoint_sha256", str_of(client.endpoint_sha256)) ||
      !put(d.get(), "provider", str_of(client.provider)) ||
      !put(d.get(), "wire_defaults_sha256", str_of(client.wire_defaults_sha256))) {
    return nullptr;
  }
  return d.release();
}

// Follows the same sorted key order as client_dict; a new key belongs at its byte-order place.
PyObject* prompt_dict(const ai::ResolvedPrompt& prompt) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !put(d.get(), "hash", str_of(prompt.hash)) ||
      !put(d.get(), "id", str_of(ai::prompt_id_name(prompt.id))) ||
      !put(d.get(), "source", str_of(prompt.is_override ? "override" : "shipped_default")) ||
      !put(d.get(), "text", str_of(prompt.text)) ||
      !put(d.get(), "version", PyLong_FromUnsignedLong(prompt.version))) {
    return nullptr;
  }
  return d.release();
}

PyObject* outcome_dict(const llm::LlmResult<llm::CompletionResponse>& outcome) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // "kind" tells the reader which second key exists: "response" comes with "response", "error"
  // with "error", never both.
  const bool ok = outcome ? put(d.get(), "kind", str_of("response")) &&
                                put(d.get(), "response", completion_to_dict(*outcome))
                          : put(d.get(), "kind", str_of("error")) &&
                                put(d.get(), "error", llm_error_details(outcome.error()));
  return ok ? d.release() : nullptr;
}

PyObject* call_dict(const ai::LlmCallRecord& call) {
  PyRef d = PyRef::steal(PyDict_New());
  // The model id goes in twice, once inside the request dict and once under a key of its own.
  if (!d || !put(d.get(), "request", completion_request_to_dict(call.request, call.model_id)) ||
      !put(d.get(), "request_hash", str_of(call.request_hash)) ||
      !put(d.get(), "model_id", str_of(call.model_id)) ||
      !put(d.get(), "client", client_dict(call.client)) ||
      !put(d.get(), "prompt", prompt_dict(call.prompt)) ||
      !put(d.get(), "attempt", PyLong_FromUnsignedLong(call.attempt)) ||
      !put(d.get(), "outcome", outcome_dict(call.outcome))) {
    return nullptr;
  }
  return d.release();
}

// Returns nullptr on every path. If building the recovery data fails, the exception from that
// failure is the one Python sees, and the agent exception is discarded unraised.
PyObject* raise_trace_persist(const ai::AgentRuntimeError& error,
                              const ai::TracePersistRecord& record) {
  PyRef exception = exception_instance(new_exception(ExceptionKind::Agent, error.message()));
  PyRef recovery = PyRef::steal(PyDict_New());
  if (!exception || !recovery || !put(recovery.get(), "usage", usage_dict(record.usage)) ||
      !put(recovery.get(), "confirmed_persisted",
           PyLong_FromUnsignedLongLong(record.confirmed_persisted)) ||
      !put(recovery.get(), "calls", list_of(record.calls, call_dict)) ||
      PyObject_SetAttrString(exception.get(), "recovery", recovery.get()) < 0) {
    return nullptr;
  }
  // The storage failure is attached as a ready-made exception object, so a handler can inspect it
  // or raise it again.
  PyRef storage = exception_instance(graph_error_to_py(record.error));
  if (!storage || PyObject_SetAttrString(exception.get(), "storage_error", storage.get()) < 0) {
    return nullptr;
  }
  // PyErr_SetObject takes references of its own, so the PyRefs may release theirs on return.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

}  // namespace

// The three cases with a payload are tried first; any other error is reduced to its message.
PyObject* raise_agent_error(const ai::AgentRuntimeError& error) {
  using E = ai::AgentRuntimeError;
  if (const auto* graph = error.get_if<E::Graph>()) return raise(graph_error_to_py(graph->error));
  if (const auto* client = error.get_if<E::Llm>()) return raise(llm_error_to_py(client->error));
  if (const auto* trace = error.get_if<E::TracePersist>()) {
    return raise_trace_persist(error, *trace->record);
  }
  return raise(new_exception(ExceptionKind::Agent, error.message()));
}

PyObject* llm_error_details(const llm::LlmClientError& error) {
  using K = llm::LlmClientError::Kind;
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // "status" and "retry_after" exist for HTTP errors alone, so readers must check "kind" before
  // using them.
  if (error.kind == K::Http &&
      (!put(d.get(), "status", PyLong_FromUnsignedLong(error.status)) ||
       !put(d.get(), "retry_after", optional_int(error.retry_after)))) {
    return nullptr;
  }
  // Transport is the fall-through name. A new Kind would be labelled "transport" here yet count as
  // not retryable below, so both expressions need extending together.
  const char* kind = error.kind == K::Unsupported ? "unsupported_request"
                     : error.kind == K::Backend   ? "backend"
                     : error.kind == K::Http      ? "http"
                                                  : "transport";
  // Transport failures, 429 and the whole 5xx range count as retryable: 503 gives true, 404 and
  // 600 give false.
  const bool retryable =
      error.kind == K::Transport ||
      (error.kind == K::Http && (error.status == 429 || (error.status >= 500 && error.status <= 599)));
  if (!put(d.get(), "kind", str_of(kind)) || !put(d.get(), "message", str_of(error.message)) ||
      !put(d.get(), "pre_dispatch", PyBool_FromLong(error.kind == K::Unsupported)) ||
      !put(d.get(), "retryable", PyBool_FromLong(retryable))) {
    return nullptr;
  }
  return d.release();
}

}  // namespace orvanta::python
