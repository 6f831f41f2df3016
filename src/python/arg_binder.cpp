/*
 * Turns the arguments of a Python call into a table of slots, and Python objects into C++ values,
 * reporting failure as false with an exception pending. Both binders work in the same order: clear
 * the slots, copy the positional arguments, place the keywords by name, then look for required
 * parameters still empty. The slots hold borrowed references, so they are valid only while the
 * caller's arguments live. The value conversions set a bare exception; the extract functions build
 * on them or repeat their steps, and add a note naming the argument. Since a note attaches to the
 * pending exception, it has to come after the conversion has failed.
 */
#include "python/arg_binder.h"

#include <climits>
#include <cstring>
#include <string_view>

#include <fmt/core.h>

#include "python/call_frame.h"

namespace orvanta::python {

namespace {

std::string display_name(const ArgSpec& spec) {
  if (spec.class_name == nullptr) return fmt::format("{}()", spec.function);
  return fmt::format("{}.{}()", spec.class_name, spec.function);
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(std::span<const char* const> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first. With three names, i = 1 adds a comma and
    // i = 2 adds ", and "; with two names, i = 1 adds " and " without a comma.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// Picks the wording by whether some positional parameters are optional. With 1 required of 2 in
// total and 3 given, the text reads "takes from 1 to 2 positional arguments but 3 were given".
void too_many_positional(const ArgSpec& spec, std::size_t given) {
  const std::size_t total = spec.positional.size();
  const char* verb = given == 1 ? "was" : "were";
  std::string msg =
      spec.required_positional == total
          ? fmt::format("{} takes {} positional arguments but {} {} given", display_name(spec),
                        total, given, verb)
          : fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                        display_name(spec), spec.required_positional, total, given, verb);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

// Index of the parameter called `key`, or -1.
Py_ssize_t find_parameter(const ArgSpec& spec, PyObject* key) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  if (text == nullptr) {
    // A str that has no UTF-8 form, such as a lone surrogate, leaves an error pending. It is
    // cleared because the caller reports -1 as an unexpected keyword instead.
    PyErr_Clear();
    return -1;
  }
  const std::string_view k(text, static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (k == spec.name_at(i)) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

bool bind_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, PyObject** slots) {
  const Py_ssize_t index = find_parameter(spec, key);
  if (index < 0) {
    PyObject* shown = PyObject_Str(key);
    // The text points into `shown`, so the message is formatted before that reference is released.
    // If the key has no printable form, the message shows "?".
    const char* text = shown != nullptr ? PyUnicode_AsUTF8(shown) : nullptr;
    std::string msg = fmt::format("{} got an unexpected keyword argument '{}'",
                                  display_name(spec), text != nullptr ? text : "?");
    Py_XDECREF(shown);
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  // The slot may have been filled by a positional argument or by an earlier keyword. For
  // parameters (a, b), the call f(1, a=2) finds slots[0] already set and is refused.
  if (slots[index] != nullptr) {
    std::string msg = fmt::format("{} got multiple values for argument '{}'", display_name(spec),
                                  spec.name_at(static_cast<std::size_t>(index)));
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  slots[index] = value;
  return true;
}

// Reports missing positional parameters first and looks at the keyword-only ones only when no
// positional one is missing, so one message never mixes the two kinds.
bool check_missing(const ArgSpec& spec, PyObject** slots) {
  // Filled without a bounds check: a spec must keep its required parameters of either kind within
  // kMaxParameters.
  const char* missing[kMaxParameters];
  std::size_t count = 0;
  for (std::size_t i = 0; i < spec.required_positional; ++i) {
    if (slots[i] == nullptr) missing[count++] = spec.positional[i];
  }
  const char* kind = "positional";
  if (count == 0) {
    for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
      // Keyword-only parameters take the slots after all positional ones, the order name_at()
      // uses: with 2 positional parameters, the first keyword-only one is slot 2.
      if (spec.keyword_only[i].required && slots[spec.positional.size() + i] == nullptr) {
        missing[count++] = spec.keyword_only[i].name;
      }
    }
    kind = "keyword";
  }
  if (count == 0) return true;
  std::string msg = fmt::format("{} missing {} required {} {}: {}", display_name(spec), count,
                                kind, count == 1 ? "argument" : "arguments",
                                quoted_list({missing, count}));
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

}  // namespace

bool bind_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames, PyObject** slots) {
  // The raw count may carry the vectorcall offset flag in its top bit; PyVectorcall_NARGS masks it
  // out.
  const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  // Cleared before anything is bound, because nullptr is what marks a slot as free in bind_keyword
  // and as missing in check_missing.
  for (std::size_t i = 0; i < spec.size(); ++i) slots[i] = nullptr;
  // Tested before the copy: surplus positional arguments would otherwise land in the slots of
  // keyword-only parameters, or past the end of the table.
  if (nargs > spec.positional.size()) {
    too_many_positional(spec, nargs);
    return false;
  }
  for (std::size_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In a fast call the keyword values follow the positional ones in `args`, in the order of
      // `kwnames`. With 2 positional arguments, the first keyword's value is args[2].
      if (!bind_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return check_missing(spec, slots);
}

// The constructor form of bind_fastcall: the same steps and messages, with the keywords read from
// a dict that may be null. PyDict_Next yields borrowed references, as the slots expect.
bool bind_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const auto nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  for (std::size_t i = 0; i < spec.size(); ++i) slots[i] = nullptr;
  if (nargs > spec.positional.size()) {
    too_many_positional(spec, nargs);
    return false;
  }
  for (std::size_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(spec, key, value, slots)) return false;
    }
  }
  return check_missing(spec, slots);
}

void add_argument_note(const char* name) noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching empties the error indicator, so that add_note can be called without an exception
  // pending. PyErr_Restore puts the original back at the end and takes over the three references.
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  // The fetched value may be a plain message or null rather than an exception object; add_note
  // needs a real instance.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    std::string note = fmt::format("while processing '{}'", name);
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r == nullptr) {
      PyErr_Clear();  // the original exception matters more than its note
    } else {
      Py_DECREF(r);
    }
  }
  PyErr_Restore(type, value, tb);
}

