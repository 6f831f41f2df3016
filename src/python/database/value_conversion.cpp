/*
 * Converts Python objects to SQL values for statement parameters, and SQL values back to Python
 * objects for results. Parameters come in through params_to_sql or py_to_sql_param and run down
 * the numbered rules of convert_param, where the first match wins and lists recurse. Results go
 * through sql_value_to_py, which picks a converter by type tag and which the row helpers call for
 * each cell. JSON crosses in both directions as text, through Python's json module. Failures come
 * back as false or null with a Python exception pending, so callers stop at the first one.
 */
#include "python/database/value_conversion.h"

#include <datetime.h>

#include <cmath>
#include <cstring>
#include <string_view>

#include "python/arg_binder.h"
#include "python/call_frame.h"
#include "python/database/numpy_vector.h"
#include "python/errors.h"
#include "python/memory/float_lists.h"
#include "sql/datetime/civil_calendar.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"
#include "sql/json/jsonb.h"
#include "sql/value/sql_error.h"
#include "sql/value/value_text.h"

namespace orvanta::python {

namespace {

using sql::Value;

// Lists nested deeper than this are refused (a list may even contain itself).
constexpr int kMaxListDepth = 128;

// Used for arrays refused by rule 7 and for the final rule 14, so both refusals read the same.
constexpr const char* kUnsupportedType =
    "unsupported SQL parameter type (use None/bool/int/float/str/bytes/datetime/date/time/list/dict)";

// Returns false so that a converter can set the error and leave in one return statement.
bool value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return false;
}

// The datetime C API, imported on first use (GIL held, so no race).
bool datetime_api() {
  // datetime.h keeps this pointer separately for each source file, and the type checks and
  // constructors used below read through it. It must therefore be set before the first of them
  // runs, which is why both directions call this function first.
  if (PyDateTimeAPI != nullptr) return true;
  PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// "numpy.bool_" / "numpy.bool": module and qualified name of the type.
bool is_numpy_bool(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  // A static type has its dotted module name in tp_name. A class made at run time may have only
  // its bare name there, so heap types are compared through __module__ and the qualified name
  // instead.
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
    const std::string_view name(type->tp_name);
    return name == "numpy.bool_" || name == "numpy.bool";
  }
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
  PyObject* qual = PyType_GetQualName(type);
  bool match = false;
  if (module != nullptr && qual != nullptr && PyUnicode_Check(module)) {
    const char* m = PyUnicode_AsUTF8(module);
    const char* q = PyUnicode_AsUTF8(qual);
    match = m != nullptr && q != nullptr && std::string_view(m) == "numpy" &&
            (std::string_view(q) == "bool_" || std::string_view(q) == "bool");
  }
  Py_XDECREF(module);
  Py_XDECREF(qual);
  // A failed lookup only means that the type is not numpy's bool. A leftover exception would make
  // a later rule look as if it had failed.
  PyErr_Clear();
  return match;
}

// Days since 1970-01-01; false when outside the DATE range or on one of the
// two infinite values.
bool day_count(long year, long month, long day, std::int64_t& out) {
  if (!sql::is_valid_civil_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
    return false;
  }
  const std::int64_t days = sql::days_from_civil(year, static_cast<unsigned>(month),
                                                 static_cast<unsigned>(day));
  // Both ends are excluded because they stand for the infinities. convert_date relies on this
  // range when it narrows the count to 32 bits. 1970-01-02 gives 1.
  if (days <= INT32_MIN || days >= INT32_MAX) return false;
  out = days;
  return true;
}

// Microseconds since midnight: 01:02:03.000004 gives 3,600,000,000 + 120,000,000 + 3,000,000 + 4 =
// 3,723,000,004. The LL constants keep the arithmetic in 64 bits even where long has 32.
std::int64_t time_of_day(long h, long m, long s, long us) {
  return h * 3'600'000'000LL + m * 60'000'000LL + s * 1'000'000LL + us;
}

bool convert_datetime(PyObject* o, Value& out) {
  std::int64_t days = 0;
  const std::int64_t tod =
      time_of_day(PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
                  PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o));
  if (!day_count(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), days) ||
      tod > sql::kMicrosPerDay) {
    return value_error("datetime out of range");
  }
  // day_count admits counts close to 2^31, and that many days in microseconds would overflow 64
  // bits, so the sum is formed in 128 bits and checked before it is narrowed.
  __int128 micros = static_cast<__int128>(days) * sql::kMicrosPerDay + tod;
  auto in_range = [](__int128 v) { return v > INT64_MIN && v < INT64_MAX; };
  if (!in_range(micros)) return value_error("datetime out of range");
  // A naive datetime answers None and is stored as it reads. An aware one is moved to UTC: 12:00
  // at +02:00 on 1970-01-01 is 43,200,000,000 - 7,200,000,000 = 36,000,000,000, which is 10:00.
  PyObject* offset = PyObject_CallMethod(o, "utcoffset", nullptr);
  if (offset == nullptr) return false;
  if (offset != Py_None) {
    // A subclass may override utcoffset and return anything, while the macros below read the
    // fields of a timedelta without checking.
    if (!PyDelta_Check(offset)) {
      Py_DECREF(offset);
      return value_error("datetime utcoffset must be a timedelta");
    }
    // A negative offset is normalised by Python into negative days and positive seconds: -05:00 is
    // -1 day and 68,400 seconds, together -18,000 seconds. All three fields are needed.
    micros -= static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(offset)) * sql::kMicrosPerDay +
              static_cast<__int128>(PyDateTime_DELTA_GET_SECONDS(offset)) * 1'000'000 +
              PyDateTime_DELTA_GET_MICROSECONDS(offset);
  }
  Py_DECREF(offset);
  // Checked again because subtracting the offset can push a value near the limit out of range.
  if (!in_range(micros)) return value_error("datetime out of range");
  out = Value::timestamp(static_cast<std::int64_t>(micros));
  return true;
}

