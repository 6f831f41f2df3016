#include "python/database/open_registry.h"

#include <limits.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "common/never_destroyed.h"
#include "common/process_id.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/unfinished_create.h"
#include "crypto/blake3_hash.h"
#include "crypto/key_file.h"
#include "crypto/random.h"
#include "mem/engine.h"
#include "python/database/sql_session.h"
#include "python/thread_id.h"

namespace orvanta::python {

DatabaseHandle::DatabaseHandle(std::shared_ptr<DatabaseCore> e, std::unique_ptr<SqlSession> c)
    : engine(std::move(e)), token(std::make_shared<LivenessToken>()), connection(std::move(c)) {}

// The connection goes before the engine reference (it holds its own).
DatabaseHandle::~DatabaseHandle() { connection.reset(); }

namespace {

using Digest = std::array<std::uint8_t, 32>;

struct OpenPathEntry {
  std::weak_ptr<DatabaseCore> engine;
  std::weak_ptr<mem::Memory> memory;  // the shared memory engine, once one exists
  std::weak_ptr<LivenessToken> handle_token;
  std::uint64_t handle_thread = 0;
  Digest key_file_digest{};
  Digest passphrase_digest{};
};

struct OpenPathRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, OpenPathEntry> entries;  // canonical path -> entry
  std::int64_t process = current_process_id();             // whose engines `entries` holds
};

// Never freed: outlives every thread. A forked child gets a fresh one: the
// parent's may be held, or halfway through an update, by a thread that the
// child does not have (a connect deriving its key), and its engines are the
// parent's anyway. The old one is left as it is.
std::atomic<OpenPathRegistry*> g_registry{nullptr};

void fresh_registry_in_child() noexcept {
  if (g_registry.load(std::memory_order_relaxed) == nullptr) return;
  auto* fresh = new OpenPathRegistry();
  fresh->process = -1;  // so that the first connect forgets this thread's handles too
  g_registry.store(fresh, std::memory_order_relaxed);
}

OpenPathRegistry& registry() {
  static OpenPathRegistry* const first = [] {
    auto* r = new OpenPathRegistry();
    g_registry.store(r, std::memory_order_release);
    (void)::pthread_atfork(nullptr, nullptr, fresh_registry_in_child);
    return r;
  }();
  (void)first;
  return *g_registry.load(std::memory_order_acquire);
}

// The calling thread's sessions by canonical path; touched only by its own
// thread, under the registry mutex.
std::unordered_map<std::string, std::weak_ptr<DatabaseHandle>>& thread_handles() {
  thread_local std::unordered_map<std::string, std::weak_ptr<DatabaseHandle>> map;
  return map;
}

// Keys the passphrase digests; drawn once, never stored or shown.
const SecretKey32& registry_digest_key() {
  static const NeverDestroyed<SecretKey32> key(random_key());
  return *key;
}

Digest passphrase_digest(const SecretBuffer& passphrase) {
  return blake3_keyed_hash(registry_digest_key().span(), passphrase.span());
}

bool digests_equal(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Digest, PendingError> digest_key_file(const std::string& path) {
  auto fd = open_regular_file(path, false);
  if (!fd) return std::unexpected(storage_error_to_py(StorageError(fd.error())));
  Blake3Hasher hasher;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto n = read_some(fd->get(), buffer);
    if (!n) return std::unexpected(storage_error_to_py(StorageError(n.error())));
    if (*n == 0) break;
    hasher.update(std::span(buffer.data(), *n));
  }
  return hasher.finalize();
}

// The digest of the key file the engine holds: the bytes it read at open, or
// wrote at create (a key file that parses serialises back to its bytes). A
// create that succeeded must not fail afterwards on a read of its own files.
Digest digest_engine_key_file(DatabaseCore& engine) {
  KeyFileState& state = engine.key_file_state();
  std::lock_guard guard(state.lock);
  const KeyFileImage image = state.record.serialize();
  Blake3Hasher hasher;
  hasher.update(image);
  return hasher.finalize();
}

std::optional<std::string> canonical_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

Result<std::shared_ptr<DatabaseHandle>, PendingError> new_database_handle(
    std::shared_ptr<DatabaseCore> engine) {
  auto session = open_sql_session(engine);
  if (!session) return std::unexpected(sql_error_to_py(session.error()));
  return std::make_shared<DatabaseHandle>(std::move(engine), std::move(*session));
}

// The calling thread's handle for `engine` (runs under the registry mutex).
Result<Connected, PendingError> open_handle(OpenPathRegistry& reg,
                                            const std::optional<std::string>& canonical,
                                            std::shared_ptr<DatabaseCore> engine) {
  const std::uint64_t me = current_thread_id();
  if (!canonical) {
    auto handle = new_database_handle(std::move(engine));
    if (!handle) return std::unexpected(std::move(handle.error()));
    return Connected{std::move(*handle), me};
  }
  auto& map = thread_handles();
  std::shared_ptr<DatabaseHandle> handle;
  if (auto it = map.find(*canonical); it != map.end()) {
    auto live = it->second.lock();
    if (live && live->engine == engine) handle = std::move(live);
  }
  if (!handle) {
    auto made = new_database_handle(std::move(engine));
    if (!made) return std::unexpected(std::move(made.error()));
    handle = std::move(*made);
    map[*canonical] = handle;
  }
  if (auto it = reg.entries.find(*canonical); it != reg.entries.end()) {
    it->second.handle_token = handle->token;
    it->second.handle_thread = me;
  }
  return Connected{std::move(handle), me};
}

DatabaseBuilder make_builder(std::string path, const ConnectRequest& request) {
  DatabaseBuilder builder(std::move(path));
  builder.passphrase(request.passphrase.span());
  builder.region_keys = request.region_keys;
  builder.cache_size = 256;
  builder.pbkdf2_iterations = kPbkdf2DefaultIterations;
  builder.kdf = KdfId::Argon2id;
  builder.argon2_profile = Argon2Profile::Desktop;
  builder.sync_mode = SyncMode::Full;
  builder.secure_delete = false;
  builder.audit = AuditSettings{true, 10485760, 3};
  if (const auto& o = request.options) {
    builder.secure_delete = o->secure_delete;
    if (o->cache_size) builder.cache_size = *o->cache_size;
    if (o->sync_mode) builder.sync_mode = *o->sync_mode;
    if (o->kdf) builder.kdf = *o->kdf;
    if (o->pbkdf2_iterations) builder.pbkdf2_iterations = *o->pbkdf2_iterations;
    if (o->argon2_profile) builder.argon2_profile = *o->argon2_profile;
  }
  return builder;
}

// Sharing an engine this process already holds open for `canonical`.
Result<Connected, PendingError> share_engine(OpenPathRegistry& reg, OpenPathEntry& entry,
                                             const std::string& canonical,
                                             std::shared_ptr<DatabaseCore> engine,
                                             const ConnectRequest& request) {
  const std::string& shown = *request.path;
  auto key_digest = digest_key_file(engine->key_file_path());
  if (!key_digest) return std::unexpected(std::move(key_digest.error()));
  const Digest pass_digest = passphrase_digest(request.passphrase);
  bool accepted = false;
  if (digests_equal(*key_digest, entry.key_file_digest)) {
    accepted = digests_equal(pass_digest, entry.passphrase_digest);
  } else {
    auto verified = engine->verify_passphrase(request.passphrase.span());
    if (!verified) return std::unexpected(storage_error_to_py(verified.error()));
    accepted = *verified;
  }
  if (!accepted) {
    return std::unexpected(new_exception(
        ExceptionKind::Encryption,
        fmt::format("wrong passphrase for {}, which this process already holds open", shown)));
  }
  entry.key_file_digest = *key_digest;
  entry.passphrase_digest = pass_digest;

  if (!entry.handle_token.expired() && entry.handle_thread != current_thread_id()) {
    return std::unexpected(programming_error(fmt::format(
        "{} is open on another thread of this process. A connection belongs to the thread that "
        "opened it, so open it once and dispatch work to that thread, or pass a Memory or "
        "MemoryMaintenance capability, which any thread may use.",
        shown)));
  }
  if (request.create == true) {
    return std::unexpected(programming_error(fmt::format(
        "{} is already open in this process, so `create=True` cannot be honoured. Use a "
        "different path, or connect without `create`.",
        shown)));
  }
  const bool engine_region_keys = engine->region_store_keys().has_value();
  if (request.region_keys != engine_region_keys) {
    return std::unexpected(
        programming_error(fmt::format("{} is already open in this process with region_keys={}",
                                      shown, engine_region_keys ? "true" : "false")));
  }
  if (request.options) {
    return std::unexpected(programming_error(fmt::format(
        "{} is already open in this process, so `options` cannot be applied. Pass them on the "
        "first connect.",
        shown)));
  }
  return open_handle(reg, canonical, std::move(engine));
}

void sweep_dead(OpenPathRegistry& reg) {
  std::erase_if(reg.entries, [](const auto& kv) { return kv.second.engine.expired(); });
  std::erase_if(thread_handles(), [](const auto& kv) { return kv.second.expired(); });
}

// The handle of a newly opened engine, which is registered under its path.
Result<Connected, PendingError> register_engine(OpenPathRegistry& reg, const ConnectRequest& request,
                                                std::shared_ptr<DatabaseCore> engine) {
  const auto canonical = canonical_path(engine->path());
  if (!canonical) return open_handle(reg, std::nullopt, std::move(engine));
  sweep_dead(reg);
  OpenPathEntry entry;
  entry.engine = engine;
  entry.handle_thread = current_thread_id();
  entry.key_file_digest = digest_engine_key_file(*engine);
  entry.passphrase_digest = passphrase_digest(request.passphrase);
  reg.entries[*canonical] = std::move(entry);
  return open_handle(reg, canonical, std::move(engine));
}

Result<Connected, PendingError> open_or_create(OpenPathRegistry& reg,
                                               const ConnectRequest& request) {
  const std::string& path = *request.path;
  DatabaseBuilder builder = make_builder(path, request);
  bool create = false;
  if (request.create) {
    create = *request.create;
  } else {
    // The remains of a create that never finished are no database: the
    // create replaces them.
    create = path_awaits_create(path);
  }
  // An open is recorded in the audit log only once the SQL session is open
  // too: a catalog that cannot be read fails the connect with every file as
  // it was.
  auto opened = create ? std::move(builder).create() : std::move(builder).open_pending();
  if (!opened) return std::unexpected(storage_error_to_py(opened.error()));
  std::shared_ptr<DatabaseCore> engine = std::move(*opened);
  auto connected = register_engine(reg, request, engine);
  if (!connected) return connected;  // drops the engine
  if (auto finished = engine->finish_open(); !finished)
    return std::unexpected(storage_error_to_py(finished.error()));
  return connected;
}

// In a process forked from the one that filled the registry, its engines
// are the parent's and are never shared: the entries are forgotten (the
// engines stay with whoever still holds them), so that a connect opens the
// file afresh and meets the parent's lock like any other process.
void forget_parent_engines(OpenPathRegistry& reg) {
  const std::int64_t me = current_process_id();
  if (reg.process == me) return;
  reg.entries.clear();
  thread_handles().clear();
  reg.process = me;
}

}  // namespace

