// The statement dispatcher: the session statements (BEGIN, COMMIT, ROLLBACK,
// SAVEPOINT, RELEASE, ROLLBACK TO, SET TIME ZONE), CREATE TEMP TABLE, and the
// hand-off of every other statement to the executor entry that fits the
// transaction slot. Pending savepoints are materialised before every
// mutating statement in a write transaction.
#include <fmt/core.h>

#include "core/database_core.h"
#include "sql/ddl/object_names.h"
#include "sql/frontend/statement.h"
#include "sql/session/executors.h"
#include "sql/session/savepoints.h"
#include "sql/session/session_checks.h"
#include "sql/session/statement_classes.h"
#include "sql/session/statement_road.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

using frontend::Statement;
using frontend::StatementKind;
using Kind = TransactionSlot::Kind;

constexpr const char* kReadOnlyRefusal = "cannot execute mutating statement inside a read-only transaction";

StatementResult done() { return ExecutionResult::done(); }

// The slot is filled only after the catalog has been loaded from the new transaction. If a step
// before that fails, the local pointer ends the transaction and the session stays outside one.
StatementResult begin(Session& session, const Statement::Begin& stmt) {
  if (!session.txn.empty()) return std::unexpected(SqlError::TransactionAlreadyActive{});
  // Read before the transaction begins, but stored in the session only once BEGIN has succeeded.
  const std::int64_t now = wall_clock_micros();
  const catalog::CatalogEngine engine = session.engine();
  if (stmt.access_mode == frontend::AccessMode::ReadOnly) {
    std::unique_ptr<ReadTxn> read = session.database.txn_manager().begin_read();
    read->cancel_token = session.database.current_cancel_token();
    ORV_CHECK(session.catalog.begin_sql_txn(engine, *read));
    session.txn = TransactionSlot::of(std::move(read));
  } else {
    std::unique_ptr<WriteTxn> write = ORV_TRY(session.database.begin_write());
    ORV_CHECK(session.catalog.load(engine, *write));  // a snapshot handed back is not needed
    session.txn = TransactionSlot::of(std::move(write));
  }
  // From here until the transaction ends, a SET TIME ZONE without LOCAL also updates the saved
  // session-level zone.
  session.save_time_zones();
  session.txn_start_micros = now;
  return done();
}

StatementResult commit(Session& session) {
  // Taking the transaction empties the slot at once, so the session is outside a transaction on
  // every return below, including a failed commit.
  TransactionSlot owned = session.txn.take();
  if (owned.empty()) return std::unexpected(SqlError::NoActiveTransaction{});
  Result<void, SqlError> outcome;
  if (owned.kind() == Kind::ReadOnly) {
    owned.reset();
  } else {
    // Fetched before take_write gives the transaction away, because note_commit needs the manager
    // afterwards.
    TxnManager& manager = owned.write()->manager();
    auto committed = commit_write(session, owned.take_write());
    if (committed) {
      session.catalog.note_commit(manager, *committed);
    } else {
      outcome = std::unexpected(std::move(committed.error()));
    }
  }
  // Runs for success and failure alike, and before the reload, so a reload error cannot leave the
  // session half inside the transaction.
  session.end_explicit_transaction(outcome.has_value());
  if (outcome) return done();
  // The failed commit rolled back: the catalog goes back to the last commit.
  auto reloaded = session.reload_catalog();
  // If the reload fails as well, its error is returned in place of the commit's.
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  session.install_catalog(std::move(*reloaded));
  // The catalog is usable again, but the caller must still learn that the commit failed.
  return std::unexpected(std::move(outcome.error()));
}

StatementResult rollback(Session& session) {
  TransactionSlot owned = session.txn.take();
  if (owned.empty()) return std::unexpected(SqlError::NoActiveTransaction{});
  // Must be read before the reset below empties the slot.
  const bool wrote = owned.kind() == Kind::Write;
  // Ends the transaction before the reload, which should see the last commit and not the abandoned
  // changes.
  owned.reset();
  std::optional<Result<catalog::Catalog, SqlError>> reloaded;
  // A read-only transaction cannot have changed the catalog, so it skips the reload.
  if (wrote) reloaded.emplace(session.reload_catalog());
  // Comes before the reload's result is examined, so the session leaves the transaction even when
  // the reload failed.
  session.end_explicit_transaction(false);
  if (reloaded) {
    if (!*reloaded) return std::unexpected(std::move(reloaded->error()));
    session.install_catalog(std::move(**reloaded));
  }
  return done();
}

