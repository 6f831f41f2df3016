// Module initialisation of orvantadb._core: one multi-phase exec step. No engine
// state exists after import; registries and pools are created on first use.
#include "python/py_compat.h"

namespace {

int exec_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", ORVANTA_VERSION) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    ORV_MODULE_SLOT_GIL
    ORV_MODULE_SLOT_INTERPRETERS
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orvantadb._core",
    "orvantadb: an embedded, encrypted database engine.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&module_def); }
