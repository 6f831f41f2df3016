// The statement road: the transaction a statement runs in, the gate in front
// of the dispatcher, and the per-statement clock.
#include "sql/session/statement_road.h"

#include <cxxabi.h>
#include <fmt/core.h>

#include <exception>
#include <new>
#include <memory>

#include "common/internal_error.h"
#include "common/memory_guard.h"
#include "core/database_core.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/statement.h"
#include "sql/select/statement_names.h"
#include "sql/session/executors.h"
#include "sql/session/statement_classes.h"
#include "sql/write/row_writer.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

using frontend::Statement;
using frontend::StatementKind;

bool road_is_interrupted(const SqlError& error) {
  const auto* storage = error.get_if<SqlError::Storage>();
  return storage != nullptr && storage->error.is<StorageError::Interrupted>();
}

}  // namespace

SqlError legacy_refusal_error(const Session& session) {
  return SqlError::Unsupported{fmt::format(fmt::runtime(legacy_recovery_text()), *session.legacy_recovery_reason())};
}

Result<void, SqlError> check_write_health(const WriteTxn& txn) { return write::check_writable(txn); }

Result<std::uint64_t, SqlError> commit_write(Session& session, std::unique_ptr<WriteTxn> txn) {
  if (auto checked = session.executors.check_deferred_foreign_keys(*txn, session); !checked) {
    txn.reset();
    return std::unexpected(std::move(checked.error()));
  }
  return session.executors.flush_catalog_changes(std::move(txn), session);
}

Result<BegunTxn, SqlError> begin_statement_txn(Session& session, const Statement& stmt) {
  const catalog::CatalogEngine engine = session.engine();
  if (is_mutating(stmt)) {
    std::unique_ptr<WriteTxn> write = ORV_TRY(session.database.begin_write());
    std::optional<catalog::CatalogSnapshot> snapshot = ORV_TRY(session.catalog.load(engine, *write));
    return BegunTxn{TransactionSlot::of(std::move(write)), std::move(snapshot)};
  }
  std::unique_ptr<ReadTxn> read = session.database.txn_manager().resume_read(std::move(session.parked_read));
  if (read) {
    read->cancel_token = session.database.current_cancel_token();
  } else {
    read = session.database.begin_read();
  }
  ORV_CHECK(session.catalog.begin_sql_txn(engine, *read));
  return BegunTxn{TransactionSlot::of(std::move(read)), std::nullopt};
}

StatementResult run_statement_txn(Session& session, const Statement& stmt, Params params) {
  if (!session.txn.empty() || is_session_statement(stmt)) {
    return legacy_catalog_gate(session, stmt, params, is_transaction_control(stmt));
  }
  // The concurrent statements take their own transactions, one after the
  // other: the dispatcher sends them on with the slot still empty.
  if (is_concurrent(stmt)) return with_statement_clock(session, stmt, params);
  BegunTxn begun = ORV_TRY(begin_statement_txn(session, stmt));
  return run_autocommit(session, stmt, std::move(begun.txn), std::move(begun.snapshot),
                        [&] { return legacy_catalog_gate(session, stmt, params, false); });
}

StatementResult run_autocommit(Session& session, const Statement& stmt, TransactionSlot txn,
                               std::optional<catalog::CatalogSnapshot> snapshot,
                               StepRef step) {
  session.txn.reset();
  session.txn = std::move(txn);

  // Restore point: the binding's snapshot, a fresh one for DDL, else the
  // changed-table tracking of a write.
  std::optional<catalog::ChangeTracking> tracking;
  if (!snapshot && is_ddl(stmt)) snapshot = session.catalog.snapshot();
  if (!snapshot && session.txn.kind() == TransactionSlot::Kind::Write) {
    tracking = session.catalog.save_change_tracking();
  }
  const std::size_t temp_count = session.temp_tables.size();

  std::optional<StatementResult> result;
  std::exception_ptr internal;
  session.statement_owns_txn = true;
  try {
    result.emplace(step());
  } catch (const abi::__forced_unwind&) {
    session.statement_owns_txn = false;
    session.txn.reset();
    throw;
  } catch (...) {
    internal = std::current_exception();
  }
  session.statement_owns_txn = false;
  TransactionSlot owned = session.txn.take();

  bool failed = internal != nullptr || !result->has_value();
  if (!failed) {
    switch (owned.kind()) {
      case TransactionSlot::Kind::Write: {
        TxnManager& manager = owned.write()->manager();
        auto committed = commit_write(session, owned.take_write());
        if (committed) {
          session.catalog.note_commit(manager, *committed);
        } else {
          result.emplace(std::unexpected(std::move(committed.error())));
          failed = true;
        }
        break;
      }
      case TransactionSlot::Kind::ReadOnly:
        session.parked_read = session.database.txn_manager().park_read(owned.take_read());
        break;
      case TransactionSlot::Kind::None: unreachable("statement owns its transaction");
    }
  }
  if (failed) {
    owned.reset();
    if (snapshot) {
      session.catalog.restore(std::move(*snapshot));
    } else if (tracking) {
      session.catalog.restore_change_tracking(std::move(*tracking));
    }
    if (session.temp_tables.size() > temp_count) session.temp_tables.resize(temp_count);
  }
  session.run_deferred_temp_drops();
  if (internal) std::rethrow_exception(internal);
  return std::move(*result);
}