// Returns a view into the same text, empty when there is nothing but whitespace. The range from
// tab to carriage return also covers newline, vertical tab and form feed.
std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// "+01:00", "-01:30:15": the sign, hours and minutes, seconds when not zero.
std::string offset_name(std::int32_t seconds) {
  // Widened before negating, because the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const std::int64_t magnitude = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  // For -5415 the magnitude is 5415: 5415 / 3600 = 1 hour, 5415 / 60 % 60 = 30 minutes and a
  // remainder of 15 seconds, giving "-01:30:15".
  std::string name = fmt::format("{}{:02}:{:02}", seconds < 0 ? '-' : '+', magnitude / 3600,
                                 magnitude / 60 % 60);
  if (magnitude % 60 != 0) name += fmt::format(":{:02}", magnitude % 60);
  return name;
}

Result<SessionTimeZone, SqlError> zone_of(const frontend::TimeZoneSetting& setting) {
  using S = frontend::TimeZoneSetting;
  if (const auto* named = std::get_if<S::Named>(&setting.setting)) {
    TimeZone zone = ORV_TRY(parse_time_zone(named->text));
    // The name keeps the user's spelling, without the surrounding whitespace.
    return SessionTimeZone{std::string(trim_ascii(named->text)), std::move(zone)};
  }
  if (const auto* offset = std::get_if<S::OffsetSeconds>(&setting.setting)) {
    TimeZone zone = ORV_TRY(offset_from_seconds(offset->seconds));
    return SessionTimeZone{offset_name(offset->seconds), std::move(zone)};
  }
  return SessionTimeZone{"UTC", TimeZone::utc()};  // DEFAULT and LOCAL
}

StatementResult set_time_zone(Session& session, const Statement::SetTimezone& stmt) {
  // LOCAL lasts for a transaction, so without an open one it is refused.
  if (stmt.local && session.txn.empty()) return std::unexpected(SqlError::NoActiveTransaction{});
  // Resolved before the checks below, so an invalid zone is reported even when a change would be
  // refused anyway.
  SessionTimeZone next = ORV_TRY(zone_of(stmt.zone));
  const bool changes = !same_zone(next.zone, session.time_zone.zone);
  // The legacy refusal is asked first and its error wins; the dependency check runs only when
  // there is none.
  std::optional<SqlError> blocked = legacy_refusal(session);
  if (!blocked) blocked = session_zone_dependency(session.catalog);
  if (blocked) {
    if (changes) return std::unexpected(std::move(*blocked));
    return done();  // the same zone: nothing to refuse, and nothing installed
  }
  // Inside a transaction, a plain SET also records the zone as the session's level, while LOCAL
  // changes just the current zone. The copy must be made before next is moved from.
  if (!stmt.local && session.saved_time_zones) session.saved_time_zones->session_level = next;
  session.time_zone = std::move(next);
  return done();
}