bool convert_date(PyObject* o, Value& out) {
  std::int64_t days = 0;
  if (!day_count(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), days)) {
    return value_error("date out of range");
  }
  out = Value::date(static_cast<std::int32_t>(days));
  return true;
}

bool convert_time(PyObject* o, Value& out) {
  const std::int64_t tod =
      time_of_day(PyDateTime_TIME_GET_HOUR(o), PyDateTime_TIME_GET_MINUTE(o),
                  PyDateTime_TIME_GET_SECOND(o), PyDateTime_TIME_GET_MICROSECOND(o));
  if (tod > sql::kMicrosPerDay) return value_error("time out of range");
  out = Value::time(tod);
  return true;
}

// An int object as INTEGER; OverflowError outside 64 bits (and for an object
// that is not an int at all, which only a broken __index__ returns).
bool integer_from_long(PyObject* number, Value& out) {
  int overflow = 0;
  const long long v = PyLong_Check(number) ? PyLong_AsLongLongAndOverflow(number, &overflow) : 0;
  // -1 is also a valid value, so it counts as a failure only with an exception pending. 2**63 - 1
  // is stored, while 2**63 sets overflow and is refused.
  if (!PyLong_Check(number) || overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError,
                    "integer parameter out of range for a 64-bit INTEGER column");
    return false;
  }
  out = Value::integer(v);
  return true;
}

// Step 8: __index__. 1 matched, 0 no match (exception cleared), -1 error
// (an interrupt raised by __index__ among them).
int convert_index(PyObject* o, Value& out) {
  PyObject* index = PyObject_CallMethod(o, "__index__", nullptr);
  if (index == nullptr) {
    if (interrupt_pending()) return -1;
    PyErr_Clear();
    return 0;
  }
  const bool ok = integer_from_long(index, out);
  Py_DECREF(index);
  // An object that has an __index__ but whose value does not fit is an error, not a mismatch;
  // otherwise rule 9 could take the same object as a rounded REAL.
  return ok ? 1 : -1;
}

