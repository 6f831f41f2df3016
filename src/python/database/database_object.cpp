// The Database class and connect: a Python handle over one thread's SQL
// session, pinned to the thread that opened it, closable and droppable on any
// thread.
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/process_id.h"
#include "core/database_core.h"
#include "mem/engine.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/database/ann_dicts.h"
#include "python/database/database_admin.h"
#include "python/database/value_conversion.h"
#include "python/entries.h"
#include "python/errors.h"
#include "python/signal_watch.h"

namespace orvanta::python {

namespace {

struct DatabasePayload {
  std::uint64_t thread = 0;                 // the opener's current_thread_id()
  std::shared_ptr<DatabaseHandle> handle;   // empty after close
  // The Memory object over the shared memory engine, once made: every
  // memory() call returns it, so that it alone owns the engine for the
  // collector (memory_object.cpp).
  PyRef memory;
  std::int64_t process = current_process_id();  // the opener's
};

using Self = Instance<DatabasePayload>;

DatabasePayload& payload_of(PyObject* self) { return instance_of<DatabasePayload>(self)->payload; }
BorrowCounter& borrow_of(PyObject* self) { return instance_of<DatabasePayload>(self)->borrow; }

constexpr const char* kWrongThread =
    "Database operations must run on the thread that opened the handle; pass its Memory or "
    "MemoryMaintenance capability across threads instead";
constexpr const char* kClosed = "operation on a closed Database";
constexpr const char* kInUse = "cannot close a Database while another call uses it";

// `b`, or when it was refused, empty with ProgrammingError(message) in place
// of the counter's own error.
Borrow or_refused(Borrow b, const char* message) {
  if (!b) {
    PyErr_Clear();
    raise(programming_error(message));
  }
  return b;
}

// A call's borrow of the object; refused only while a close (of another
// thread) is under way, which the call is told as the close it is.
Borrow call_borrow(PyObject* self) { return or_refused(Borrow::shared(borrow_of(self)), kClosed); }

// A close's borrow; refused while another call (of another thread) is
// inside, which keeps the handle open.
Borrow close_borrow(PyObject* self) { return or_refused(Borrow::exclusive(borrow_of(self)), kInUse); }

// The handle, or nullptr with the exception set: OperationalError in a
// process forked from the opener, ProgrammingError on another thread or after
// close.
std::shared_ptr<DatabaseHandle> check_thread(PyObject* self) {
  const DatabasePayload& p = payload_of(self);
  if (p.handle) {
    if (auto same = p.handle->engine->check_process(); !same) {
      raise(storage_error_to_py(same.error()));
      return nullptr;
    }
  }
  if (p.thread != current_thread_id()) {
    raise(programming_error(kWrongThread));
    return nullptr;
  }
  if (!p.handle) {
    raise(programming_error(kClosed));
    return nullptr;
  }
  return p.handle;
}

// Drops a reference that may close a session or an engine without the GIL:
// closing can do file I/O and take engine locks.
void release_without_gil(std::shared_ptr<DatabaseHandle> handle) {
  if (!handle) return;
  run_without_gil([&] { handle.reset(); });
}

// Runs `work(connection)` with the GIL released and the handle's lock held.
template <class Work>
auto run_on_connection(std::shared_ptr<DatabaseHandle> handle, Work&& work) {
  const SignalWatch watch(handle->engine.get(), CallKind::Engine);
  return run_without_gil([&] {
    std::shared_ptr<DatabaseHandle> held = std::move(handle);
    std::lock_guard lock(held->lock);
    return work(*held->connection);
  });
}

PyObject* outcome_to_py(StatementOutcome outcome) {
  switch (outcome.kind) {
    case StatementOutcome::Kind::Affected: return PyLong_FromUnsignedLongLong(outcome.affected);
    case StatementOutcome::Kind::Rows: return query_result_into_py(std::move(outcome.rows));
    case StatementOutcome::Kind::Nothing: break;
  }
  Py_RETURN_NONE;
}

// Binds (sql, params=None) and converts both.
bool bind_sql_params(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::string_view& sql,
                     std::optional<std::vector<sql::Value>>& params) {
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kwnames, a)) return false;
  // The caller holds its arguments for the whole call, so the text is read
  // in place: a huge statement is not copied once more.
  if (!extract_str_view(a[0], "sql", sql)) return false;
  if (!is_absent(a[1])) {
    std::vector<sql::Value> values;
    if (!params_to_sql(a[1], values)) return false;
    params = std::move(values);
  }
  return true;
}