std::string type_name_of(PyObject* o) {
  PyObject* q = PyType_GetQualName(Py_TYPE(o));
  const char* text = q != nullptr ? PyUnicode_AsUTF8(q) : nullptr;
  // Copied into a std::string before `q` is released, since the text belongs to `q`. If the
  // qualified name cannot be read, tp_name stands in and the look-up error is cleared below.
  std::string out = text != nullptr ? text : Py_TYPE(o)->tp_name;
  Py_XDECREF(q);
  if (text == nullptr) PyErr_Clear();
  return out;
}

bool conversion_type_error(PyObject* o, const char* expected) {
  std::string msg = fmt::format("'{}' object cannot be converted to '{}'", type_name_of(o), expected);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

bool value_error(std::string_view message) {
  // Built with an explicit length, so a NUL inside the message does not cut it short. If the str
  // cannot be created, that failure is the pending exception instead of the ValueError.
  PyObject* text =
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return false;
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  return false;
}

bool str_view_value(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) return conversion_type_error(o, "str");
  Py_ssize_t size = 0;
  // The UTF-8 form is cached inside the str object, which is why the view depends on `o`. A str
  // that cannot be encoded fails here with the interpreter's own error.
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (text == nullptr) return false;
  out = std::string_view(text, static_cast<std::size_t>(size));
  return true;
}

bool str_value(PyObject* o, std::string& out) {
  std::string_view text;
  if (!str_view_value(o, text)) return false;
  out.assign(text);
  return true;
}

