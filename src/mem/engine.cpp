/*
 * Opens the memory engine over a database core, takes it down again, and serves its connection
 * leases and model slots. Opening prepares the tables, builds the engine with its listeners
 * registered, then runs the repairs in a fixed order; the first failure ends the open and destroys
 * the engine built so far.
 */
#include "mem/engine.h"

#include <mutex>

#include "core/background_builds.h"
#include "core/database_core.h"
#include "mem/change_listeners.h"
#include "mem/connection_pool.h"
#include "mem/edges/reconcile.h"
#include "mem/edges/similarity_check.h"
#include "mem/memory_schema.h"
#include "mem/model_interfaces.h"
#include "mem/recall/access_stamps.h"
#include "mem/regions/key_store_records.h"
#include "mem/regions/open_repairs.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

namespace {

// The idempotency scan of an open, on a connection of its own.
Result<void, MemoryError> clean_idempotency_at_open(const std::shared_ptr<DatabaseCore>& core) {
  sql::session::Connection connection = ORV_TRY(open_connection(core));
  const std::vector<IdempotencyCleanup> cleanups = ORV_TRY(find_orphan_idempotency(connection));
  if (cleanups.empty()) return {};
  return cleanup_idempotency(connection, cleanups);
}

}  // namespace

// Members are initialised in declaration order, so shared_ must stay declared ahead of the two
// listeners that are built from it.
Memory::Memory(Token, std::shared_ptr<DatabaseCore> core)
    : core_(std::move(core)),
      shared_(std::make_shared<MemoryShared>()),
      region_listener_(std::make_shared<MemoryRegionListener>(shared_)),
      atom_listener_(std::make_shared<MemoryAtomListener>(shared_)),
      pending_accesses_(std::make_unique<PendingAccesses>()),
      connections_(std::make_shared<ConnectionPool>()),
      builds_(std::make_unique<BackgroundBuilds>()) {
  core_->add_region_listener(region_listener_);
  core_->add_atom_listener(atom_listener_);
}

Memory::~Memory() {
  // Left to themselves, members would be destroyed in reverse declaration order, with core_ last.
  // The explicit calls stop the builds while the core is still there and release it before the
  // shared state and the models.
  builds_->close();
  connections_->close();
  connections_.reset();
  core_.reset();
  shared_.reset();
  region_listener_.reset();
  atom_listener_.reset();
  reranker_.set(RerankerSetting{});
  std::lock_guard<std::mutex> hold(max_id_cache_.mutex);
  max_id_cache_.tables.clear();
}

Result<std::unique_ptr<Memory>, MemoryError> Memory::open(std::shared_ptr<DatabaseCore> core) {
  ORV_TRY(prepare_memory_tables(core));
  // From here a failure drops the engine: the core reference goes with it
  // and the registered listeners die, to be pruned at the next registration.
  auto memory = std::make_unique<Memory>(Token{}, std::move(core));
  // `core` was moved from above and is null by now, so each later step goes through memory->core_.
  install_key_store_creation_checks(memory->core_);
  // Comes before the presence tests below, so that they see the key stores as this step leaves
  // them.
  ORV_TRY(discard_unfinished_key_stores(memory->core_));
  if (region_key_store_present(*memory->core_)) {
    ORV_TRY(check_encrypted_region_keys(memory->core_));
  }
  if (atom_key_store_present(*memory->core_)) ORV_TRY(reconcile_at_open(memory->core_));
  if (region_key_store_present(*memory->core_)) {
    // Needs the finished engine, since drop_region is a member. One region that cannot be dropped
    // fails the whole open.
    for (const std::string& name : ORV_TRY(regions_with_erased_keys(memory->core_)))
      ORV_TRY(memory->drop_region(name));
  }
  ORV_TRY(clean_idempotency_at_open(memory->core_));
  ORV_TRY(check_similarity_web(memory->core_));
  return memory;
}

int Memory::visit_held_objects(HeldObjectVisit visit, void* context) const {
  {
    // The mutex stays held during the embedder visits, so `visit` must not lock it again; the
    // block ends before the reranker is walked.
    std::unique_lock<std::mutex> hold(shared_->mutex, std::try_to_lock);
    // Returning here skips the reranker as well, although its slot is not guarded by this mutex.
    if (!hold.owns_lock()) return 0;
    for (const auto& [name, entry] : shared_->registry) {
      if (!entry.embedder || entry.embedder.use_count() != 1) continue;
      if (const int stopped = entry.embedder->visit_held_objects(visit, context)) return stopped;
    }
  }
  return reranker_.visit_held_objects(visit, context);
}

Result<PooledConnection, MemoryError> Memory::lease_connection() const {
  return connections_->lease(core_);
}

void Memory::set_reranker(std::shared_ptr<Reranker> reranker, RerankStrategy strategy,
                          float rrf_k) {
  reranker_.set(RerankerSetting{std::move(reranker), strategy, rrf_k});
}

}  // namespace orvanta::mem
