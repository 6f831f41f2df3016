// Memory's bulk and idempotent writes: remember_batch, the keyed remembers
// and update_atom_payload. Every container shape is checked before any atom
// dict is read, and every dict is read before the engine is entered, so a
// refused argument stores nothing.
#include <string>
#include <vector>

#include "mem/atoms/atom_rows.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/engine.h"
#include "python/arg_binder.h"
#include "python/database/value_conversion.h"
#include "python/errors.h"
#include "python/memory/atom_dict.h"
#include "python/memory/memory_methods.h"
#include "python/memory/memory_records.h"
#include "python/py_lists.h"

namespace orvanta::python {

namespace {

constexpr const char* kRegionAtoms[] = {"region", "atoms"};
constexpr const char* kRegionAtomKey[] = {"region", "atom", "key"};
constexpr const char* kRegionEntries[] = {"region", "entries"};
constexpr const char* kPayloadUpdate[] = {"region", "atom_id", "payload"};

// `atoms`: a sequence (not a str) of dicts, read in order.
bool atom_list_arg(PyObject* o, std::vector<mem::AtomInput>& out) {
  PyRef items;
  if (!extract_sequence(o, "atoms", items)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  // This pass tests types alone: with a non-dict at index 5, the dict at index 0 is never read.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!check_instance(PyList_GET_ITEM(items.get(), i), &PyDict_Type, "dict", "atoms")) {
      return false;
    }
  }
  // Gives each dict a default AtomInput to fill in place. After a failure `out` is left partly
  // filled, so the caller must discard it.
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The poll comes before each dict, and a false from it ends the read just as a bad dict does.
    if (!poll_signals_at(i) ||
        !parse_atom_dict(PyList_GET_ITEM(items.get(), i), out[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Reads a sequence of (dict, str) pairs for both keyed batch methods. One pass tests the shape of
// each entry and a second converts. For [({...}, "a"), ({...}, 5)] the 5 is refused in the first
// pass, before the first atom's dict is parsed.
static bool parse_keyed_atom_entries(PyObject* o, std::vector<mem::KeyedAtom>& out) {
  PyRef items;
  if (!extract_sequence(o, "entries", items)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GET_ITEM(items.get(), i);
    // The tuple test must come first, since PyTuple_GET_ITEM checks neither the type nor the
    // length.
    if (!extract_tuple(entry, "entries", 2) ||
        !check_instance(PyTuple_GET_ITEM(entry, 0), &PyDict_Type, "dict", "entries")) {
      return false;
    }
    // The key's type is tested here and not left to str_value, which runs only in the second pass,
    // after atoms have been parsed.
    if (!PyUnicode_Check(PyTuple_GET_ITEM(entry, 1))) {
      conversion_type_error(PyTuple_GET_ITEM(entry, 1), "str");
      add_argument_note("entries");
      return false;
    }
  }
  // Filled locally and moved to `out` at the end, so a failure part way leaves `out` as it was.
  std::vector<mem::KeyedAtom> entries(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GET_ITEM(items.get(), i);
    mem::KeyedAtom& keyed = entries[static_cast<std::size_t>(i)];
    // Within one entry the atom is parsed before its key is converted, so if both fail the error
    // is the atom's.
    if (!poll_signals_at(i) || !parse_atom_dict(PyTuple_GET_ITEM(entry, 0), keyed.atom) ||
        !str_value(PyTuple_GET_ITEM(entry, 1), keyed.key)) {
      return false;
    }
  }
  out = std::move(entries);
  return true;
}

PyObject* memory_remember_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr ArgSpec spec{"remember_batch", "Memory", kRegionAtoms, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // In this file the borrow is taken before the arguments are converted, and `b` holds it until
  // the method returns, through both the conversion and the engine call.
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::vector<mem::AtomInput> atoms;
  // After this line the call works on C++ values only, which lets the engine run without the GIL.
  if (!extract_str(a[0], "region", region) || !atom_list_arg(a[1], atoms)) return nullptr;
  auto ids = without_gil(
      self, [&](mem::Memory& engine) { return engine.remember_batch(region, atoms); });
  if (!ids) return raise(memory_error_to_py(ids.error()));
  // The list has one int for each id the engine returned, in the engine's order.
  return list_of(*ids, [](std::int64_t id) { return PyLong_FromLongLong(id); });
}

namespace {

// The (region, atom, key) arguments of the single keyed remembers; the atom's
// dict test comes before the key's conversion.
bool keyed_args(PyObject* const* a, std::string& region, mem::AtomInput& atom, std::string& key) {
  // The atom's contents are read last. An atom that is not a dict is reported before a bad key,
  // but a bad field inside the atom is reported after it.
  return extract_str(a[0], "region", region) &&
         check_instance(a[1], &PyDict_Type, "dict", "atom") && extract_str(a[2], "key", key) &&
         parse_atom_dict(a[1], atom);
}

}  // namespace

PyObject* memory_remember_if_absent_keyed(PyObject* self, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"remember_if_absent_keyed", "Memory", kRegionAtomKey, 3, {}};
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  mem::AtomInput atom;
  std::string key;
  if (!keyed_args(a, region, atom, key)) return nullptr;
  auto outcome = without_gil(self, [&](mem::Memory& engine) {
    // The `{}` and the nullptr fill engine parameters that the Python method does not offer; the
    // key comes after them.
    return engine.remember_if_absent_keyed(region, atom, {}, nullptr, key);
  });
  if (!outcome) return raise(memory_error_to_py(outcome.error()));
  // The caller gets the id together with the `inserted` flag, and so can tell a new atom from one
  // that was already there.
  return remember_outcome_into_py(outcome->id, outcome->inserted);
}

PyObject* memory_remember_replacing_keyed(PyObject* self, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"remember_replacing_keyed", "Memory", kRegionAtomKey, 3, {}};
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  mem::AtomInput atom;
  std::string key;
  if (!keyed_args(a, region, atom, key)) return nullptr;
  auto outcome = without_gil(self, [&](mem::Memory& engine) {
    return engine.remember_replacing_keyed(region, atom, key);
  });
  if (!outcome) return raise(memory_error_to_py(outcome.error()));
  // Only the id is returned; unlike remember_if_absent_keyed, this method does not pass on the
  // outcome's other fields.
  return PyLong_FromLongLong(outcome->id);
}

PyObject* memory_remember_replacing_keyed_batch(PyObject* self, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"remember_replacing_keyed_batch", "Memory", kRegionEntries, 2,
                                {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::vector<mem::KeyedAtom> entries;
  if (!extract_str(a[0], "region", region) || !parse_keyed_atom_entries(a[1], entries)) {
    return nullptr;
  }
  // The whole batch goes to the engine in one call, so there is a single result: either an error
  // for the batch or a list of outcomes.
  auto outcomes = without_gil(self, [&](mem::Memory& engine) {
    return engine.remember_replacing_keyed_batch(region, entries);
  });
  if (!outcomes) return raise(memory_error_to_py(outcomes.error()));
  // Each outcome is reduced to its id, matching what the single remember_replacing_keyed returns.
  return list_of(*outcomes,
                 [](const mem::RememberOutcome& outcome) { return PyLong_FromLongLong(outcome.id); });
}

PyObject* memory_remember_if_absent_keyed_batch(PyObject* self, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"remember_if_absent_keyed_batch", "Memory", kRegionEntries, 2,
                                {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::vector<mem::KeyedAtom> entries;
  if (!extract_str(a[0], "region", region) || !parse_keyed_atom_entries(a[1], entries)) {
    return nullptr;
  }
  auto outcomes = without_gil(self, [&](mem::Memory& engine) {
    return engine.remember_if_absent_keyed_batch(region, entries);
  });
  if (!outcomes) return raise(memory_error_to_py(outcomes.error()));
  // Each element is built by the same function as the result of the single
  // remember_if_absent_keyed, so callers can treat both alike.
  return list_of(*outcomes, [](const mem::RememberOutcome& outcome) {
    return remember_outcome_into_py(outcome.id, outcome.inserted);
  });
}

PyObject* memory_update_atom_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kw) {
  static constexpr ArgSpec spec{"update_atom_payload", "Memory", kPayloadUpdate, 3, {}};
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::int64_t atom_id = 0;
  sql::JsonValue payload;
  // The payload is converted last, so a wrong region or atom_id is reported without walking a
  // possibly large Python value.
  if (!extract_str(a[0], "region", region) || !extract_i64(a[1], "atom_id", atom_id) ||
      !py_to_json(a[2], payload)) {
    return nullptr;
  }
  auto replaced = without_gil(self, [&](mem::Memory& engine) {
    return engine.update_atom_payload(region, atom_id, payload);
  });
  // `!replaced` tests whether the call failed, not the bool it carries. A false from the engine is
  // a normal answer and reaches Python as False below.
  if (!replaced) return raise(memory_error_to_py(replaced.error()));
  return PyBool_FromLong(*replaced ? 1 : 0);
}

}  // namespace orvanta::python