// Returns a new reference that the caller releases, or null with the import or lookup error
// pending.
PyObject* import_json_function(const char* name) {
  PyObject* module = PyImport_ImportModule("json");
  if (module == nullptr) return nullptr;
  PyObject* fn = PyObject_GetAttrString(module, name);
  Py_DECREF(module);
  return fn;
}

// json.dumps(o) as UTF-8 text.
bool json_dumps(PyObject* o, std::string& out) {
  PyObject* dumps = import_json_function("dumps");
  if (dumps == nullptr) return false;
  PyObject* text = PyObject_CallOneArg(dumps, o);
  Py_DECREF(dumps);
  if (text == nullptr) return false;
  Py_ssize_t size = 0;
  // The bytes belong to the str object, so they are copied into out before text is released.
  const char* bytes = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (bytes == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "json.dumps did not return a str");
    Py_DECREF(text);
    return false;
  }
  out.assign(bytes, static_cast<std::size_t>(size));
  Py_DECREF(text);
  return true;
}

// Whether json.dumps text holds NaN, Infinity or -Infinity: the only capital
// letters that can appear outside its strings.
bool json_text_has_non_finite(std::string_view text) {
  // Tracks whether the scan is inside a string. In {"N": NaN} the quoted N is passed over and the
  // bare one returns true.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string early and
        // expose its letters to the test below.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == 'N' || c == 'I') {
      return true;
    }
  }
  return false;
}

bool convert_param(PyObject* o, Value& out, int depth);

bool convert_list(PyObject* o, Value& out, int depth) {
  // The outermost list has depth 0, so 128 levels are accepted and the 129th is refused.
  if (depth >= kMaxListDepth) return value_error("list parameter nested too deeply");
  const Py_ssize_t n = PyList_GET_SIZE(o);
  std::vector<Value> items;
  items.reserve(static_cast<std::size_t>(n));
  // The size is read again on every pass because converting an item can run Python code that
  // shrinks the list; n serves only as the reservation.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(o, i));  // the list may change under callbacks
    Value v;
    if (!convert_param(item.get(), v, depth + 1)) return false;
    // Applies to list elements only: a NaN passed as a parameter by itself is accepted as REAL.
    // Nested lists check their own elements in the recursive call.
    if (v.is(sql::TypeTag::Real) && !std::isfinite(v.as_real())) {
      return value_error("list parameter contains non-finite values (NaN or inf)");
    }
    items.push_back(std::move(v));
  }
  out = Value::array(std::move(items));
  return true;
}

