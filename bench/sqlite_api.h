// SQLite and SQLCipher through one set of C entry points, for the benches
// that run both beside ours. SQLite is linked; SQLCipher is loaded at run
// time (libsqlcipher.so.0, installed without headers), its symbols kept apart
// from SQLite's (RTLD_DEEPBIND), and uses SQLite's types and constants: the
// two libraries share one C interface.
#pragma once

#include <dlfcn.h>
#include <sqlite3.h>

#include <optional>
#include <type_traits>

namespace bench_sqlite {

struct SqliteApi {
  int (*open)(const char*, sqlite3**) = nullptr;
  int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
  int (*prepare)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
  int (*step)(sqlite3_stmt*) = nullptr;
  int (*reset)(sqlite3_stmt*) = nullptr;
  int (*bind_int64)(sqlite3_stmt*, int, sqlite3_int64) = nullptr;
  int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*)) = nullptr;
  int (*bind_blob)(sqlite3_stmt*, int, const void*, int, void (*)(void*)) = nullptr;
  int (*bind_parameter_count)(sqlite3_stmt*) = nullptr;
  int (*column_bytes)(sqlite3_stmt*, int) = nullptr;
  int (*finalize)(sqlite3_stmt*) = nullptr;
  void (*free)(void*) = nullptr;
  int (*close)(sqlite3*) = nullptr;
};

inline SqliteApi linked_sqlite() {
  return SqliteApi{sqlite3_open,        sqlite3_exec,       sqlite3_prepare_v2,
                   sqlite3_step,        sqlite3_reset,      sqlite3_bind_int64,
                   sqlite3_bind_text,   sqlite3_bind_blob,  sqlite3_bind_parameter_count,
                   sqlite3_column_bytes, sqlite3_finalize,  sqlite3_free,
                   sqlite3_close};
}

// Empty when the library or one of its entry points is missing.
inline std::optional<SqliteApi> loaded_sqlcipher() {
  void* lib = dlopen("libsqlcipher.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (lib == nullptr) return std::nullopt;
  SqliteApi api;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    return fn != nullptr;
  };
  const bool all = bind(api.open, "sqlite3_open") && bind(api.exec, "sqlite3_exec") &&
                   bind(api.prepare, "sqlite3_prepare_v2") && bind(api.step, "sqlite3_step") &&
                   bind(api.reset, "sqlite3_reset") && bind(api.bind_int64, "sqlite3_bind_int64") &&
                   bind(api.bind_text, "sqlite3_bind_text") && bind(api.bind_blob, "sqlite3_bind_blob") &&
                   bind(api.bind_parameter_count, "sqlite3_bind_parameter_count") &&
                   bind(api.column_bytes, "sqlite3_column_bytes") &&
                   bind(api.finalize, "sqlite3_finalize") && bind(api.free, "sqlite3_free") &&
                   bind(api.close, "sqlite3_close");
  if (!all) return std::nullopt;
  return api;
}

}  // namespace bench_sqlite
