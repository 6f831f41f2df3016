// A Python object as an agent tool (registered by ToolRegistry.register).
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

#include <memory>

namespace orvanta::ai {
class Tool;
}

namespace orvanta::python {

// The tool over `object`: its spec read once, now, from the attributes
// `name` and `description` (required str; a failed look-up raises its own
// exception) and `input_schema` (missing, unreadable or None gives an empty
// JSON object, otherwise converted to JSON), and a strong reference to the
// object for the tool's life. It declares no permissions. nullptr with the
// exception set. GIL held.
std::unique_ptr<ai::Tool> py_tool_from_object(PyObject* object);

}  // namespace orvanta::python
