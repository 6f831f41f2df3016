// Opening databases from Python: the process-wide registry of open database
// files, the per-thread map of SQL sessions, and the DatabaseHandle that a
// Python Database object holds.
//
// Layer: python (engine side: no Python.h). Everything here runs with the GIL
// released; connect_database() takes the registry mutex for its whole run.
//
// One engine per database file per process: the registry maps the canonical
// path of each open file to a weak reference to its engine, so a second
// connect shares the engine instead of failing on the file lock. One session
// per thread and file: every Database object a thread opens on one file
// shares one handle (one connection, one transaction state).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "crypto/passphrase_kdf.h"
#include "python/pending_error.h"
#include "txn/sync_mode.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::mem {
class Memory;
class MemoryError;
}  // namespace orvanta::mem

namespace orvanta::python {

class SqlSession;

// An empty object whose weak references tell whether a handle is alive.
struct LivenessToken {};

// One thread's SQL session over one engine.
struct DatabaseHandle {
  std::shared_ptr<DatabaseCore> engine;
  std::shared_ptr<LivenessToken> token;
  std::mutex lock;  // held exactly while the connection is in use
  std::unique_ptr<SqlSession> connection;

  DatabaseHandle(std::shared_ptr<DatabaseCore> e, std::unique_ptr<SqlSession> c);
  ~DatabaseHandle();
};

// The settings of a DatabaseOptions object; unset fields keep the defaults.
struct OpenOptions {
  bool secure_delete = false;
  std::optional<std::uint64_t> cache_size;   // pages
  std::optional<SyncMode> sync_mode;
  std::optional<KdfId> kdf;
  std::optional<std::uint32_t> pbkdf2_iterations;
  std::optional<Argon2Profile> argon2_profile;
};

struct ConnectRequest {
  std::optional<std::string> path;  // none, "" or ":memory:": in memory
  SecretBuffer passphrase;          // wiped when the request goes
  std::optional<bool> create;       // none: open if the path exists, else create
  bool region_keys = false;
  std::optional<OpenOptions> options;
};

struct Connected {
  std::shared_ptr<DatabaseHandle> handle;
  std::uint64_t thread = 0;  // current_thread_id() of the caller
};

// Whether a connect's path names an in-memory database (none, "" or ":memory:").
bool is_in_memory(const std::optional<std::string>& path);

// The engine work of connect (GIL released): opens, creates or shares the
// engine and returns the calling thread's handle; refusals and engine errors
// come back as the exceptions to raise.
Result<Connected, PendingError> connect_database(ConnectRequest& request);

// The memory engine over `core` (GIL released): the one this process already
// shares for the core's file while it has a holder, else a new one, which is
// shared from then on when the file's entry still names `core`. A database
// without a file gets a new engine every time. The registry mutex is never
// held while an engine opens.
Result<std::shared_ptr<mem::Memory>, mem::MemoryError> shared_memory_engine(
    const std::shared_ptr<DatabaseCore>& core);

}  // namespace orvanta::python
