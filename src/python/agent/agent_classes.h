// Accessors of the agent API's classes (created on first use) and the
// constructors other files of the layer use to wrap engine values.
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

#include <memory>

namespace orvanta::llm {
class LlmClient;
}

namespace orvanta::python {

PyTypeObject* llm_client_type();
PyTypeObject* tool_registry_type();
PyTypeObject* prompt_library_type();

// A new LLMClient sharing `client`.
PyObject* llm_client_into_py(std::shared_ptr<llm::LlmClient> client);

}  // namespace orvanta::python
