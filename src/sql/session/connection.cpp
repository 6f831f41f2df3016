// Connection: opening, ending, the catalog accessors and the borrow of the
// session. The statement entry points are in entry_points.cpp.
#include "sql/session/connection.h"

#include <atomic>

#include "common/internal_error.h"
#include "core/database_core.h"
#include "io/commit_slot.h"
#include "sql/ddl/matview_readers.h"
#include "sql/session/catalog_findings.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"
#include "sql/session/session_borrow.h"
#include "sql/session/statement_road.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {

// The counter is 0 when free, -1 under an exclusive borrow and n under n shared ones. Two nested
// shared borrows take it from 0 to 2; an exclusive request then ends in unreachable, while a third
// shared one would be admitted. The const accessors can borrow too because the counter is mutable.
SessionBorrow::SessionBorrow(const Connection& connection, bool exclusive)
    : borrow_(connection.borrow_), exclusive_(exclusive) {
  if (exclusive ? borrow_ != 0 : borrow_ < 0) unreachable("session already borrowed");
  borrow_ = exclusive ? -1 : borrow_ + 1;
}

// Must undo exactly what the constructor did: an exclusive borrow goes from -1 back to 0, a shared
// one steps down, such as from 2 to 1.
SessionBorrow::~SessionBorrow() { borrow_ = exclusive_ ? 0 : borrow_ - 1; }

