// Argument binding for fast calls (METH_FASTCALL | METH_KEYWORDS) and
// constructors (tuple + dict), with the module's exact TypeError texts, and
// the conversions bodies apply to bound arguments.
//
// Layer: python. Every parameter may be given by keyword; no entry takes extra
// positional or keyword arguments. Defaults are applied by the bodies: an
// absent slot is nullptr, and a None given for a parameter whose default is
// None reads as absent (is_absent()).
#pragma once

#include "python/call_frame.h"
#include "python/py_compat.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::python {

struct KeywordOnly {
  const char* name;
  bool required;
};

struct ArgSpec {
  const char* function;   // "execute", "__new__" for constructors
  const char* class_name; // nullptr for module functions
  std::span<const char* const> positional;
  std::size_t required_positional;
  std::span<const KeywordOnly> keyword_only;

  std::size_t size() const noexcept { return positional.size() + keyword_only.size(); }
  const char* name_at(std::size_t i) const noexcept {
    return i < positional.size() ? positional[i] : keyword_only[i - positional.size()].name;
  }
};

// Upper bound of parameters of one entry.
inline constexpr std::size_t kMaxParameters = 8;

// Fills slots[0 .. spec.size()) with borrowed references (nullptr: absent), or
// sets TypeError and returns false.
bool bind_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames, PyObject** slots);
bool bind_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots);

inline bool is_absent(PyObject* slot) noexcept { return slot == nullptr || slot == Py_None; }

// Attaches the note "while processing '{name}'" to the pending exception.
void add_argument_note(const char* name) noexcept;

// ---- conversions of bound arguments; each sets the exception and returns
// false (or an empty optional) on failure, with the argument note added ----

// A str argument as UTF-8 text.
bool extract_str(PyObject* o, const char* name, std::string& out);
// The str's own UTF-8 text, without a copy: valid while `o` lives (a str never
// changes), so only for arguments the call holds throughout.
bool extract_str_view(PyObject* o, const char* name, std::string_view& out);
// Any sequence but a str, as a new list of its items. A str raises TypeError
// "a str cannot be extracted as a sequence of values" (it is never split into
// characters), a non-sequence "'{}' object is not an instance of 'Sequence'".
bool extract_sequence(PyObject* o, const char* name, PyRef& items);
// The same without the note, for values that are not arguments.
bool sequence_items(PyObject* o, PyRef& items);
// Called at item `i` of a long conversion made with the GIL held (a million
// atom dicts take seconds): every 4096 items, Python's pending signal
// handlers run, so that Ctrl-C is heard before the call's engine work starts.
// False with the handler's exception pending.
inline bool poll_signals_at(Py_ssize_t i) { return (i & 4095) != 4095 || PyErr_CheckSignals() == 0; }
// A tuple (or subclass) of exactly `length` items: TypeError for another
// type, ValueError "expected tuple of length {}, but got tuple of length {}".
bool extract_tuple(PyObject* o, const char* name, Py_ssize_t length);
bool tuple_items(PyObject* o, Py_ssize_t length);  // the same without the note
// A sequence (as above) of str, as UTF-8 texts.
bool extract_str_list(PyObject* o, const char* name, std::vector<std::string>& out);
// A sequence (as above) of int, as signed 64-bit values.
bool extract_i64_list(PyObject* o, const char* name, std::vector<std::int64_t>& out);
// Exactly a bool (True or False).
bool extract_bool(PyObject* o, const char* name, bool& out);
// An int (or __index__ object) in 0 .. 2^64-1 / 0 .. 2^32-1: TypeError for
// other types, OverflowError outside the range.
bool extract_u64(PyObject* o, const char* name, std::uint64_t& out);
bool extract_u32(PyObject* o, const char* name, std::uint32_t& out);
// An int (or __index__ object) in the signed 64-bit range: TypeError for
// other types, the interpreter's OverflowError outside the range.
bool extract_i64(PyObject* o, const char* name, std::int64_t& out);
// Anything the interpreter converts to a float (None refused), as a double.
bool extract_f64(PyObject* o, const char* name, double& out);
// The same, narrowed to the nearest 32-bit float (no range or finiteness check).
bool extract_f32(PyObject* o, const char* name, float& out);
// An instance of `type` (or a subtype); otherwise TypeError "'{}' object is
// not an instance of '{}'" ("'None' is not an instance of '{}'" for None).
bool check_instance(PyObject* o, PyTypeObject* type, const char* class_name, const char* name);

// The object's type name, as messages show it.
std::string type_name_of(PyObject* o);

// ---- the same conversions for values that are not arguments (dict entries,
// attributes): the same exceptions, without a note ----

// TypeError "'{type}' object cannot be converted to '{expected}'"; false.
bool conversion_type_error(PyObject* o, const char* expected);
// ValueError with the message (any bytes, NUL included); false.
bool value_error(std::string_view message);
bool str_view_value(PyObject* o, std::string_view& out);  // valid while `o` lives
bool str_value(PyObject* o, std::string& out);
bool u64_value(PyObject* o, std::uint64_t& out);
bool u32_value(PyObject* o, std::uint32_t& out);
// Anything the interpreter converts to a float, narrowed to 32 bits.
bool f32_value(PyObject* o, float& out);
// A Python bool or a NumPy bool scalar; an int is refused.
bool bool_value(PyObject* o, bool& out);

}  // namespace orvanta::python
