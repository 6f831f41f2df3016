// Differences between CPython versions, kept in one place. The module is built
// for the interpreter the machine has (3.11) and uses no newer C API; slots that
// newer interpreters understand are declared only where they exist.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030D0000
#define ORV_MODULE_SLOT_GIL {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define ORV_MODULE_SLOT_GIL
#endif
