// Database administration methods. Passphrases are copied into wiping
// buffers before the GIL is released and wiped when the call ends.
#include "python/database/database_admin.h"

#include <array>
#include <string>
#include <vector>

#include "common/secret_buffer.h"
#include "core/database_core.h"
#include "core/key_restore.h"
#include "python/arg_binder.h"
#include "python/classes.h"
#include "python/entries.h"
#include "python/errors.h"
#include "python/signal_watch.h"
#include "txn/integrity_issue.h"
#include "txn/txn_manager.h"

namespace orvanta::python {
namespace {

// A str argument as UTF-8 bytes in a wiping buffer.
bool extract_secret(PyObject* o, const char* name, SecretBuffer& out) {
  if (!PyUnicode_Check(o)) {
    // Receives nothing secret: this branch is reached only when the argument is not a str, so no
    // passphrase text lands in a string that is not wiped.
    std::string unused;
    return extract_str(o, name, unused);  // sets the conversion error
  }
  Py_ssize_t size = 0;
  // The returned pointer belongs to the str object: it must not be freed, and it stays valid while
  // the caller holds the argument. The size counts bytes, not characters, so "é" gives 2.
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (text == nullptr) {
    add_argument_note(name);
    return false;
  }
  // The length comes from size rather than from a terminator, so a passphrase may contain a NUL
  // and keeps the bytes after it, unlike a path.
  out = SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(size)));
  return true;
}

// A path argument: a str without NUL bytes (which would silently name another file).
bool extract_path(PyObject* o, const char* name, std::string& out) {
  if (!extract_str(o, name, out)) return false;
  // The search covers the whole string, not just the part a C call would see: "a\0b" has size 3
  // and the NUL is found at index 1, where a C string would end after "a". On this failure `out`
  // is already filled, so callers must go by the return value.
  if (out.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    add_argument_note(name);
    return false;
  }
  return true;
}

// The engine of a checked Database, or nullptr with the error set.
std::shared_ptr<DatabaseCore> checked_engine(PyObject* self) {
  auto handle = database_checked_handle(self);
  // Copies the engine reference out before the local handle goes, so the caller keeps the engine
  // alive without holding the handle. The null case needs no error of its own, since the handle
  // check has set one for a forked process, a wrong thread or a closed object.
  return handle ? handle->engine : nullptr;
}

// Runs `work()` with the GIL released; the engine reference is dropped before
// the GIL comes back (dropping the last one may close files).
template <class Work>
auto without_gil(std::shared_ptr<DatabaseCore> engine, Work&& work) {
  // Built before the GIL is released, and it stays in scope until after run_without_gil has
  // returned.
  const SignalWatch watch(engine.get(), CallKind::Engine);
  // Code inside `work` runs without the GIL, so it must not touch Python objects. Callers convert
  // arguments beforehand and build the Python result afterwards.
  return run_without_gil([&] {
    auto result = work(*engine);
    // The result is already held by value here. A `work` must therefore return something that owns
    // its data, not a view into the engine, because this may be the engine's last reference.
    engine.reset();
    return result;
  });
}

PyObject* none_or_raise(const Result<void, StorageError>& r) {
  if (!r) return raise(storage_error_to_py(r.error()));
  Py_RETURN_NONE;
}

// Sets d[key] = value, stealing value; false on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // Ownership is taken before any test, so the value is released on each path; the dict adds its
  // own reference when it stores it. A null value means that its constructor failed with an
  // exception set, which is why calls can nest the constructor in the argument.
  PyRef v = PyRef::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// ---- stats ----

PyObject* db_stats(PyObject* self) {
  // Held until the method returns, so a close on another thread is refused while the call runs. It
  // must come before the handle is looked up.
  Borrow b = database_call_borrow(self);
  if (!b) return nullptr;
  auto engine = checked_engine(self);
  if (!engine) return nullptr;
  // A copy of the figures, taken with the GIL held; the dict below is built from it without going
  // back to the engine.
  const DatabaseStats s = engine->txn_manager().stats();
  PyRef d = PyRef::steal(PyDict_New());
  // The chain stops at the first failure, so no further Python object is created while an
  // exception is pending, and the partly filled dict is released by its PyRef.
  if (!d || !put(d.get(), "tree_depth", PyLong_FromUnsignedLong(s.tree_depth)) ||
      !put(d.get(), "entry_count", PyLong_FromUnsignedLongLong(s.entry_count)) ||
      !put(d.get(), "total_pages", PyLong_FromUnsignedLong(s.total_pages)) ||
      !put(d.get(), "high_water_mark", PyLong_FromUnsignedLong(s.high_water_mark)) ||
      !put(d.get(), "merkle_root",
           PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.merkle_root.data()),
                                     static_cast<Py_ssize_t>(s.merkle_root.size())))) {
    return nullptr;
  }
  return d.release();
}

