// ConnectionPool: the SQL connections a memory engine keeps between its
// calls, so that a call finds its statements already parsed and planned in
// the connection's statement cache instead of opening a fresh connection
// (and parsing every statement again) each time.
//
// Layer: mem. Used from any thread, by several at once: a connection is lent
// to one operation at a time (the lease), and only the idle list is shared,
// under the pool's mutex, which is held for a push or a pop and never while
// a statement runs. A lease brings its connection's catalog up to the latest
// commit before handing it out, so a leased connection sees what a freshly
// opened one would. A connection goes back only in the state a fresh one
// has: no transaction open and no TEMP table; any other is dropped (which
// rolls back what it holds). At most kMaxIdle connections wait; after
// `close` none is kept and every lease opens a connection of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class ConnectionPool;

// One connection lent for one operation; given back when dropped.
class PooledConnection {
 public:
  PooledConnection(std::unique_ptr<sql::session::Connection> connection,
                   std::shared_ptr<ConnectionPool> pool) noexcept;
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  sql::session::Connection& operator*() const noexcept { return *connection_; }
  sql::session::Connection* operator->() const noexcept { return connection_.get(); }

 private:
  std::unique_ptr<sql::session::Connection> connection_;  // null once moved from
  std::shared_ptr<ConnectionPool> pool_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // An idle connection with its catalog refreshed, or a new one on `core`
  // (the pool keeps no core reference of its own: idle connections hold
  // theirs until `close`).
  Result<PooledConnection, MemoryError> lease(const std::shared_ptr<DatabaseCore>& core);
  // Drops every idle connection; connections given back later are dropped.
  void close() noexcept;
  // How many connections may wait (kMaxIdle at first). 0 keeps none: every
  // lease opens a connection of its own, as the engine did before it had a
  // pool (the tests' reference road).
  void set_idle_limit(std::size_t limit);
  // Idle connections now (tests).
  std::size_t idle_count() const;

 private:
  friend class PooledConnection;
  void give_back(std::unique_ptr<sql::session::Connection> connection) noexcept;

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::size_t idle_limit_ = kMaxIdle;
  std::vector<std::unique_ptr<sql::session::Connection>> idle_;
};

}  // namespace orvanta::mem
