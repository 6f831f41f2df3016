#include "python/agent/py_tool.h"

#include <string>

#include "ai/tools/tool.h"
#include "llm/wire_json.h"
#include "python/arg_binder.h"
#include "python/call_frame.h"
#include "python/database/value_conversion.h"
#include "python/memory/model_callback.h"

namespace orvanta::python {

namespace {

class PyTool final : public ai::Tool {
 public:
  PyTool(llm::ToolSpec spec, PyRef object) noexcept
      : spec_(std::move(spec)), object_(object.release()) {}
  // The engine may drop the tool on a thread without the GIL.
  ~PyTool() override { release_reference(object_); }
  PyTool(const PyTool&) = delete;
  PyTool& operator=(const PyTool&) = delete;

  llm::ToolSpec spec() const override { return spec_; }
  ai::ToolPermissions permissions() const override { return {}; }
  // With the GIL held, from the owning Agent's traversal.
  int visit_held_objects(HeldObjectVisit visit, void* context) const override {
    return visit(object_, context);
  }
  // Called by the engine without the GIL; `call` is looked up at each call.
  Result<std::string, ai::ToolError> call(const sql::JsonValue& arguments) const override {
    CallbackScope scope(nullptr);
    if (scope.interrupted()) return std::unexpected(ai::ToolError::failed(spec_.name, kInterruptedCallbackText));
    std::string output;
    if (!call_object(arguments, output)) {
      return std::unexpected(ai::ToolError::failed(spec_.name, take_exception_text()));
    }
    return output;
  }

 private:
  // A str result is the output; anything else its compact JSON text.
  bool call_object(const sql::JsonValue& arguments, std::string& output) const {
    PyRef argument = PyRef::steal(json_to_py(arguments));
    if (!argument) return false;
    PyRef name = PyRef::steal(PyUnicode_InternFromString("call"));
    if (!name) return false;
    PyRef result = PyRef::steal(PyObject_CallMethodOneArg(object_, name.get(), argument.get()));
    if (!result) return false;
    if (PyUnicode_Check(result.get())) return str_value(result.get(), output);
    sql::JsonValue json;
    if (!py_to_json(result.get(), json)) return false;
    output = llm::compact_json(json);
    return true;
  }

  llm::ToolSpec spec_;
  PyObject* object_;  // strong reference
};

// A required str attribute; the look-up's own exception when it fails.
bool str_attribute(PyObject* object, const char* name, std::string& out) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  return value && str_value(value.get(), out);
}

// The schema: an empty object when the attribute is missing, raises (but
// for an interrupt) or is None.
bool input_schema_of(PyObject* object, sql::JsonValue& out) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, "input_schema"));
  if (!value) {
    if (interrupt_pending()) return false;
    PyErr_Clear();
  }
  if (!value || value.get() == Py_None) {
    out = sql::JsonValue::object({});
    return true;
  }
  return py_to_json(value.get(), out);
}

}  // namespace

std::unique_ptr<ai::Tool> py_tool_from_object(PyObject* object) {
  llm::ToolSpec spec;
  if (!str_attribute(object, "name", spec.name) ||
      !str_attribute(object, "description", spec.description) ||
      !input_schema_of(object, spec.input_schema)) {
    return nullptr;
  }
  return std::make_unique<PyTool>(std::move(spec), PyRef::borrow(object));
}

}  // namespace orvanta::python
