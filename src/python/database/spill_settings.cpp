// The module's process-wide spill settings: the memory a statement's sorts,
// groupings and window partitions hold before they spill, and the folder the
// spill files go to. Both are read when a statement starts a sort, so a
// change reaches statements that start after it, on every database.
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "python/arg_binder.h"
#include "python/classes.h"
#include "python/entries.h"
#include "sql/select/spill/statement_memory.h"

namespace orvanta::python {

namespace {

namespace select = orvanta::sql::select;

// Below a few kilobytes a run holds only a handful of rows and the merge's
// blocks no longer fit; past a terabyte the bound no longer bounds anything.
constexpr std::int64_t kSmallestBudget = 4096;
constexpr std::int64_t kLargestBudget = std::int64_t{1} << 40;

constexpr const char* kBytes[] = {"bytes"};
constexpr const char* kDirectory[] = {"directory"};

PyObject* set_budget_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"set_statement_memory_budget", nullptr, kBytes, 1, {}};
  PyObject* slots[1];
  if (!bind_fastcall(spec, args, nargs, kw, slots)) return nullptr;
  std::size_t bytes = 0;  // 0: the default
  if (slots[0] != Py_None) {
    if (PyBool_Check(slots[0])) {
      PyErr_SetString(PyExc_TypeError, "bytes must be an int or None, got bool");
      return nullptr;
    }
    PyRef index = PyRef::steal(PyNumber_Index(slots[0]));
    if (!index) {
      add_argument_note("bytes");
      return nullptr;
    }
    int overflow = 0;  // an int past 64 bits is out of range like any other
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0 || v < kSmallestBudget || v > kLargestBudget) {
      PyRef shown = PyRef::steal(PyObject_Str(index.get()));
      const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
      if (text == nullptr) return nullptr;
      const std::string msg = fmt::format("statement memory budget must be between {} and {} bytes, got {}",
                                          kSmallestBudget, kLargestBudget, text);
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return nullptr;
    }
    bytes = static_cast<std::size_t>(v);
  }
  return PyLong_FromSize_t(select::set_statement_memory_budget(bytes));
}

PyObject* budget_body(PyObject*) { return PyLong_FromSize_t(select::statement_memory_budget()); }

PyObject* set_directory_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"set_spill_directory", nullptr, kDirectory, 1, {}};
  PyObject* slots[1];
  if (!bind_fastcall(spec, args, nargs, kw, slots)) return nullptr;
  std::string directory;  // empty: the default
  if (slots[0] != Py_None) {
    PyRef path = PyRef::steal(PyOS_FSPath(slots[0]));
    if (!path) return nullptr;
    if (!extract_str(path.get(), "directory", directory)) return nullptr;
    // A NUL would cut the name the system sees.
    if (directory.find('\0') != std::string::npos) {
      PyErr_SetString(PyExc_ValueError, "spill directory must not contain a NUL character");
      return nullptr;
    }
    // A relative folder would follow the working directory.
    if (!directory.starts_with('/')) {
      const std::string msg = fmt::format("spill directory must be an absolute path, got '{}'", directory);
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return nullptr;
    }
  }
  const std::string previous = select::set_spill_directory(std::move(directory));
  if (previous.empty()) Py_RETURN_NONE;
  return PyUnicode_DecodeFSDefaultAndSize(previous.data(), static_cast<Py_ssize_t>(previous.size()));
}

PyObject* directory_body(PyObject*) {
  const std::string folder = select::spill_directory();
  return PyUnicode_DecodeFSDefaultAndSize(folder.data(), static_cast<Py_ssize_t>(folder.size()));
}

}  // namespace

PyMethodDef set_statement_memory_budget_function = {
    "set_statement_memory_budget", fast_method<set_budget_body>(), METH_FASTCALL | METH_KEYWORDS,
    "set_statement_memory_budget(bytes)\n--\n\n"
    "Bytes of rows one sort, grouping or window partition of a statement holds before it spills\n"
    "to a sealed temporary file (4096 up to 2**40; None: the default, 64 MiB). Process-wide;\n"
    "returns the previous budget."};

PyMethodDef statement_memory_budget_function = {
    "statement_memory_budget", noargs_method<budget_body>(), METH_NOARGS,
    "statement_memory_budget()\n--\n\n"
    "The budget set_statement_memory_budget sets, in bytes."};

PyMethodDef set_spill_directory_function = {
    "set_spill_directory", fast_method<set_directory_body>(), METH_FASTCALL | METH_KEYWORDS,
    "set_spill_directory(directory)\n--\n\n"
    "The absolute folder spill files are made in (None: TMPDIR, else /tmp). Process-wide;\n"
    "returns the previous setting (None for the default). A folder that cannot take a file\n"
    "fails the statement that spills."};

PyMethodDef spill_directory_function = {
    "spill_directory", noargs_method<directory_body>(), METH_NOARGS,
    "spill_directory()\n--\n\n"
    "The folder the next spill file goes to."};

}  // namespace orvanta::python