constexpr const char* kSqlParams[] = {"sql", "params"};

// The path execute and query share: binds (sql, params=None), runs
// `run(session, sql, params)` on the connection and converts its success
// with `to_py`; a failed statement raises its error.
template <class Run, class ToPy>
PyObject* run_sql_call(const ArgSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kw, Run&& run, ToPy&& to_py) {
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  std::string_view sql;
  std::optional<std::vector<sql::Value>> params;
  if (!bind_sql_params(spec, args, nargs, kw, sql, params)) return nullptr;
  auto handle = check_thread(self);
  if (!handle) return nullptr;
  auto result = run_on_connection(std::move(handle), [&](SqlSession& c) { return run(c, sql, params); });
  if (!result) return raise(sql_error_to_py(result.error()));
  return to_py(std::move(*result));
}

PyObject* db_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"execute", "Database", kSqlParams, 1, {}};
  return run_sql_call(
      spec, self, args, nargs, kw,
      [](SqlSession& c, std::string_view sql, std::optional<std::vector<sql::Value>>& params) {
        return params ? c.execute_params(sql, std::move(*params)) : c.execute(sql);
      },
      outcome_to_py);
}

PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"query", "Database", kSqlParams, 1, {}};
  return run_sql_call(
      spec, self, args, nargs, kw,
      [](SqlSession& c, std::string_view sql, std::optional<std::vector<sql::Value>>& params) {
        return c.query(sql, params ? std::move(*params) : std::vector<sql::Value>{});
      },
      query_result_into_py);
}

constexpr const char* kSql[] = {"sql"};

