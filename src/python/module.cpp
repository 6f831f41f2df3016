// Module initialisation of orvantadb._core: one multi-phase exec step that
// adds every public name in a fixed order. No engine state exists after
// import; registries and pools are created on first use.
//
// The registration table lists the module's names in their final order; a
// name whose code is not part of the build yet has no entry point and is
// skipped, so later classes and functions take their place without moving
// the others.
#include <array>
#include <string_view>

#include "common/internal_error.h"
#include "io/standard_descriptors.h"
#include "python/agent/agent_classes.h"
#include "python/agent/agent_records.h"
#include "python/agent/python_adapters.h"
#include "python/agent/trace_eviction.h"
#include "python/call_frame.h"
#include "python/classes.h"
#include "python/environment_gate.h"
#include "python/library_startup.h"
#include "python/errors.h"
#include "python/memory/atom_hit.h"
#include "python/memory/eviction_policy.h"
#include "python/memory/memory_records.h"
#include "python/memory/model_adapters.h"
#include "python/memory/recall_options.h"

namespace orvanta::python {

namespace {

// Selects the branch of add_entry that turns a table row into a Python object.
enum class EntryKind { Version, Exception, AgentException, Function, Class };

// One row of the registration table. Just the field that belongs to `kind` is read; the others
// keep fillers, so the Encryption value in a function or class row means nothing.
struct ModuleEntry {
  const char* name;
  EntryKind kind;
  ExceptionKind exception = ExceptionKind::Encryption;  // kind Exception
  PyMethodDef* function = nullptr;                      // kind Function
  PyTypeObject* (*type)() = nullptr;                    // kind Class
};

constexpr ModuleEntry version() { return {"__version__", EntryKind::Version}; }
constexpr ModuleEntry exception(const char* name, ExceptionKind k) {
  return {name, EntryKind::Exception, k};
}
// The row keeps the pointer, and so does the function object made from it later, so `def` must
// live as long as the process.
ModuleEntry function(const char* name, PyMethodDef* def) {
  return {name, EntryKind::Function, ExceptionKind::Encryption, def};
}
constexpr ModuleEntry cls(const char* name, PyTypeObject* (*type)()) {
  return {name, EntryKind::Class, ExceptionKind::Encryption, nullptr, type};
}

// The order of __all__.
const ModuleEntry* module_entries(std::size_t& count) {
  // Static, so the returned pointer stays valid after the call. add_entry runs on the rows from
  // top to bottom, and moving one changes the order of `__all__` that Python programs see.
  static const ModuleEntry entries[] = {
      version(),
      {"OrvantaError", EntryKind::Exception},  // the base: handled by name below
      exception("EncryptionError", ExceptionKind::Encryption),
      exception("IntegrityError", ExceptionKind::Integrity),
      exception("OperationalError", ExceptionKind::Operational),
      exception("ProgrammingError", ExceptionKind::Programming),
      exception("DataError", ExceptionKind::Data),
      exception("NotSupportedError", ExceptionKind::NotSupported),
      exception("LlmError", ExceptionKind::Llm),
      {"AgentError", EntryKind::AgentException, ExceptionKind::Agent},
      function("cli_main", &cli_main_function),
      function("mcp_main", &mcp_main_function),
      function("connect", &connect_function),
      cls("CancelToken", &cancel_token_type),
      cls("Database", &database_type),
      cls("QueryResult", &query_result_type),
      cls("DatabaseOptions", &database_options_type),
      cls("VectorIndex", &vector_index_type),
      cls("Filter", &filter_type),
      function("vector_l2_squared", &vector_l2_squared_function),
      function("vector_inner_product", &vector_inner_product_function),
      function("vector_cosine", &vector_cosine_function),
      function("vector_distance", &vector_distance_function),
      function("vector_normalize", &vector_normalize_function),
      cls("Memory", &memory_type),
      cls("RecallOptions", &recall_options_type),
      cls("MockEmbedder", &mock_embedder_type),
      cls("AtomHit", &atom_hit_type),
      cls("RememberOutcome", &remember_outcome_type),
      cls("MemoryMaintenance", &memory_maintenance_type),
      cls("MemoryRegionInfo", &region_info_type),
      cls("MemoryRegionInventory", &region_inventory_type),
      cls("EvictionPolicy", &eviction_policy_type),
      cls("ErasureReceipt", &erasure_receipt_type),
      cls("ReembedReport", &reembed_report_type),
      cls("RegionIdentity", &region_identity_type),
      cls("SlotErasure", &slot_erasure_type),
      cls("AtomAttestation", &atom_attestation_type),
      cls("MockReranker", &mock_reranker_type),
      cls("LLMClient", &llm_client_type),
      cls("BeliefGraph", &belief_graph_type),
      cls("Goal", &goal_type),
      cls("Task", &task_type),
      cls("Hypothesis", &hypothesis_type),
      cls("Evidence", &evidence_type),
      cls("Reflection", &reflection_type),
      cls("SelfModel", &self_model_type),
      cls("CoInstantiationCheck", &coinstantiation_check_type),
      cls("ChainReport", &chain_report_type),
      cls("VerifiedExport", &verified_export_type),
      cls("TraceEvictionPolicy", &trace_eviction_policy_type),
      cls("ToolRegistry", &tool_registry_type),
      cls("Agent", &agent_type),
      cls("AgentConfig", &agent_config_type),
      cls("AgentBudget", &agent_budget_type),
      cls("LlmProposer", &llm_proposer_type),
      cls("Completer", &completer_type),
      cls("PromptLibrary", &prompt_library_type),
      cls("DiscoveryGoal", &discovery_goal_type),
      cls("AgentReport", &agent_report_type),
      cls("DiscoveryReport", &discovery_report_type),
      function("set_statement_memory_budget", &set_statement_memory_budget_function),
      function("statement_memory_budget", &statement_memory_budget_function),
      function("set_spill_directory", &set_spill_directory_function),
      function("spill_directory", &spill_directory_function),
  };
  // Taken from the array itself, so a new row needs no second edit.
  count = std::size(entries);
  return entries;
}

// Appends `name` to __all__ (creating the list) and sets the attribute.
int add_name(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing attribute leads to a new list, which happens for the first name added. Any
    // other lookup error is passed on with its exception intact.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      // Reached both when the list could not be made and when it could not be attached, hence the
      // null-tolerant release.
      Py_XDECREF(all);
      return -1;
    }
  }
  // PyList_Append needs a real list, so a tuple already stored under that name is refused with a
  // clear error.
  if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  PyObject* key = PyUnicode_FromString(name);
  // The append takes its own reference to the key, so the local one is dropped whether or not it
  // worked. The module keeps the list alive after the release of `all`.
  const int appended = key != nullptr ? PyList_Append(all, key) : -1;
  Py_XDECREF(key);
  Py_DECREF(all);
  if (appended < 0) return -1;
  // The attribute takes its own reference to `value`; a caller that created the object still has
  // to release its own.
  return PyObject_SetAttrString(module, name, value);
}