namespace {

std::atomic<std::uint64_t> g_connections_opened{0};

std::uint64_t next_session_id() {
  // Relaxed order is enough: only the distinctness of the count matters, and no other data is
  // published through it.
  const auto opened = g_connections_opened.fetch_add(1, std::memory_order_relaxed);
  const auto micros = static_cast<std::uint64_t>(wall_clock_micros());
  // The shift drops the clock's upper bits and the mask keeps the count out of the high half. With
  // 7 µs and 5 earlier connections the id is 7 * 2^32 + 5 = 30064771077. TEMP tables carry this id
  // in their internal names.
  return (micros << 32) | (opened & 0xffff'ffffu);
}

// Builds the equality indexes a stored catalog lacks, in a write transaction
// of its own; committed as a whole or not at all.
Result<void, SqlError> repair_legacy_catalog(Session& session) {
  std::unique_ptr<WriteTxn> write = ORV_TRY(session.database.begin_write());
  // Loading changes the session's catalog in memory before anything is committed; the snapshot is
  // kept to undo that.
  std::optional<catalog::CatalogSnapshot> snapshot =
      ORV_TRY(session.catalog.load(session.engine(), *write));
  if (!snapshot) return {};  // nothing was repaired; the transaction rolls back
  auto committed = session.executors.flush_catalog_changes(std::move(write), session);
  if (!committed) {
    // The flush took the transaction with it, so only the memory side is left to undo: the catalog
    // must not list indexes that were never committed.
    session.catalog.restore(std::move(*snapshot));
    return std::unexpected(std::move(committed.error()));
  }
  return {};
}

}  // namespace

// Constructs instead of assigning, because rows_ is not alive yet: the union holds a count or
// nothing. The caller must already have set form_ to Query, or the destructor would not end the
// rows.
void ExecutionResult::take_rows(QueryResult&& rows) noexcept { std::construct_at(&rows_, std::move(rows)); }

// Leaves form_ as it was, so the caller must give the object a new form at once or be destroying
// it.
void ExecutionResult::drop_rows() noexcept { std::destroy_at(&rows_); }

ExecutionResult::ExecutionResult(const ExecutionResult& other) : form_(other.form_) {
  if (form_ == Form::Query) {
    std::construct_at(&rows_, other.rows_);
  } else {
    std::construct_at(&affected_, other.affected_);
  }
}

ExecutionResult& ExecutionResult::operator=(const ExecutionResult& other) {
  if (this != &other) {
    // The copy may throw while allocating, so it is made before this object is touched; the move
    // that follows cannot fail.
    ExecutionResult copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Result<QueryResult, SqlError> ExecutionResult::into_query_result() && {
  // The form stays Query, so the emptied rows_ is still destroyed as usual.
  if (form_ == Form::Query) return std::move(rows_);
  return std::unexpected(SqlError::Unsupported{"bounded SELECT did not return a query result"});
}

Result<Connection, SqlError> Connection::open(std::shared_ptr<DatabaseCore> database) {
  return open(std::move(database), default_executors());
}

Result<Connection, SqlError> Connection::open(std::shared_ptr<DatabaseCore> database,
                                              const Executors& executors) {
  // Runs before the read snapshot is taken, so the catalog loaded below already reflects the drops
  // made here.
  executors.temp_drops_at_open(*database);
  register_catalog_findings(*database);
  std::unique_ptr<ReadTxn> read = database->txn_manager().begin_read();
  read->cancel_token = database->current_cancel_token();
  catalog::Catalog loaded = ORV_TRY(catalog::Catalog::load_read(database->extensions(), *read));
  // The catalog is loaded, so the snapshot is released before a repair may begin its write
  // transaction.
  read.reset();
  auto session = std::make_unique<Session>(*database, executors, std::move(loaded), next_session_id());
  // A failed repair fails the whole open, and no connection is handed out.
  if (session->catalog.pk_equality_pending() || session->catalog.fk_equality_pending()) {
    ORV_CHECK(repair_legacy_catalog(*session));
  }
  return Connection(std::move(database), std::move(session));
}

Connection::Connection(std::shared_ptr<DatabaseCore> database, std::unique_ptr<Session> session)
    : database_(std::move(database)), session_(std::move(session)) {}

// The source is left with a null session, which drop_temp_tables checks for. Defaulted here
// because the header only forward-declares Session.
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Must come first: the old session's cleanup needs the old engine, which the next line
    // replaces.
    drop_temp_tables();
    database_ = std::move(other.database_);
    session_ = std::move(other.session_);
    borrow_ = 0;
  }
  return *this;
}

Connection::~Connection() { drop_temp_tables(); }

void Connection::drop_temp_tables() noexcept {
  if (!session_) return;
  Session& session = *session_;
  std::vector<std::string> names = std::move(session.temp_tables);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  session.temp_tables.clear();
  // Comes before the drops are handed over, since the engine has a single write transaction and
  // this session may be holding it.
  session.txn.take().reset();  // an open write transaction rolls back here
  if (names.empty()) {
    // A session without TEMP tables still gives the engine's waiting drops a chance to run.
    session.executors.run_deferred_temp_drops(*database_);
  } else {
    session.executors.queue_temp_drops(*database_, std::move(names));
  }
  // Destroyed last, because the executors above are reached through the session.
  session_.reset();
}

std::vector<std::string> Connection::tables() const {
  SessionBorrow borrow(*this, false);
  std::vector<std::string> names;
  names.reserve(session_->catalog.tables().size());
  for (const auto& [name, schema] : session_->catalog.tables()) names.push_back(name);
  return names;
}

std::vector<std::string> Connection::tables_as_named() const {
  SessionBorrow borrow(*this, false);
  const catalog::Catalog& catalog = session_->catalog;
  catalog::NameMap named;  // internal name -> the session's name
  // Turns the alias map around: an alias "t" for "__temp_7_t" is stored under "__temp_7_t", so the
  // loop below lists that table as "t" and leaves names without an entry unchanged.
  for (const auto& [alias, internal] : catalog.temp_aliases()) named.emplace(internal, alias);
  std::vector<std::string> names;
  names.reserve(catalog.tables().size());
  for (const auto& [name, schema] : catalog.tables()) {
    const auto alias = named.find(name);
    names.push_back(alias == named.end() ? name : alias->second);
  }
  return names;
}

std::optional<TableSchema> Connection::table_schema(std::string_view name) const {
  SessionBorrow borrow(*this, false);
  const TableSchema* found = session_->catalog.lookup_table(name);
  if (found == nullptr) return std::nullopt;
  // Returned by value, so the caller's schema outlives later changes to the catalog.
  return *found;
}

std::vector<Connection::MatviewText> Connection::materialized_views() const {
  SessionBorrow borrow(*this, false);
  std::vector<MatviewText> out;
  for (const auto& [name, def] : session_->catalog.materialized_views()) {
    out.push_back(MatviewText{name, def.select_sql, def.populated, ddl::views_read_by(session_->catalog, def)});
  }
  return out;
}

bool Connection::has_triggers() const {
  SessionBorrow borrow(*this, false);
  // A table's entry may hold an empty list, so the presence of a key alone proves nothing.
  for (const auto& [table, triggers] : session_->catalog.table_triggers())
    if (!triggers.empty()) return true;
  return false;
}

Result<void, SqlError> Connection::refresh_catalog() {
  // Exclusive, unlike the accessors, because the session's catalog is changed.
  SessionBorrow borrow(*this, true);
  Session& session = *session_;
  // An open transaction must keep the catalog it began with or has changed itself, so this
  // succeeds without doing anything.
  if (!session.txn.empty()) return {};
  std::unique_ptr<ReadTxn> read = database_->txn_manager().begin_read();
  read->cancel_token = database_->current_cancel_token();
  return session.catalog.begin_sql_txn(session.engine(), *read);
}

bool Connection::in_transaction() const {
  SessionBorrow borrow(*this, false);
  return !session_->txn.empty();
}

std::optional<std::uint64_t> Connection::snapshot_commit() const {
  SessionBorrow borrow(*this, false);
  // The two kinds of transaction expose the same number through different calls; with an empty
  // slot both pointers are null.
  if (const WriteTxn* write = session_->txn.write()) return write->snapshot().txn_id;
  if (const ReadTxn* read = session_->txn.read()) return read->snapshot_txn_id();
  return std::nullopt;
}

std::uint64_t Connection::session_id() const { return session_->session_id; }

std::shared_ptr<plan::RowRecycler> Connection::row_recycler() const { return session_->row_recycler; }
std::uint64_t Connection::parse_count() const { return session_->parse_count; }

}  // namespace orvanta::sql::session