bool u64_value(PyObject* o, std::uint64_t& out) {
  // PyNumber_Index lets ints and __index__ objects through and refuses floats, so 3.0 is a
  // TypeError rather than 3.
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The error marker equals the largest valid value, 2^64-1, so only a pending exception tells the
  // two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Within the signed 64-bit range every value outside 0..2^32-1 gets the
// same message, negative ones included; beyond it, the interpreter's own.
bool u32_value(PyObject* o, std::uint32_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  int overflow = 0;
  const long long wide = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // The overflow flag comes without an exception. The second conversion is made just to raise one,
  // for example for 2^63.
  if (overflow != 0) {
    (void)PyLong_AsLongLong(index.get());  // sets the interpreter's OverflowError
    return false;
  }
  // An input of -1 also gives wide == -1 but with no exception pending; it goes on to the range
  // check, as does 4294967296.
  if (wide == -1 && PyErr_Occurred()) return false;
  if (wide < 0 || wide > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool f32_value(PyObject* o, float& out) {
  // An exact float is read directly; the general call also accepts subclasses and objects with
  // __float__ or __index__. Since -1.0 is a valid value as well as the error marker, the next line
  // checks for an exception.
  const double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = static_cast<float>(d);
  return true;
}

bool bool_value(PyObject* o, bool& out) {
  const char* type = Py_TYPE(o)->tp_name;
  // NumPy's scalar is recognised by its type name, so this code needs neither NumPy's headers nor
  // its import. Both names the type goes by are accepted.
  const bool numpy_bool = std::strcmp(type, "numpy.bool_") == 0 || std::strcmp(type, "numpy.bool") == 0;
  if (!PyBool_Check(o) && !numpy_bool) return conversion_type_error(o, "bool");
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

namespace {

// The value conversion's result, with the note naming argument `name` on failure.
bool noted(bool converted, const char* name) {
  if (!converted) add_argument_note(name);
  return converted;
}

}  // namespace

bool extract_str_view(PyObject* o, const char* name, std::string_view& out) {
  return noted(str_view_value(o, out), name);
}

bool extract_str(PyObject* o, const char* name, std::string& out) {
  return noted(str_value(o, out), name);
}

bool sequence_items(PyObject* o, PyRef& items) {
  // Tested first because a str passes PySequence_Check and would be split into characters.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be extracted as a sequence of values");
    return false;
  }
  if (!PySequence_Check(o)) {
    const std::string msg = "'" + type_name_of(o) + "' object is not an instance of 'Sequence'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  // Copying into a new list fixes the items and their count before conversion, which may run
  // Python code that changes `o`. When iterating `o` fails, `items` is empty and the exception
  // stays pending.
  items = PyRef::steal(PySequence_List(o));
  return static_cast<bool>(items);
}

bool extract_sequence(PyObject* o, const char* name, PyRef& items) {
  if (sequence_items(o, items)) return true;
  add_argument_note(name);
  return false;
}

bool tuple_items(PyObject* o, Py_ssize_t length) {
  if (!PyTuple_Check(o)) return conversion_type_error(o, "tuple");
  if (PyTuple_GET_SIZE(o) != length) {
    return value_error(fmt::format("expected tuple of length {}, but got tuple of length {}",
                                   length, PyTuple_GET_SIZE(o)));
  }
  return true;
}

bool extract_tuple(PyObject* o, const char* name, Py_ssize_t length) {
  return noted(tuple_items(o, length), name);
}

// Converts into a local vector and moves it out at the end, so a bad item leaves `out` as it was.
// The note names the argument, not the item's position.
bool extract_str_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  PyRef items;
  if (!extract_sequence(o, name, items)) return false;
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    if (!extract_str(PyList_GET_ITEM(items.get(), i), name, texts.emplace_back())) return false;
  }
  out = std::move(texts);
  return true;
}

bool extract_i64_list(PyObject* o, const char* name, std::vector<std::int64_t>& out) {
  PyRef items;
  if (!extract_sequence(o, name, items)) return false;
  std::vector<std::int64_t> ids(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!extract_i64(PyList_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), name, ids[i])) {
      return false;
    }
  }
  out = std::move(ids);
  return true;
}

// Stricter than bool_value: a NumPy bool is refused. Comparing with Py_True is enough, because
// bool has just two instances and cannot be subclassed.
bool extract_bool(PyObject* o, const char* name, bool& out) {
  if (!PyBool_Check(o)) return noted(conversion_type_error(o, "bool"), name);
  out = o == Py_True;
  return true;
}

bool extract_u64(PyObject* o, const char* name, std::uint64_t& out) {
  return noted(u64_value(o, out), name);
}

bool extract_u32(PyObject* o, const char* name, std::uint32_t& out) {
  return noted(u32_value(o, out), name);
}

bool extract_i64(PyObject* o, const char* name, std::int64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  // A failed PyNumber_Index also yields -1 with its exception pending, so the one test below
  // covers both failures and still lets a genuine -1 through.
  const long long v = index ? PyLong_AsLongLong(index.get()) : -1;
  if (v == -1 && PyErr_Occurred()) {
    add_argument_note(name);
    return false;
  }
  out = v;
  return true;
}

bool extract_f64(PyObject* o, const char* name, double& out) {
  const double v = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    add_argument_note(name);
    return false;
  }
  out = v;
  return true;
}

bool extract_f32(PyObject* o, const char* name, float& out) {
  return noted(f32_value(o, out), name);
}

bool check_instance(PyObject* o, PyTypeObject* type, const char* class_name, const char* name) {
  if (type != nullptr && PyObject_TypeCheck(o, type)) return true;
  // Fails without a note, so that the type's own creation error reaches the caller unchanged.
  if (type == nullptr) return false;  // the type's creation error is pending
  std::string msg = o == Py_None
                        ? fmt::format("'None' is not an instance of '{}'", class_name)
                        : fmt::format("'{}' object is not an instance of '{}'",
                                      type_name_of(o), class_name);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  add_argument_note(name);
  return false;
}

}  // namespace orvanta::python