bool is_in_memory(const std::optional<std::string>& path) {
  return !path || path->empty() || *path == ":memory:";
}

Result<Connected, PendingError> connect_database(ConnectRequest& request) {
  OpenPathRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  forget_parent_engines(reg);
  if (is_in_memory(request.path)) {
    DatabaseBuilder builder = make_builder(std::string(), request);
    auto engine = std::move(builder).create_in_memory();
    if (!engine) return std::unexpected(storage_error_to_py(engine.error()));
    return open_handle(reg, std::nullopt, std::move(*engine));
  }
  if (const auto canonical = canonical_path(*request.path)) {
    if (auto it = reg.entries.find(*canonical); it != reg.entries.end()) {
      if (auto engine = it->second.engine.lock()) {
        return share_engine(reg, it->second, *canonical, std::move(engine), request);
      }
      reg.entries.erase(it);
    }
  }
  return open_or_create(reg, request);
}

namespace {

// The live shared engine of `canonical`, if any (registry mutex held).
std::shared_ptr<mem::Memory> registered_memory(OpenPathRegistry& reg, const std::string& canonical) {
  auto it = reg.entries.find(canonical);
  return it == reg.entries.end() ? nullptr : it->second.memory.lock();
}

}  // namespace

Result<std::shared_ptr<mem::Memory>, mem::MemoryError> shared_memory_engine(
    const std::shared_ptr<DatabaseCore>& core) {
  OpenPathRegistry& reg = registry();
  const auto canonical = canonical_path(core->path());
  if (canonical) {
    std::lock_guard lock(reg.mutex);
    if (auto shared = registered_memory(reg, *canonical)) return shared;
  }
  auto opened = mem::Memory::open(core);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<mem::Memory> engine = std::move(*opened);
  if (!canonical) return engine;
  std::shared_ptr<mem::Memory> unused;  // released after the mutex
  std::lock_guard lock(reg.mutex);
  if (auto shared = registered_memory(reg, *canonical)) {
    unused = std::exchange(engine, std::move(shared));
    return engine;
  }
  if (auto it = reg.entries.find(*canonical); it != reg.entries.end()) {
    if (it->second.engine.lock() == core) it->second.memory = engine;
  }
  return engine;
}

}  // namespace orvanta::python
