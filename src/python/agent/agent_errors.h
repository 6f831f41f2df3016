// The Python exception of an agent-runtime failure.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

namespace orvanta::llm {
struct LlmClientError;
}
namespace orvanta::ai {
class AgentRuntimeError;
}

namespace orvanta::python {

// Raises the exception of `error` and returns nullptr: a graph error as the
// graph mapping classes it, an LLM client error LlmError, a budget or
// free-text failure AgentError; a failed trace recording an AgentError whose
// `recovery` holds the usage, the confirmed count and every retained call,
// and whose `storage_error` is the exception of the error that stopped it.
PyObject* raise_agent_error(const ai::AgentRuntimeError& error);

// {"status", "retry_after"} (http only), "kind", "message", "pre_dispatch",
// "retryable": the details of a failed model call. nullptr on failure.
PyObject* llm_error_details(const llm::LlmClientError& error);

}  // namespace orvanta::python