PyObject* db_execute_script(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  static constexpr ArgSpec spec{"execute_script", "Database", kSql, 1, {}};
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  PyObject* a[1];
  std::string_view sql;
  if (!bind_fastcall(spec, args, nargs, kw, a) || !extract_str_view(a[0], "sql", sql)) return nullptr;
  auto handle = check_thread(self);
  if (!handle) return nullptr;
  ScriptOutcome script =
      run_on_connection(std::move(handle), [&](SqlSession& c) { return c.execute_script(sql); });
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& outcome : script.completed) {
    PyRef item = PyRef::steal(outcome_to_py(std::move(outcome)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  if (script.error) return raise(sql_error_to_py(*script.error));
  return list.release();
}

PyObject* db_tables(PyObject* self) {
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  auto handle = check_thread(self);
  if (!handle) return nullptr;
  auto listed = run_on_connection(std::move(handle), [](SqlSession& c) { return c.tables(); });
  if (!listed) return raise(sql_error_to_py(listed.error()));
  const std::vector<std::string>& names = *listed;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& name : names) {
    PyRef s = PyRef::steal(
        PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

constexpr const char* kToken[] = {"token"};

PyObject* db_set_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"set_cancel", "Database", kToken, 0, {}};
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  CancelTokenRef flag;
  if (!is_absent(a[0])) {
    if (!check_instance(a[0], cancel_token_type(), "CancelToken", "token")) return nullptr;
    if (!cancel_token_flag(a[0], "token", flag)) return nullptr;
  }
  auto handle = check_thread(self);
  if (!handle) return nullptr;
  handle->engine->set_cancel_token(std::move(flag));
  Py_RETURN_NONE;
}

PyObject* db_in_transaction(PyObject* self) {
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  auto handle = check_thread(self);
  if (!handle) return nullptr;
  // The handle is this thread's: its lock is held only by a call of this
  // thread that a signal handler interrupted, which the handler may not wait for.
  std::unique_lock lock(handle->lock, std::try_to_lock);
  if (!lock) return raise(programming_error(kRefusedInHandler));
  return PyBool_FromLong(handle->connection->in_transaction());
}

// The engine is opened, or found shared, with the GIL released; the object
// keeps its Memory object so that every call returns it.
PyObject* db_memory(PyObject* self) {
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  auto handle = check_thread(self);
  if (!handle) return nullptr;
  DatabasePayload& p = payload_of(self);
  if (p.memory) return Py_NewRef(p.memory.get());
  auto engine = run_without_gil([&] { return shared_memory_engine(handle->engine); });
  if (!engine) return raise(memory_error_to_py(engine.error()));
  PyRef memory = PyRef::steal(memory_into_py(std::move(*engine)));
  if (!memory) return nullptr;
  p.memory = std::move(memory);
  return Py_NewRef(p.memory.get());
}

// A new capability on every call, over the handle's core; nothing is cached.
PyObject* db_memory_maintenance(PyObject* self) {
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  auto handle = check_thread(self);
  if (!handle) return nullptr;
  std::shared_ptr<DatabaseCore> core = handle->engine;
  handle.reset();  // the object still holds the handle: never the last reference
  return memory_maintenance_open(std::move(core));
}

constexpr const char* kTableColumn[] = {"table", "column"};
constexpr char kPersistAnnIndex[] = "persist_ann_index";
constexpr char kAnnCacheStatus[] = "ann_cache_status";

template <const char* Name>
PyObject* db_ann_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{Name, "Database", kTableColumn, 2, {}};
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  PyObject* a[2];
  std::string table, column;
  if (!bind_fastcall(spec, args, nargs, kw, a) || !extract_str(a[0], "table", table) ||
      !extract_str(a[1], "column", column)) {
    return nullptr;
  }
  auto handle = check_thread(self);
  if (!handle) return nullptr;
  if constexpr (Name == kPersistAnnIndex) {
    auto manifest = run_on_connection(std::move(handle), [&](SqlSession& c) { return c.persist_ann_index(table, column); });
    if (!manifest) return raise(sql_error_to_py(manifest.error()));
    return segment_manifest_to_dict(*manifest);
  } else {
    auto status = run_on_connection(std::move(handle), [&](SqlSession& c) { return c.ann_cache_status(table, column); });
    if (!status) return raise(sql_error_to_py(status.error()));
    if (!*status) Py_RETURN_NONE;
    return ann_cache_status_to_dict(**status, true);
  }
}

void close_payload(PyObject* self) {
  DatabasePayload& p = payload_of(self);
  release_without_gil(std::move(p.handle));
  p.handle.reset();
  // The Memory object releases its engine without the GIL when it goes.
  p.memory = PyRef();
}

// Whether this process is a fork of the handle's opener. A close there
// takes no borrow: one counted already is a call of a parent's thread, which
// never ends in this process, and every call of this process is refused
// before it uses the handle.
bool forked_from_opener(PyObject* self) { return payload_of(self).process != current_process_id(); }

// A close's borrow, or none needed (forked_from_opener); false with the
// refusal set.
bool close_allowed(PyObject* self, Borrow& b) {
  if (forked_from_opener(self)) return true;
  b = close_borrow(self);
  return static_cast<bool>(b);
}

PyObject* db_close(PyObject* self) {
  Borrow b;
  if (!close_allowed(self, b)) return nullptr;
  close_payload(self);
  Py_RETURN_NONE;
}

PyObject* db_enter(PyObject* self) {
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  if (payload_of(self).thread != current_thread_id()) return raise(programming_error(kWrongThread));
  return Py_NewRef(self);
}

constexpr const char* kExitArgs[] = {"_exc_type", "_exc_value", "_traceback"};

PyObject* db_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"__exit__", "Database", kExitArgs, 0, {}};
  Borrow b;
  if (!close_allowed(self, b)) return nullptr;
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  close_payload(self);
  Py_RETURN_FALSE;
}

PyObject* db_is_closed(PyObject* self) {
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  return PyBool_FromLong(!payload_of(self).handle);
}

