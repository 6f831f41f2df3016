#include "mem/connection_pool.h"

#include <utility>

#include "core/database_core.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "sql/session/session.h"

namespace orvanta::mem {

using sql::session::Connection;

PooledConnection::PooledConnection(std::unique_ptr<Connection> connection,
                                   std::shared_ptr<ConnectionPool> pool) noexcept
    : connection_(std::move(connection)), pool_(std::move(pool)) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection::~PooledConnection() {
  if (connection_) pool_->give_back(std::move(connection_));
}

ConnectionPool::~ConnectionPool() = default;

Result<PooledConnection, MemoryError> ConnectionPool::lease(const std::shared_ptr<DatabaseCore>& core) {
  // A fork's idle connections are its parent's: reads refuse like writes.
  ORV_CHECK(core->check_process());
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (connection) {
    // What a fresh connection would load: the catalog as of the latest
    // commit (statements refresh it themselves, but the memory engine also
    // reads table schemas between them).
    auto refreshed = connection->refresh_catalog();
    if (!refreshed) return std::unexpected(MemoryError(std::move(refreshed).error()));
  } else {
    connection = std::make_unique<Connection>(ORV_TRY(open_connection(core)));
  }
  return PooledConnection(std::move(connection), shared_from_this());
}

void ConnectionPool::close() noexcept {
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    dropped.swap(idle_);
  }
}

void ConnectionPool::set_idle_limit(std::size_t limit) {
  std::vector<std::unique_ptr<Connection>> dropped;
  std::lock_guard<std::mutex> hold(mutex_);
  idle_limit_ = limit;
  while (idle_.size() > idle_limit_) {
    dropped.push_back(std::move(idle_.back()));
    idle_.pop_back();
  }
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return idle_.size();
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) noexcept {
  // A connection left inside a transaction (a failed ROLLBACK) or holding
  // TEMP tables is not in a fresh connection's state: dropped here, outside
  // the mutex, which rolls back and queues what it holds.
  if (connection->in_transaction() ||
      !connection->session_for_internal_use().temp_tables.empty()) {
    return;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  if (closed_ || idle_.size() >= idle_limit_) return;
  idle_.push_back(std::move(connection));
}

}  // namespace orvanta::mem