// Publishes the function under `def->ml_name`, not under the name in its table row, so the two
// must agree. The module is bound as the function's self, and the module's name becomes its
// `__module__`.
int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* fn = PyCMethod_New(def, module, module_name, nullptr);
  Py_DECREF(module_name);
  if (fn == nullptr) return -1;
  const int r = add_name(module, def->ml_name, fn);
  Py_DECREF(fn);
  return r;
}

// Returns 0, or -1 with an exception set. The version string and the functions are created here
// and released after they are added; the exception classes and types are not released, so their
// getters must hand out references that this code does not own.
int add_entry(PyObject* module, const ModuleEntry& e) {
  switch (e.kind) {
    case EntryKind::Version: {
      PyObject* v = PyUnicode_FromString(ORVANTA_VERSION);
      if (v == nullptr) return -1;
      const int r = add_name(module, e.name, v);
      Py_DECREF(v);
      return r;
    }
    case EntryKind::Exception: {
      // The base class has no ExceptionKind in its row, which therefore carries the default,
      // Encryption. Without the test by name, OrvantaError would be published as the encryption
      // error class. The first-letter check merely saves a string comparison for most rows.
      PyObject* c = e.name[0] == 'O' && std::string_view(e.name) == "OrvantaError"
                        ? orvanta_error_class()
                        : exception_class(e.exception);
      return c == nullptr ? -1 : add_name(module, e.name, c);
    }
    case EntryKind::AgentException: {
      PyObject* c = exception_class(ExceptionKind::Agent);
      // Both attributes are set to None on the class, so reading them from an instance that has no
      // value of its own gives None and not an AttributeError. This comes before the class is
      // published.
      if (c == nullptr || PyObject_SetAttrString(c, "recovery", Py_None) < 0 ||
          PyObject_SetAttrString(c, "storage_error", Py_None) < 0) {
        return -1;
      }
      return add_name(module, e.name, c);
    }
    case EntryKind::Function:
      return add_function(module, e.function);
    case EntryKind::Class: {
      PyTypeObject* t = e.type();
      return add_name(module, e.name, reinterpret_cast<PyObject*>(t));
    }
  }
  return 0;
}

// Stops at the first row that fails. Names added before it stay on the module object, but the -1
// makes the import itself fail.
int exec_body(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  std::size_t count = 0;
  const ModuleEntry* entries = module_entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (add_entry(module, entries[i]) < 0) return -1;
  }
  return 0;
}

// The body of the exec slot, run by the import machinery on the freshly created module. The setup
// calls come before the table is walked, so they are done before any type or function is
// published.
int exec_module(PyObject* module) {
  // A program started with a standard stream closed would hand that number
  // to the next file opened; once /dev/null holds it, no database file can
  // take it even for the instant before it is moved above 2.
  occupy_standard_descriptors();
  install_gil_environment_gate();
  start_libraries();
  // `guard` deals in object results while an exec slot returns an int: success is an owned None,
  // released below and turned into 0, and null becomes -1 with the exception left set.
  PyObject* ok = guard([&]() -> PyObject* {
    if (exec_body(module) < 0) return nullptr;
    Py_RETURN_NONE;
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

// Read until the zero slot, so new slots go above it. The GIL macro supplies its own text between
// the entries and has no comma after it here.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    ORV_MODULE_SLOT_GIL
    {0, nullptr},
};

// The size of 0 says that the module keeps no per-module state: what this file stores is
// process-wide. Multi-phase initialisation requires a size that is not negative.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace orvanta::python

// Returns the definition, not a module: the import machinery creates the module from it and then
// runs exec_module. The suffix after `PyInit_` has to match the last part of the import name,
// `_core`.
PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&orvanta::python::module_def); }
