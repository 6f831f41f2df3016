// SAVEPOINT, RELEASE and ROLLBACK TO: a stack of named savepoints in the
// session while an explicit write transaction is open.
//
// SAVEPOINT only records its name and the two zones; the restore point (a
// catalog copy and a savepoint of the write transaction) is taken lazily,
// just before the first mutating statement after it, and shared by every
// entry still pending then. Each pending entry gets its own copy, so each
// can be consumed by its own ROLLBACK TO.
#include "sql/session/savepoints.h"

#include "sql/session/session.h"
#include "txn/savepoint.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {

struct SavepointSnapshot {
  catalog::CatalogSnapshot catalog;
  Savepoint write;
  std::size_t temp_table_count = 0;
};

SavepointEntry::SavepointEntry(std::string name, SessionTimeZone savepoint_zone,
                               SessionTimeZone session_level_zone)
    : savepoint_zone(std::move(savepoint_zone)),
      session_level_zone(std::move(session_level_zone)),
      name(std::move(name)) {}
SavepointEntry::SavepointEntry(SavepointEntry&&) noexcept = default;
SavepointEntry& SavepointEntry::operator=(SavepointEntry&&) noexcept = default;
SavepointEntry::~SavepointEntry() = default;

namespace {

// The newest entry carrying `name`, or none.
std::optional<std::size_t> find_newest(const std::vector<SavepointEntry>& stack, std::string_view name) {
  for (std::size_t i = stack.size(); i-- > 0;) {
    if (stack[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace

Result<void, SqlError> Session::materialize_pending_savepoint() {
  std::optional<std::size_t> newest_pending;
  for (std::size_t i = savepoints.size(); i-- > 0;) {
    if (!savepoints[i].snapshot) {
      newest_pending = i;
      break;
    }
  }
  if (!newest_pending) return {};
  WriteTxn* write = txn.write();
  if (write == nullptr) return {};
  auto taken = write->savepoint();
  if (!taken) return std::unexpected(SqlError(std::move(taken.error())));
  auto point = std::make_unique<SavepointSnapshot>(
      SavepointSnapshot{catalog.snapshot(), std::move(*taken), temp_tables.size()});
  for (std::size_t i = 0; i < *newest_pending; ++i) {
    if (!savepoints[i].snapshot) savepoints[i].snapshot = std::make_unique<SavepointSnapshot>(*point);
  }
  savepoints[*newest_pending].snapshot = std::move(point);
  return {};
}

StatementResult execute_savepoint(Session& session, std::string_view name) {
  if (session.txn.write() == nullptr) return std::unexpected(SqlError::NoActiveTransaction{});
  const SessionTimeZone& level =
      session.saved_time_zones ? session.saved_time_zones->session_level : session.time_zone;
  session.savepoints.emplace_back(std::string(name), session.time_zone, level);
  return ExecutionResult::done();
}

StatementResult execute_release_savepoint(Session& session, std::string_view name) {
  if (session.txn.empty()) return std::unexpected(SqlError::NoActiveTransaction{});
  const auto found = find_newest(session.savepoints, name);
  if (!found) return std::unexpected(SqlError::SavepointNotFound{std::string(name)});
  session.savepoints.erase(session.savepoints.begin() + static_cast<std::ptrdiff_t>(*found),
                           session.savepoints.end());
  return ExecutionResult::done();
}

StatementResult execute_rollback_to(Session& session, std::string_view name) {
  if (session.txn.empty()) return std::unexpected(SqlError::NoActiveTransaction{});
  const auto found = find_newest(session.savepoints, name);
  if (!found) return std::unexpected(SqlError::SavepointNotFound{std::string(name)});
  SavepointEntry& entry = session.savepoints[*found];
  if (entry.snapshot) {
    WriteTxn* write = session.txn.write();
    if (write == nullptr) {
      // Only a write transaction materialises entries; an entry with a
      // snapshot under any other slot is a broken invariant of the stack.
      return std::unexpected(SqlError::NoActiveTransaction{});
    }
    // The entry stays materialised until the transaction accepted the
    // rollback: a refused rollback leaves the stack, catalog and zones as
    // they were. The write savepoint is consumed either way, so a copy goes
    // in.
    auto rolled = write->rollback_to_savepoint(entry.snapshot->write);
    if (!rolled) return std::unexpected(SqlError(std::move(rolled.error())));
    std::unique_ptr<SavepointSnapshot> point = std::move(entry.snapshot);
    session.catalog.restore(std::move(point->catalog));
    if (session.temp_tables.size() > point->temp_table_count) {
      session.temp_tables.resize(point->temp_table_count);
    }
  }
  session.savepoints.erase(session.savepoints.begin() + static_cast<std::ptrdiff_t>(*found) + 1,
                           session.savepoints.end());
  SavepointEntry& kept = session.savepoints[*found];
  session.time_zone = kept.savepoint_zone;
  if (session.saved_time_zones) session.saved_time_zones->session_level = kept.session_level_zone;
  return ExecutionResult::done();
}

}  // namespace orvanta::sql::session
