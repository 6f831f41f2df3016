// Accessors of the agent API's classes (created on first use) and the
// constructors other files of the layer use to wrap engine values.
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

#include <memory>
#include <string>

namespace orvanta::llm {
class LlmClient;
}
namespace orvanta::mem {
class Memory;
}

namespace orvanta::python {

PyTypeObject* llm_client_type();
PyTypeObject* tool_registry_type();
PyTypeObject* prompt_library_type();
PyTypeObject* belief_graph_type();

struct BeliefGraphState;
// A new BeliefGraph over `region` of `memory`; nothing is read or checked.
PyObject* belief_graph_into_py(std::shared_ptr<mem::Memory> memory, std::string region);
// The shared state of a BeliefGraph object (of the class; checked by the
// caller).
std::shared_ptr<BeliefGraphState> belief_graph_state_of(PyObject* graph);

// A new LLMClient sharing `client`.
PyObject* llm_client_into_py(std::shared_ptr<llm::LlmClient> client);

}  // namespace orvanta::python