// ---- integrity_check ----

PyObject* str_of(std::string_view s) {
  // The length is passed along because a view need not end in a NUL. Python copies the text, so a
  // view of a temporary is enough. Bytes that are not valid UTF-8 give null with an exception set.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

constexpr const char* kQuiet[] = {"quiet"};

PyObject* db_integrity_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"integrity_check", "Database", kQuiet, 0, {}};
  Borrow b = database_call_borrow(self);
  if (!b) return nullptr;
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  bool quiet = false;
  // An omitted argument leaves the slot null and quiet stays false. An explicit None is not
  // treated as omitted here but goes to extract_bool.
  if (a[0] != nullptr && !extract_bool(a[0], "quiet", quiet)) return nullptr;
  auto engine = checked_engine(self);
  if (!engine) return nullptr;
  // The core check runs under the token in force on this thread and appends
  // the audit event unless quiet (skipped without an audit log).
  auto report = without_gil(std::move(engine), [quiet](DatabaseCore& e) { return e.check_integrity(quiet); });
  // Raises only when the check itself could not be carried out. Damage that it found is not an
  // exception: it comes back as entries in `errors` with `ok` False.
  if (!report) return raise(storage_error_to_py(report.error()));

  std::size_t tampered = 0;
  PyRef errors = PyRef::steal(PyList_New(0));
  if (!errors) return nullptr;
  for (const IntegrityIssue& issue : report->issues) {
    const bool t = means_altered_bytes(issue.kind());
    tampered += t ? 1 : 0;
    PyRef finding = PyRef::steal(PyDict_New());
    // Both the list and the dict calls take their own references, so `finding` can release its own
    // at the end of each round.
    if (!finding || !put(finding.get(), "kind", str_of(issue.name())) ||
        !put(finding.get(), "message", str_of(issue.message())) ||
        !put(finding.get(), "tampered", PyBool_FromLong(t)) || PyList_Append(errors.get(), finding.get()) < 0) {
      return nullptr;
    }
  }
  PyRef d = PyRef::steal(PyDict_New());
  // `ok` depends on there being no findings at all, not on the tampered count. Three findings of
  // which two mean altered bytes give ok False, error_count 3 and tampered_count 2; a single
  // finding of another kind gives ok False with tampered_count 0. `errors` is stored without put,
  // because put would steal a reference that its PyRef still owns.
  if (!d || !put(d.get(), "ok", PyBool_FromLong(report->issues.empty())) ||
      !put(d.get(), "pages_checked", PyLong_FromUnsignedLongLong(report->pages_checked)) ||
      !put(d.get(), "error_count", PyLong_FromSize_t(report->issues.size())) ||
      !put(d.get(), "tampered_count", PyLong_FromSize_t(tampered)) ||
      PyDict_SetItemString(d.get(), "errors", errors.get()) < 0) {
    return nullptr;
  }
  return d.release();
}

// ---- backup / compact ----

constexpr const char* kDest[] = {"dest"};

// One body serves both operations that write a copy to a path. Each pair of name and member
// function makes its own instance with its own static spec, so binding uses the right method name.
template <const char* Name, Result<void, StorageError> (DatabaseCore::*Op)(const std::string&)>
PyObject* db_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{Name, "Database", kDest, 1, {}};
  Borrow b = database_call_borrow(self);
  if (!b) return nullptr;
  PyObject* a[1];
  std::string dest;
  if (!bind_fastcall(spec, args, nargs, kw, a) || !extract_path(a[0], "dest", dest)) return nullptr;
  auto engine = checked_engine(self);
  if (!engine) return nullptr;
  // Capturing dest by reference works because the call finishes before this frame does, and a
  // std::string can be read without the GIL.
  return none_or_raise(without_gil(std::move(engine), [&](DatabaseCore& e) { return (e.*Op)(dest); }));
}

// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char kBackup[] = "backup";
constexpr char kCompact[] = "compact";

// ---- passphrases and key backups ----

constexpr const char* kOldNew[] = {"old", "new"};