StatementResult legacy_catalog_gate(Session& session, const Statement& stmt, Params params,
                                    bool is_transaction_control) {
  return gated_run(session, stmt, is_transaction_control,
                   [&] { return with_statement_clock(session, stmt, params); });
}

namespace {

// The memory error; it marks the transaction failed only when the statement
// writes, whose half-made changes no one could trust.
StatementResult out_of_memory(Session& session, bool mutating) {
  if (WriteTxn* write = session.txn.write(); write != nullptr && mutating) write->mark_failed(false);
  return std::unexpected(SqlError(SqlError::OutOfMemory{}));
}

// The body's result; an exception out of it marks the write transaction
// failed on its way up. A failed allocation ends the statement with the
// memory error instead, and so does a stop of the memory guard: the loops
// saw it as a cancel and may have ended early, or quietly.
StatementResult body_marking_failure(Session& session, bool mutating, StepRef body) {
  const StatementMemoryGuard guard;
  try {
    StatementResult result = body();
    if (guard.stopped()) [[unlikely]] return out_of_memory(session, mutating);
    return result;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return out_of_memory(session, mutating);
  } catch (...) {
    if (WriteTxn* write = session.txn.write()) write->mark_failed(false);
    throw;
  }
}

// What the gate found before the body: the token it installed, and for a
// statement of an explicit transaction what must be undone or marked after
// the body failed or was cancelled.
struct GateState {
  CancelTokenRef token;
  bool explicit_txn = false;
  bool mutating = false;
  std::optional<std::uint64_t> changes_before;
  // Held by pointer: an empty optional of it costs every statement a clear
  // of its whole storage.
  std::unique_ptr<std::pair<SessionTimeZone, std::optional<SavedTimeZones>>> zone_backup;
};

// The body and the gate's work after it. The result is built once in the
// caller's storage and only ever changed in place.
StatementResult run_gated_body(Session& session, GateState& gate, StepRef body) {
  StatementResult result = body_marking_failure(session, gate.mutating, body);
  if (gate.explicit_txn && result.has_value() && cancel_requested(gate.token)) {
    if (gate.zone_backup) {
      session.time_zone = std::move(gate.zone_backup->first);
      session.saved_time_zones = std::move(gate.zone_backup->second);
    }
    result = std::unexpected(cancelled_error());
  }
  if (gate.changes_before && !result.has_value()) {
    WriteTxn* write = session.txn.write();
    if (write != nullptr && write->change_count() != *gate.changes_before) {
      write->mark_failed(road_is_interrupted(result.error()));
    }
  }
  session.run_deferred_temp_drops();
  return result;
}

}  // namespace

StatementResult gated_run(Session& session, const Statement& stmt, bool is_transaction_control,
                          StepRef body) {
  if (session.legacy_recovery_reason() && !allowed_during_recovery(stmt)) {
    return std::unexpected(legacy_refusal_error(session));
  }
  session.run_deferred_temp_drops();
  GateState gate;
  gate.token = session.database.current_cancel_token();
  // A token of its own for a statement that has none: the loops poll only
  // through a token, and the memory guard's polls ride on theirs.
  if (gate.token == nullptr) gate.token = std::make_shared<CancelToken>();

  WriteTxn* const write = session.txn.write();
  if (write != nullptr && !is_transaction_control && write->status() != WriteTxn::kUsable) {
    ORV_CHECK(check_write_health(*write));
  }
  if (write != nullptr) write->cancel_token = gate.token;
  if (ReadTxn* read = session.txn.read()) read->cancel_token = gate.token;
  if (!is_transaction_control && cancel_requested(gate.token)) return std::unexpected(cancelled_error());

  gate.explicit_txn = !session.txn.empty() && !is_transaction_control && !session.statement_owns_txn;
  gate.mutating = is_mutating(stmt);
  if (gate.explicit_txn && write != nullptr && gate.mutating) gate.changes_before = write->change_count();
  if (gate.explicit_txn && stmt.kind() == StatementKind::SetTimezone) {
    gate.zone_backup = std::make_unique<std::pair<SessionTimeZone, std::optional<SavedTimeZones>>>(
        session.time_zone, session.saved_time_zones);
  }
  return run_gated_body(session, gate, body);
}

Result<void, SqlError> bind_names(const Session& session, const Statement& stmt) {
  return select::bind_statement_names(session.catalog, stmt);
}

StatementResult with_statement_clock(Session& session, const Statement& stmt, Params params) {
  // Inside the statement's transaction: the catalog is the one it runs over.
  if (session.names_bound != &stmt) ORV_CHECK(bind_names(session, stmt));
  const std::int64_t now = wall_clock_micros();
  eval::StatementCells cells;
  cells.clock = session.txn_start_micros.value_or(now);  // the transaction time: now()
  cells.start = now;                                      // the statement time
  cells.session_zone = session.time_zone.zone;
  cells.params = params;
  eval::StatementCellsGuard guard;
  ORV_CHECK(guard.activate(cells));
  return execute_statement(session, stmt, params);
}

}  // namespace orvanta::sql::session