// The trailing numbers give the rules' precedence, which the fast paths keep although they stand
// earlier in the code. The order matters where types overlap: bool is a subclass of int, so
// without rule 2 True would be stored as INTEGER 1, and datetime is a subclass of date, so testing
// rule 5 first would lose the time of day.
bool convert_param(PyObject* o, Value& out, int depth) {
  if (o == Py_None) {  // 1
    out = Value::null();
    return true;
  }
  if (Py_IS_TYPE(o, &PyBool_Type)) {  // 2
    out = Value::boolean(o == Py_True);
    return true;
  }
  // Exact built-in numbers, text and bytes first: none of them can match a
  // rule between 3 and 7, and for text and bytes rules 8 and 9 would raise
  // and clear an exception each. Each gives what its general rule gives.
  if (PyLong_CheckExact(o)) return integer_from_long(o, out);  // 8
  if (PyFloat_CheckExact(o)) {  // 9
    out = Value::real(PyFloat_AS_DOUBLE(o));
    return true;
  }
  if (PyUnicode_CheckExact(o)) {  // 10
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text != nullptr) {
      out = Value::text(std::string_view(text, static_cast<std::size_t>(size)));
      return true;
    }
    PyErr_Clear();  // not encodable: the general rules refuse it as before
  }
  if (PyBytes_CheckExact(o)) {  // 11
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out = Value::blob(sql::Bytes(bytes, bytes + PyBytes_GET_SIZE(o)));
    return true;
  }
  if (is_numpy_bool(o)) {  // 3
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = Value::boolean(truth != 0);
    return true;
  }
  if (!datetime_api()) return false;
  if (PyDateTime_Check(o)) return convert_datetime(o, out);  // 4
  if (PyDate_Check(o)) return convert_date(o, out);          // 5
  if (PyTime_Check(o)) return convert_time(o, out);          // 6
  if (is_numpy_array(o)) {                                   // 7
    // Any other array (another dtype, another dimensionality, a size-1
    // array that would pass as a number) is refused, never reinterpreted.
    if (!is_f32_vector_array(o)) return value_error(kUnsupportedType);
    std::vector<float> floats;
    if (!extract_f32_vector(o, "vector parameter", floats)) return false;
    out = Value::vector(std::move(floats));
    return true;
  }
  if (PyErr_Occurred()) return false;  // numpy present but its C API failed to load
  if (const int r = convert_index(o, out); r != 0) return r > 0;  // 8
  // Takes float subclasses and objects with __float__: Decimal("1.5") has no __index__, so it gets
  // past rule 8 and becomes REAL 1.5 here.
  const double d = PyFloat_AsDouble(o);                           // 9
  if (!(d == -1.0 && PyErr_Occurred())) {
    out = Value::real(d);
    return true;
  }
  // An interrupt raised inside __float__ must reach the caller; any other exception only means
  // that the object is not a number, and the remaining rules are tried.
  if (interrupt_pending()) return false;
  PyErr_Clear();
  if (PyUnicode_Check(o)) {  // 10
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text != nullptr) {
      out = Value::text(std::string_view(text, static_cast<std::size_t>(size)));
      return true;
    }
    // Text that cannot be encoded as UTF-8, such as a lone surrogate, matches none of the later
    // rules and ends at rule 14.
    PyErr_Clear();
  }
  if (PyBytes_Check(o)) {  // 11
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out = Value::blob(sql::Bytes(bytes, bytes + PyBytes_GET_SIZE(o)));
    return true;
  }
  // Only lists and their subclasses match; a plain tuple falls through to rule 14.
  if (PyList_Check(o)) return convert_list(o, out, depth);  // 12
  if (PyDict_Check(o)) {                                    // 13
    std::string text;
    if (!json_dumps(o, text)) return false;
    // json.dumps writes NaN and the infinities as bare words by default, and standard JSON has no
    // such values.
    if (json_text_has_non_finite(text)) {
      return value_error("dict parameter contains non-finite values (NaN or inf)");
    }
    out = Value::json(text);
    return true;
  }
  return value_error(kUnsupportedType);  // 14
}

// ---- results ----