PyObject* db_change_passphrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"change_passphrase", "Database", kOldNew, 2, {}};
  Borrow b = database_call_borrow(self);
  if (!b) return nullptr;
  PyObject* a[2];
  SecretBuffer old_pass, new_pass;
  // Evaluation runs left to right and stops at the first failure: the slots in `a` are read only
  // after binding succeeded, and a bad `old` is reported before `new` is looked at.
  if (!bind_fastcall(spec, args, nargs, kw, a) || !extract_secret(a[0], "old", old_pass) ||
      !extract_secret(a[1], "new", new_pass)) {
    return nullptr;
  }
  auto engine = checked_engine(self);
  if (!engine) return nullptr;
  auto r = without_gil(std::move(engine), [&](DatabaseCore& e) {
    auto out = e.change_passphrase(old_pass.span(), new_pass.span());
    // Cleared here instead of at scope exit, so the bytes do not linger while the thread waits to
    // get the GIL back. This happens whether `out` holds success or an error.
    old_pass.clear();
    new_pass.clear();
    return out;
  });
  // Once changed, the passphrase stays changed even if a signal handler raises meanwhile; the text
  // names that effect for the caller.
  return note_effect_if_interrupted(none_or_raise(r), "the passphrase was changed");
}

constexpr const char* kExportArgs[] = {"db_pass", "backup_pass", "dest"};

PyObject* db_export_key_backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"export_key_backup", "Database", kExportArgs, 3, {}};
  Borrow b = database_call_borrow(self);
  if (!b) return nullptr;
  PyObject* a[3];
  SecretBuffer db_pass, backup_pass;
  std::string dest;
  // The passphrases go through extract_secret and may contain a NUL, while dest goes through
  // extract_path and may not.
  if (!bind_fastcall(spec, args, nargs, kw, a) || !extract_secret(a[0], "db_pass", db_pass) ||
      !extract_secret(a[1], "backup_pass", backup_pass) || !extract_path(a[2], "dest", dest)) {
    return nullptr;
  }
  auto engine = checked_engine(self);
  if (!engine) return nullptr;
  auto r = without_gil(std::move(engine), [&](DatabaseCore& e) {
    auto out = e.export_key_backup(db_pass.span(), backup_pass.span(), dest);
    db_pass.clear();
    backup_pass.clear();
    return out;
  });
  return none_or_raise(r);
}

constexpr const char* kPassphrase[] = {"passphrase"};

PyObject* db_verify_passphrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"verify_passphrase", "Database", kPassphrase, 1, {}};
  Borrow b = database_call_borrow(self);
  if (!b) return nullptr;
  PyObject* a[1];
  SecretBuffer pass;
  if (!bind_fastcall(spec, args, nargs, kw, a) || !extract_secret(a[0], "passphrase", pass)) return nullptr;
  auto engine = checked_engine(self);
  if (!engine) return nullptr;
  auto r = without_gil(std::move(engine), [&](DatabaseCore& e) {
    auto out = e.verify_passphrase(pass.span());
    pass.clear();
    return out;
  });
  // Tests whether the check could be made, not its answer. An error raises; a result of false
  // passes this line and is returned as False.
  if (!r) return raise(storage_error_to_py(r.error()));
  return PyBool_FromLong(*r);
}

// The order is both the positional order and the index into `a`: backup is a[0] and db_path is
// a[3]. Moving a name here needs the same move in the extraction calls below.
constexpr const char* kRestoreArgs[] = {"backup", "backup_pass", "new_db_pass", "db_path"};

// Static: works on the files alone. The core holds the data file's exclusive
// lock throughout, so a database open anywhere (this process included: the
// lock belongs to the open file description) is refused as locked.
PyObject* db_restore_key_from_backup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // There is no object behind this call, so it takes no borrow and makes no thread check. Python
  // passes null as self to a static method, hence the unnamed first parameter.
  static constexpr ArgSpec spec{"restore_key_from_backup", "Database", kRestoreArgs, 4, {}};
  PyObject* a[4];
  std::string backup, db_path;
  SecretBuffer backup_pass, new_pass;
  if (!bind_fastcall(spec, args, nargs, kw, a) || !extract_path(a[0], "backup", backup) ||
      !extract_secret(a[1], "backup_pass", backup_pass) || !extract_secret(a[2], "new_db_pass", new_pass) ||
      !extract_path(a[3], "db_path", db_path)) {
    return nullptr;
  }
  // Uses run_without_gil directly, since without_gil needs an engine to watch and to drop.
  Result<void, StorageError> r = run_without_gil([&] {
    auto out = restore_key_file_from_backup(backup, backup_pass.span(), new_pass.span(), db_path);
    backup_pass.clear();
    new_pass.clear();
    return out;
  });
  return none_or_raise(r);
}

// ---- audit ----

PyObject* db_audit_log_path(PyObject* self) {
  Borrow b = database_call_borrow(self);
  if (!b) return nullptr;
  auto engine = checked_engine(self);
  if (!engine) return nullptr;
  if (!engine->has_audit() || engine->path().empty()) Py_RETURN_NONE;
  // The path is composed, not looked up on disk: "data.db" gives "data.db.orvanta-audit". The
  // temporary string lives until str_of has copied it.
  return str_of(engine->path() + ".orvanta-audit");
}

