// RecallOptions and the argument rules the recall methods share.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

#include <cstdint>

namespace orvanta::mem {
struct RecallQuery;
}

namespace orvanta::python {

PyTypeObject* recall_options_type();

// The recall arguments into `out`, in argument order (each absent when
// nullptr or Py_None; errors name the argument): `text` and `embedding`
// first, then (after the caller's counts) `kinds` and `options`.
bool recall_target_args(PyObject* text, PyObject* embedding, mem::RecallQuery& out);
bool recall_filter_args(PyObject* kinds, PyObject* options, mem::RecallQuery& out);
// The query's own rules: a finite embedding, and a text or an embedding.
bool check_recall_query(const mem::RecallQuery& query);

}  // namespace orvanta::python
