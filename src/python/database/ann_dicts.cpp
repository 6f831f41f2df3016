/*
 * Builds the report dictionaries entry by entry through set_item, which folds a failed value
 * creation and a failed insertion into one false result. A PyRef owns the dictionary until
 * release() hands it to the caller, so an early nullptr return drops the partial one.
 */
#include "python/database/ann_dicts.h"

#include <array>
#include <cstdint>

#include "python/call_frame.h"

namespace orvanta::python {

namespace {

PyObject* digest_bytes(const std::array<std::uint8_t, 32>& d) {
  // The length is passed because a digest may contain zero bytes; the result is a 32-byte copy.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()),
                                   static_cast<Py_ssize_t>(d.size()));
}

// Sets `key` of `dict` to `value` (a new reference, consumed); false on failure.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its creation failed: the insertion is skipped and that call's exception
  // stays set. PyDict_SetItemString takes its own reference, so dropping this one leaves the entry
  // alive.
  PyRef held = PyRef::steal(value);
  return held && PyDict_SetItemString(dict, key, held.get()) == 0;
}

}  // namespace

PyObject* ann_cache_status_to_dict(const AnnStatus& status, bool with_generation) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (status.loaded) {
    if (!set_item(dict.get(), "source", PyUnicode_FromString("loaded")) ||
        !set_item(dict.get(), "segment_b3", digest_bytes(status.segment_b3))) {
      return nullptr;
    }
  } else {
    // An absent refusal is stored as None, so the key is present either way. Text that is not
    // valid UTF-8 makes the conversion fail.
    PyObject* refusal =
        status.refusal ? PyUnicode_FromStringAndSize(status.refusal->data(),
                                                     static_cast<Py_ssize_t>(status.refusal->size()))
                       : Py_NewRef(Py_None);
    if (!set_item(dict.get(), "source", PyUnicode_FromString("built")) ||
        !set_item(dict.get(), "refusal", refusal)) {
      return nullptr;
    }
  }
  if (with_generation &&
      !set_item(dict.get(), "generation", PyLong_FromUnsignedLongLong(status.generation))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* segment_manifest_to_dict(const AnnManifest& m) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Each value is created only after the previous one is stored, and || stops at the first failure
  // with its exception still set.
  if (!set_item(dict.get(), "segment_b3", digest_bytes(m.segment_b3)) ||
      !set_item(dict.get(), "content_fingerprint", digest_bytes(m.content_fingerprint)) ||
      !set_item(dict.get(), "n", PyLong_FromUnsignedLongLong(m.n)) ||
      !set_item(dict.get(), "dim", PyLong_FromUnsignedLong(m.dim)) ||
      !set_item(dict.get(), "metric_tag", PyLong_FromUnsignedLong(m.metric_tag)) ||
      !set_item(dict.get(), "chunk_count", PyLong_FromUnsignedLong(m.chunk_count))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace orvanta::python