PyObject* db_verify_audit_log(PyObject* self) {
  Borrow b = database_call_borrow(self);
  if (!b) return nullptr;
  auto engine = checked_engine(self);
  if (!engine) return nullptr;
  // The whole chain across generations, then the live segment, under the
  // audit writer's lock.
  auto r = without_gil(std::move(engine), [](DatabaseCore& e) { return e.verify_audit_log(); });
  // A broken chain does not raise here; it is reported through chain_valid and chain_break_at in
  // the dict.
  if (!r) return raise(storage_error_to_py(r.error()));
  PyRef d = PyRef::steal(PyDict_New());
  // The test is for presence, not for a nonzero value, so a break at 0 is reported as 0 and not as
  // None. Both arms give a new reference, because put steals what it is handed.
  PyObject* at = r->chain_break_at ? PyLong_FromUnsignedLongLong(*r->chain_break_at) : Py_NewRef(Py_None);
  if (!d || !put(d.get(), "entries_verified", PyLong_FromUnsignedLongLong(r->entries_verified)) ||
      !put(d.get(), "chain_valid", PyBool_FromLong(r->chain_valid)) || !put(d.get(), "chain_break_at", at)) {
    return nullptr;
  }
  return d.release();
}

// These flags must go with entries made by fast_method: they tell Python to pass an argument
// array, a count and the keyword names. Entries made by noargs_method take METH_NOARGS instead.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

std::span<const PyMethodDef> database_admin_methods() {
  // Static, so the returned span stays valid after the call. The table has no null sentinel,
  // because all_methods copies these records behind the class's own and appends the sentinel
  // itself; one here would cut that list short. The part of each docstring before the "--" line is
  // what Python reads as the method's signature, so it has to match the argument names and
  // defaults used above.
  static const PyMethodDef methods[] = {
      {"stats", noargs_method<db_stats>(), METH_NOARGS,
       "stats($self)\n--\n\nStorage statistics: `{tree_depth, entry_count, total_pages, high_water_mark, "
       "merkle_root}`."},
      {"integrity_check", fast_method<db_integrity_check>(), kFast,
       "integrity_check($self, quiet=False)\n--\n\nVerify page integrity. Returns counts plus every finding's "
       "stable kind,\nmessage, and tamper classification. `quiet=True` writes no audit entry."},
      {"backup", fast_method<db_copy<kBackup, &DatabaseCore::backup>>(), kFast,
       "backup($self, dest)\n--\n\nWrite a consistent encrypted copy of the database to `dest`."},
      {"compact", fast_method<db_copy<kCompact, &DatabaseCore::compact>>(), kFast,
       "compact($self, dest)\n--\n\nWrite a compacted (free-space-reclaimed) copy of the database to `dest`."},
      {"change_passphrase", fast_method<db_change_passphrase>(), kFast,
       "change_passphrase($self, old, new)\n--\n\nRe-wrap the root key under a new passphrase (data is not "
       "re-encrypted)."},
      {"export_key_backup", fast_method<db_export_key_backup>(), kFast,
       "export_key_backup($self, db_pass, backup_pass, dest)\n--\n\nExport an encrypted key escrow (under its "
       "own `backup_pass`) for disaster\nrecovery; restore later with `restore_key_from_backup` if the DB "
       "passphrase\nis lost. Requires the current DB passphrase."},
      {"verify_passphrase", fast_method<db_verify_passphrase>(), kFast,
       "verify_passphrase($self, passphrase)\n--\n\nWhether `passphrase` unwraps this database, read from the "
       "key file."},
      {"audit_log_path", noargs_method<db_audit_log_path>(), METH_NOARGS,
       "audit_log_path($self)\n--\n\nPath of the live HMAC-chained audit segment, or `None` if disabled\n"
       "(in-memory DBs)."},
      {"verify_audit_log", noargs_method<db_verify_audit_log>(), METH_NOARGS,
       "verify_audit_log($self)\n--\n\nVerify the live audit segment's HMAC chain (on by default for file\n"
       "databases): `{entries_verified, chain_valid, chain_break_at}`. This\nsingle-segment check does not "
       "authenticate the mutable header count or\nprovide an anti-rollback guarantee."},
      {"restore_key_from_backup", fast_method<db_restore_key_from_backup>(), kFast | METH_STATIC,
       "restore_key_from_backup(backup, backup_pass, new_db_pass, db_path)\n--\n\nRecreate a key file from an "
       "escrow `backup` under `new_db_pass`, for the\ndatabase at `db_path`. Static: no open handle needed."},
  };
  return methods;
}

}  // namespace orvanta::python