PyObject* text_object(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* bytes_object(std::span<const std::uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

PyObject* time_to_py(std::int64_t micros) {
  // SQL's 24:00:00 equals a full day of microseconds, which datetime.time cannot hold, so it is
  // returned as text.
  if (micros < 0 || micros >= sql::kMicrosPerDay) {
    const std::string text = sql::format_time(micros);
    return text_object(text);
  }
  const auto us = static_cast<int>(micros % 1'000'000);
  // With 3,723,000,004 microseconds, secs is 3723, which splits into 1 hour, 2 minutes and 3
  // seconds, with 4 microseconds left over.
  const std::int64_t secs = micros / 1'000'000;
  return PyTime_FromTime(static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                         static_cast<int>(secs % 60), us);
}

PyObject* date_to_py(std::int32_t days) {
  const sql::CivilDate d = sql::civil_from_days(days);
  // Python dates cover the years 1 to 9999. The infinities and dates outside those years become
  // text, so one column can yield both date and str objects.
  if (days == sql::kDateInfinity || days == sql::kDateNegInfinity || d.year < 1 ||
      d.year > 9999) {
    const std::string text = sql::format_date(days);
    return text_object(text);
  }
  return PyDate_FromDate(static_cast<int>(d.year), static_cast<int>(d.month),
                         static_cast<int>(d.day));
}

PyObject* timestamp_to_py(std::int64_t micros) {
  // Floor division keeps the time of day non-negative before 1970: -1 microsecond is day -1 with
  // 86,399,999,999 left, or 1969-12-31 23:59:59.999999. Truncating division would give day 0 and a
  // negative time.
  const std::int64_t days = sql::floor_div(micros, sql::kMicrosPerDay);
  const std::int64_t tod = sql::floor_mod(micros, sql::kMicrosPerDay);
  const sql::CivilDate d = sql::civil_from_days(days);
  if (micros == sql::kTimestampInfinity || micros == sql::kTimestampNegInfinity || d.year < 1 ||
      d.year > 9999) {
    const std::string text = sql::format_timestamp(micros);
    return text_object(text);
  }
  const std::int64_t secs = tod / 1'000'000;
  // The result is a naive datetime, so an aware parameter that was stored comes back as its UTC
  // clock time without a tzinfo.
  return PyDateTime_FromDateAndTime(static_cast<int>(d.year), static_cast<int>(d.month),
                                    static_cast<int>(d.day), static_cast<int>(secs / 3600),
                                    static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                                    static_cast<int>(tod % 1'000'000));
}

// The three parts stay separate because a month has no fixed length in days, and a timedelta has
// no field for months.
PyObject* interval_to_py(const sql::Interval& iv) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  const std::pair<const char*, long long> fields[] = {
      {"months", iv.months}, {"days", iv.days}, {"micros", iv.micros}};
  for (const auto& [key, value] : fields) {
    PyObject* v = PyLong_FromLongLong(value);
    if (v == nullptr || PyDict_SetItemString(dict, key, v) < 0) {
      Py_XDECREF(v);
      Py_DECREF(dict);
      return nullptr;
    }
    // PyDict_SetItemString takes its own reference, unlike the list and tuple SET_ITEM macros, so
    // this one is released.
    Py_DECREF(v);
  }
  return dict;
}

PyObject* array_to_py(const std::vector<Value>& items) {
  // Deeply nested arrays raise RecursionError instead of exhausting the C stack. Once this call
  // succeeds, every path must reach Py_LeaveRecursiveCall, so a failing item breaks out of the
  // loop and does not return.
  if (Py_EnterRecursiveCall(" while converting an SQL array")) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  for (std::size_t i = 0; list != nullptr && i < items.size(); ++i) {
    PyObject* item = sql_value_to_py(items[i]);
    if (item == nullptr) {
      Py_CLEAR(list);
      break;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  Py_LeaveRecursiveCall();
  return list;
}

}  // namespace

bool py_to_sql_param(PyObject* o, Value& out) { return convert_param(o, out, 0); }

bool params_to_sql(PyObject* params, std::vector<Value>& out) {
  PyRef items;
  if (!extract_sequence(params, "params", items)) return false;
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Value v;
    if (!py_to_sql_param(PyList_GET_ITEM(items.get(), i), v)) return false;
    values.push_back(std::move(v));
  }
  // Assigned only after every parameter has converted, so a failure leaves the caller's vector
  // untouched.
  out = std::move(values);
  return true;
}

PyObject* sql_value_to_py(const Value& v) {
  if (!datetime_api()) return nullptr;
  using sql::TypeTag;
  switch (v.tag()) {
    case TypeTag::Null: Py_RETURN_NONE;
    case TypeTag::Integer: return PyLong_FromLongLong(v.as_integer());
    case TypeTag::Real: return PyFloat_FromDouble(v.as_real());
    case TypeTag::Text: return text_object(v.as_text());
    case TypeTag::Blob: return bytes_object(v.as_blob());
    case TypeTag::Boolean: return PyBool_FromLong(v.as_boolean());
    case TypeTag::Time: return time_to_py(v.as_time());
    case TypeTag::Date: return date_to_py(v.as_date());
    case TypeTag::Timestamp: return timestamp_to_py(v.as_timestamp());
    case TypeTag::Interval: return interval_to_py(v.as_interval());
    case TypeTag::Json: {
      sql::CancelPoll poll;
      auto tree = sql::json_parse_text(v.as_json(), poll);
      // Stored JSON that does not parse is returned as its raw text, so one bad cell does not make
      // the whole result unreadable. JSONB below falls back to its bytes in the same way.
      if (!tree) return text_object(v.as_json());
      return json_to_py(*tree);
    }
    case TypeTag::Jsonb: {
      auto tree = sql::jsonb_decode(v.shared_bytes());
      if (!tree) return bytes_object(v.shared_bytes());
      return json_to_py(*tree);
    }
    case TypeTag::TsVector:
    case TypeTag::TsQuery: return bytes_object(v.shared_bytes());
    case TypeTag::Array: return array_to_py(v.as_array());
    case TypeTag::Vector: return floats_to_list(v.as_vector());
  }
  PyErr_SetString(PyExc_SystemError, "unknown SQL value type");
  return nullptr;
}

PyObject* row_to_tuple(const sql::Row& row) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(row.size()));
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < row.size(); ++i) {
    PyObject* cell = sql_value_to_py(row[i]);
    if (cell == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), cell);
  }
  return tuple;
}