PyObject* db_repr(PyObject* self) {
  Borrow b = call_borrow(self);
  if (!b) return nullptr;
  return PyUnicode_FromString(payload_of(self).handle ? "Database(open)" : "Database(closed)");
}

// The Memory object is the one Python reference a Database holds; a cycle
// through its models leads back here when one of them reaches the Database.
int db_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(payload_of(self).memory.get());
  return 0;
}

// A call in flight (a borrow held) keeps the Memory object: the cycle is left
// whole for a later collection. The handle goes with the object.
int db_clear(PyObject* self) {
  if (borrow_of(self).load(std::memory_order_acquire) != 0) return 0;
  PyRef dropped = std::move(payload_of(self).memory);
  destruction_guard([&] { dropped = PyRef(); });
  return 0;
}

constexpr GcSlots database_gc{&db_traverse, &db_clear};

// Destruction on any thread: no thread check; the references go without the
// GIL, like close.
void db_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  destruction_guard([&] { close_payload(self); });
  dealloc_instance<DatabasePayload>(self);
}

PyMethodDef methods[] = {
    {"execute", fast_method<db_execute>(), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, sql, params=None)\n--\n\nExecute one statement (optionally with positional "
     "`$1..$N` params). Returns\nrows-affected (int), a `QueryResult`, or `None`."},
    {"query", fast_method<db_query>(), METH_FASTCALL | METH_KEYWORDS,
     "query($self, sql, params=None)\n--\n\nRun a query (optionally with positional params) and "
     "return all rows."},
    {"execute_script", fast_method<db_execute_script>(), METH_FASTCALL | METH_KEYWORDS,
     "execute_script($self, sql)\n--\n\nExecute `;`-separated statements; returns one result per "
     "completed statement.\nStops and raises at the first error (completed statements persist)."},
    {"set_cancel", fast_method<db_set_cancel>(), METH_FASTCALL | METH_KEYWORDS,
     "set_cancel($self, token=None)\n--\n\nInstall a token for subsequent SQL, memory, and "
     "integrity work on every\nhandle sharing this database, or clear it. A tripped token stays "
     "tripped."},
    {"tables", noargs_method<db_tables>(), METH_NOARGS,
     "tables($self)\n--\n\nNames of the user tables."},
    {"in_transaction", noargs_method<db_in_transaction>(), METH_NOARGS,
     "in_transaction($self)\n--\n\nWhether an explicit transaction is open."},
    {"memory", noargs_method<db_memory>(), METH_NOARGS,
     "memory($self)\n--\n\nThe memory engine over this database: the same `Memory` object on "
     "every call."},
    {"memory_maintenance", noargs_method<db_memory_maintenance>(), METH_NOARGS,
     "memory_maintenance($self)\n--\n\nOpen model-free inventory, verification, and erasure for "
     "existing memory data."},
    {"persist_ann_index", fast_method<db_ann_method<kPersistAnnIndex>>(),
     METH_FASTCALL | METH_KEYWORDS,
     "persist_ann_index($self, table, column)\n--\n\nFreeze the ANN index for a VECTOR `column` "
     "of `table` into a persisted\nsegment so a later cold open LOADs it instead of rebuilding by "
     "full scan.\nReturns the segment manifest dict."},
    {"ann_cache_status", fast_method<db_ann_method<kAnnCacheStatus>>(),
     METH_FASTCALL | METH_KEYWORDS,
     "ann_cache_status($self, table, column)\n--\n\nHow a VECTOR `column`'s ANN queries are "
     "served: `None` if nothing is cached,\notherwise the source dict with a \"generation\" int "
     "added."},
    {"close", noargs_method<db_close>(), METH_NOARGS,
     "close($self)\n--\n\nRelease this handle's connection and database reference. Later calls "
     "raise.\nOther handles over the same file are unaffected; the file is released once\nthe "
     "last of them, and any memory or maintenance capability they built, has dropped."},
    {"__enter__", noargs_method<db_enter>(), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fast_method<db_exit>(), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"is_closed", &getter_entry<db_is_closed>, nullptr,
     "True once `close` has run on this handle; other handles are unaffected.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class's own methods followed by the administration methods, built once.
PyMethodDef* all_methods() {
  static std::vector<PyMethodDef> merged = [] {
    std::vector<PyMethodDef> out(std::begin(methods), std::end(methods) - 1);  // without the sentinel
    for (const PyMethodDef& m : database_admin_methods()) out.push_back(m);
    out.push_back({nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return merged.data();
}

const ClassRecord record{
    "builtins.Database",
    "An open encrypted database with one long-lived connection, so transaction\nstate persists "
    "across calls.\n\nOperations are pinned to the thread that created the handle; final "
    "destruction\nis safe on any thread.",
    all_methods(),
    properties,
    nullptr,
    &repr_entry<db_repr>,
    nullptr,
    &db_dealloc,
    static_cast<int>(sizeof(Self)),
};

PyTypeObject* g_type = nullptr;

// ---- connect ----

constexpr const char* kConnectPositional[] = {"path"};
constexpr KeywordOnly kConnectKeywords[] = {
    {"key", true}, {"create", false}, {"region_keys", false}, {"options", false}};

PyObject* connect_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"connect", nullptr, kConnectPositional, 0, kConnectKeywords};
  PyObject* a[5];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  ConnectRequest request;
  if (!is_absent(a[0])) {
    std::string path;
    if (!extract_str(a[0], "path", path)) return nullptr;
    if (path.find('\0') != std::string::npos) {  // would silently name another file
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      add_argument_note("path");
      return nullptr;
    }
    request.path = std::move(path);
  }
  if (!PyUnicode_Check(a[1])) {
    std::string unused;
    extract_str(a[1], "key", unused);  // sets the conversion error
    return nullptr;
  }
  Py_ssize_t key_size = 0;
  const char* key = PyUnicode_AsUTF8AndSize(a[1], &key_size);
  if (key == nullptr) {
    add_argument_note("key");
    return nullptr;
  }
  request.passphrase = SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(key),
                                              static_cast<std::size_t>(key_size)));
  if (!is_absent(a[2])) {
    bool create = false;
    if (!extract_bool(a[2], "create", create)) return nullptr;
    request.create = create;
  }
  if (a[3] != nullptr && !extract_bool(a[3], "region_keys", request.region_keys)) return nullptr;
  if (!is_absent(a[4])) {
    if (!check_instance(a[4], database_options_type(), "DatabaseOptions", "options")) {
      return nullptr;
    }
    OpenOptions options;
    if (!database_options_of(a[4], "options", options)) return nullptr;
    request.options = options;
  }
  PyTypeObject* type = database_type();
  // Whether this connect makes the file: once made, it stays, even when a
  // signal handler raises meanwhile.
  const bool creates = !is_in_memory(request.path) &&
                       (request.create.value_or(false) ||
                        (!request.create && ::access(request.path->c_str(), F_OK) != 0));
  Result<Connected, PendingError> connected = run_without_gil([&] {
    auto r = connect_database(request);
    request.passphrase.clear();
    return r;
  });
  if (!connected) return raise(connected.error());
  DatabasePayload payload{connected->thread, std::move(connected->handle), PyRef()};
  PyObject* db = create_instance(type, std::move(payload));
  return creates ? note_effect_if_interrupted(db, "the database file was created") : db;
}

}  // namespace

PyTypeObject* database_type() { return class_type(record, g_type, &database_gc); }

Borrow database_call_borrow(PyObject* self) { return call_borrow(self); }

std::shared_ptr<DatabaseHandle> database_checked_handle(PyObject* self) { return check_thread(self); }

PyMethodDef connect_function = {
    "connect", fast_method<connect_body>(), METH_FASTCALL | METH_KEYWORDS,
    "connect(path=None, *, key, create=None, region_keys=False, options=None)\n--\n\n"
    "Open or create an encrypted database. `path=None` (or `\":memory:\"`) is in-memory;\n"
    "`create=None` opens an existing file else creates a new one. `region_keys=True`\n"
    "enables per-region wrap keys (required for encrypted memory regions). `options`\n"
    "is a `DatabaseOptions` of create-time security/durability knobs."};

}  // namespace orvanta::python