StatementResult create_temp_table(Session& session, const frontend::CreateTableStmt& stmt,
                                  Params params) {
  if (session.txn.kind() == Kind::ReadOnly) return std::unexpected(SqlError::Unsupported{kReadOnlyRefusal});
  // Checks the name the user wrote, since the executor will see only the internal one.
  ORV_CHECK(ddl::check_new_object_name("table", stmt.name));
  const std::string lowered = lower_ascii_name(stmt.name);
  // In session 7, "Orders" becomes "__temp_7_orders", so sessions can each have a TEMP table of
  // the same name.
  std::string internal = fmt::format("__temp_{}_{}", session.session_id, lowered);
  // Tested with the user's name in lower case, before any savepoint is materialised, so IF NOT
  // EXISTS on a taken name changes nothing.
  if (session.table_name_taken(lowered)) {
    if (stmt.if_not_exists) return done();
    return std::unexpected(SqlError::TableAlreadyExists{stmt.name});
  }
  // This path does not go through general_path, so it has to materialise the savepoint itself
  // before the table is created.
  if (session.txn.write() != nullptr) ORV_CHECK(session.materialize_pending_savepoint());
  frontend::CreateTableStmt renamed = stmt;
  renamed.name = internal;
  // The table is created as an ordinary one under its internal name; temp_internal is what still
  // marks it as a session's table.
  renamed.temporary = false;
  renamed.temp_internal = true;
  const Statement rewritten = frontend::make_statement(std::move(renamed));
  StatementResult result = session.txn.write() != nullptr
                               ? execute_in_transaction(*session.txn.write(), session, rewritten, params)
                               : execute_statement_own_txn(session, rewritten, params);
  if (!result) return result;
  // Registered only after the creation succeeded, so the alias does not point at a table that was
  // never made.
  session.register_temp_table(lowered, std::move(internal));
  return result;
}

StatementResult general_path(Session& session, const Statement& stmt, Params params) {
  switch (session.txn.kind()) {
    case Kind::ReadOnly:
      // Refused before the executor is entered, so nothing has run when the error is returned.
      if (is_mutating(stmt)) return std::unexpected(SqlError::Unsupported{kReadOnlyRefusal});
      return execute_plain(*session.txn.read(), session, stmt);
    case Kind::Write:
      // The savepoint must be in place before the first change after it, or a rollback to it would
      // have no state to return to. Reads leave it pending.
      if (is_mutating(stmt)) ORV_CHECK(session.materialize_pending_savepoint());
      return execute_in_transaction(*session.txn.write(), session, stmt, params);
    case Kind::None: break;
  }
  return execute_statement_own_txn(session, stmt, params);
}

StatementResult dispatch_general(Session& session, const Statement& stmt, Params params) {
  StatementResult result = general_path(session, stmt, params);
  // The dropped name no longer names a TEMP table either (whether or not the
  // dropped table was one).
  if (result && stmt.kind() == StatementKind::DropTable) {
    // A failed DROP does not get here, so the TEMP table keeps its alias.
    session.forget_temp_table(stmt.as<frontend::DropTableStmt>()->name);
  }
  return result;
}

}  // namespace

StatementResult execute_statement(Session& session, const Statement& stmt, Params params) {
  switch (stmt.kind()) {
    case StatementKind::Begin: return begin(session, *stmt.as<Statement::Begin>());
    case StatementKind::Commit: return commit(session);
    case StatementKind::Rollback: return rollback(session);
    case StatementKind::Savepoint: return execute_savepoint(session, stmt.as<Statement::Savepoint>()->name);
    case StatementKind::ReleaseSavepoint:
      return execute_release_savepoint(session, stmt.as<Statement::ReleaseSavepoint>()->name);
    case StatementKind::RollbackTo: return execute_rollback_to(session, stmt.as<Statement::RollbackTo>()->name);
    case StatementKind::SetTimezone: return set_time_zone(session, *stmt.as<Statement::SetTimezone>());
    case StatementKind::CreateTable: {
      const auto& create = *stmt.as<frontend::CreateTableStmt>();
      // A table that is not temporary leaves the switch and takes the general path.
      if (create.temporary) return create_temp_table(session, create, params);
      break;
    }
    case StatementKind::Insert:
      // An INSERT in an open write transaction goes straight to its executor, so the savepoint
      // step of general_path is repeated here. In a read-only transaction write() is null, and the
      // general path refuses the statement; with no transaction it gets one of its own.
      if (WriteTxn* write = session.txn.write()) {
        ORV_CHECK(session.materialize_pending_savepoint());
        return run_insert(*write, session, *stmt.as<frontend::InsertStmt>(), params);
      }
      break;
    default: break;
  }
  return dispatch_general(session, stmt, params);
}

}  // namespace orvanta::sql::session