PyObject* row_to_dict(const std::vector<std::string>& columns, const sql::Row& row) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  // Names and cells are paired by position, and the shorter of the two sets the count, so neither
  // is read past its end.
  const std::size_t n = std::min(columns.size(), row.size());
  for (std::size_t i = 0; i < n; ++i) {
    PyRef key = PyRef::steal(text_object(columns[i]));
    // If the key fails, the cell is not converted and stays null, so the one test below covers
    // both failures.
    PyRef cell = PyRef::steal(key ? sql_value_to_py(row[i]) : nullptr);
    // A repeated column name keeps its last value: columns a, a with the row (1, 2) give {"a": 2},
    // while row_to_tuple keeps both cells.
    if (!cell || PyDict_SetItem(dict, key.get(), cell.get()) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// Uses the bare text of an InvalidValue error when there is one, and the error's general message
// otherwise.
void raise_json_error(const sql::SqlError& error) {
  const auto* invalid = error.get_if<sql::SqlError::InvalidValue>();
  raise(new_exception(ExceptionKind::Data, invalid != nullptr ? invalid->text : error.message()));
}

PyObject* json_to_py(const sql::JsonValue& v) {
  if (v.is_null()) Py_RETURN_NONE;
  std::string text;
  if (auto written = sql::write_json_text(v, text); !written) {
    raise_json_error(written.error());
    return nullptr;
  }
  // Going through json.loads gives the Python types a user gets from parsing the same text; the
  // null case above skips that round trip.
  PyObject* loads = import_json_function("loads");
  if (loads == nullptr) return nullptr;
  PyRef arg = PyRef::steal(text_object(text));
  PyObject* result = arg ? PyObject_CallOneArg(loads, arg.get()) : nullptr;
  Py_DECREF(loads);
  return result;
}

bool py_to_json(PyObject* o, sql::JsonValue& out) {
  if (o == Py_None) {
    out = sql::JsonValue::null();
    return true;
  }
  std::string text;
  // Accepts whatever json.dumps can serialise, including strings, numbers and lists at the top
  // level, where rule 13 of convert_param takes dicts only.
  if (!json_dumps(o, text)) return false;
  sql::CancelPoll poll;
  auto tree = sql::json_parse_text(text, poll);
  if (!tree) {
    raise_json_error(tree.error());
    return false;
  }
  out = std::move(*tree);
  return true;
}

}  // namespace orvanta::python
