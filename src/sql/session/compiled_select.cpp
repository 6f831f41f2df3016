#include "sql/session/compiled_select.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/cancel_token.h"
#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/plan/cacheability.h"
#include "sql/plan/access_path.h"
#include "sql/plan/in_list_keys.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/scan.h"
#include "sql/select/fused/formatted_chunks.h"
#include "sql/select/scan_predicate.h"
#include "sql/session/session.h"
#include "sql/session/statement_classes.h"
#include "sql/session/statement_road.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

// Arrays nested deeper than this are not compared (the cache is missed).
constexpr std::size_t kMaxCompareDepth = 32;

bool identical(const Value& a, const Value& b, std::size_t depth) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case TypeTag::Real: return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    case TypeTag::Vector: {
      const auto& x = a.as_vector();
      const auto& y = b.as_vector();
      return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
    }
    case TypeTag::Array: {
      if (depth >= kMaxCompareDepth) return false;
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    default: return Value::cmp(a, b) == 0;
  }
}

bool identical_params(std::span<const Value> a, std::span<const Value> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!identical(a[i], b[i], 0)) return false;
  }
  return true;
}

// Charges `value`'s heap bytes to `budget`; false once the budget is spent.
bool charge_heap(const Value& value, std::size_t& budget, std::size_t depth) {
  std::size_t cost = 0;
  switch (value.tag()) {
    case TypeTag::Text:
    case TypeTag::Json: {
      const std::size_t length = value.byte_payload().size();
      cost = length > 24 ? length : 0;
      break;
    }
    case TypeTag::Blob:
    case TypeTag::Jsonb:
    case TypeTag::TsVector:
    case TypeTag::TsQuery: cost = value.byte_payload().size(); break;
    case TypeTag::Vector: cost = 4 * value.as_vector().size(); break;
    case TypeTag::Array: {
      if (depth >= kMaxCompareDepth) return false;
      for (const Value& element : value.as_array()) {
        if (budget < 32) return false;
        budget -= 32;
        if (!charge_heap(element, budget, depth + 1)) return false;
      }
      return true;
    }
    default: return true;
  }
  if (cost > budget) return false;
  budget -= cost;
  return true;
}

bool charge(std::size_t cost, std::size_t& budget) {
  if (cost > budget) return false;
  budget -= cost;
  return true;
}

// Whether a result with these parameters fits the cache's size estimate.
bool fits(std::span<const Value> params, const QueryResult& result) {
  std::size_t budget = ResultCache::kMaxBytes;
  for (const std::string& name : result.columns) {
    if (!charge(name.size() + 24, budget)) return false;
  }
  for (const Value& param : params) {
    if (!charge(32, budget) || !charge_heap(param, budget, 0)) return false;
  }
  for (const Row& row : result.rows) {
    if (!charge(24 + 32 * row.size(), budget)) return false;
    for (const Value& value : row) {
      if (!charge_heap(value, budget, 0)) return false;
    }
  }
  return true;
}

bool select_has_subquery(const frontend::SelectStmt& select) {
  struct Finder final : frontend::ExprVisitor {
    bool found = false;
    frontend::WalkStep visit(const Expr& e) override {
      if (e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>() ||
          e.is<Expr::Quantified>()) {
        found = true;
        return frontend::WalkStep::Stop;
      }
      return frontend::WalkStep::Continue;
    }
  } finder;
  frontend::walk(select, finder);
  return finder.found;
}

// The scan form: a plain one-table SELECT whose table's column definitions
// can be decoded without evaluation.
std::optional<plan::SingleTableSelect> plan_scan_form(const catalog::Catalog& catalog,
                                                      const frontend::SelectQuery& query) {
  if (!query.ctes.empty()) return std::nullopt;
  const frontend::SelectStmt* select = query.body.as_select();
  if (select == nullptr || select_has_subquery(*select)) return std::nullopt;
  std::optional<plan::SingleTableSelect> prepared = plan::prepare_single_table_select(catalog, *select);
  if (!prepared || !plan::columns_allow_direct_read(catalog, prepared->table->columns)) return std::nullopt;
  // A row the scan never meets is never evaluated: an unknown column would go
  // unreported, so only statements whose every name resolves get the form.
  if (!select_names_resolve(*select, *prepared->table)) return std::nullopt;
  return prepared;
}

// The table of a SELECT that a direct read answers: a plain one-table SELECT
// with no clause at all, over a base table whose column definitions can be
// decoded without evaluation.
struct DirectRead {
  const frontend::SelectStmt* select = nullptr;
  const TableSchema* table = nullptr;
};

std::optional<DirectRead> prepare_direct_read(const catalog::Catalog& catalog, const frontend::Statement& stmt) {
  const auto* query = stmt.as<frontend::SelectQuery>();
  if (query == nullptr || !query->ctes.empty()) return std::nullopt;
  const frontend::SelectStmt* select = query->body.as_select();
  if (select == nullptr) return std::nullopt;
  const TableSchema* table = whole_table_source(catalog, *select);
  if (table == nullptr) return std::nullopt;
  return DirectRead{select, table};
}

// Reads one entry per call: each call walks from the last key read, so the
// stream holds no page between calls.
class DirectRowStream final : public RowStream {
 public:
  DirectRowStream(std::unique_ptr<ReadTxn> txn, plan::ProjectionPlan projection, TableSchema table,
                  std::vector<std::string> names)
      : txn_(std::move(txn)), source_(*txn_), projection_(std::move(projection)), table_(std::move(table)),
        names_(std::move(names)) {}

  Result<std::optional<Row>, SqlError> next() override {
    if (done_) return std::optional<Row>();
    if (cancel_requested(txn_->cancel_token)) return std::unexpected(cancelled_error());
    std::optional<Row> row;
    const bool started = started_;
    ORV_CHECK(source_.walk_with(table_.name, last_key_, [&](plan::EntryBytes key, plan::EntryBytes value) -> Result<bool, SqlError> {
      if (started && std::equal(key.begin(), key.end(), last_key_.begin(), last_key_.end())) return true;
      row = ORV_TRY(plan::project_stored_entry(projection_, table_, key, value, token_flag(txn_->cancel_token)));
      last_key_.assign(key.begin(), key.end());
      return false;
    }));
    started_ = true;
    if (!row) done_ = true;
    return row;
  }
  const std::vector<std::string>& column_names() const override { return names_; }

 private:
  std::unique_ptr<ReadTxn> txn_;
  plan::ReadSource source_;
  plan::ProjectionPlan projection_;
  TableSchema table_;
  std::vector<std::string> names_;
  std::vector<std::uint8_t> last_key_;
  bool started_ = false;
  bool done_ = false;
};

// The whole-table walk of a filtered scan whose WHERE clause tests one stored
// column (the general road's stored-byte test, same answers), projecting each
// passing entry; none when the scan takes another path or the clause is not
// such a test.
Result<std::optional<QueryResult>, SqlError> stored_byte_scan(const plan::SingleTableSelect& scan, ReadTxn& txn,
                                                              plan::RowSink* sink) {
  if (scan.kind != plan::SingleTableSelect::Kind::FilteredScan || !scan.where) return std::optional<QueryResult>();
  const TableSchema& table = *scan.table;
  const plan::AccessPath path = plan::plan_access_path(table, scan.where.get(), true);
  if (!std::holds_alternative<plan::FullScan>(path) || plan::in_list_keys(table, scan.where.get(), path)) {
    return std::optional<QueryResult>();
  }
  const std::optional<select::ScanPredicate> predicate = select::compile_scan_predicate(*scan.where, table);
  if (!predicate) return std::optional<QueryResult>();
  QueryResult out;
  out.columns = scan.output_names;
  std::size_t seen = 0;
  plan::ReadSource source(txn);
  ORV_CHECK(source.walk_with(table.name, {}, [&](plan::EntryBytes key, plan::EntryBytes value) -> Result<bool, SqlError> {
    if (++seen % 256 == 0 && cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    if (!ORV_TRY(select::test_scan_predicate(*predicate, key, value))) return true;
    Row row = ORV_TRY(plan::project_stored_entry(scan.projection, table, key, value, token_flag(txn.cancel_token)));
    if (sink != nullptr) return sink->row(row);
    out.rows.push_back(std::move(row));
    return true;
  }));
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  return std::optional<QueryResult>(std::move(out));
}

// Hands the rows of a streamed run to the connection's receiver: the column
// names with the first row, or at the end of a run without rows.
class ReceiverSink final : public plan::RowSink {
 public:
  ReceiverSink(RowReceiver& receiver, const std::vector<std::string>& names)
      : receiver_(receiver), names_(names) {}

  Result<bool, SqlError> row(Row& row) override {
    if (!announce()) return false;
    stopped_ = !receiver_.row(row);
    return !stopped_;
  }

  // Once the run has ended well: the names of a result without rows.
  void finish() { (void)announce(); }

 private:
  bool announce() {
    if (!announced_) {
      announced_ = true;
      stopped_ = !receiver_.columns(names_);
    }
    return !stopped_;
  }

  RowReceiver& receiver_;
  const std::vector<std::string>& names_;
  bool announced_ = false;
  bool stopped_ = false;
};

// A whole-table read handed to a receiver that formats its own rows, on the
// pool, when the table is large enough for that to pay (the receiver is then
// taken); none, nothing read but the upper branch pages, otherwise. A
// read under a storage budget charges its pages in order, so it is read on
// one thread.
Result<std::optional<ExecutionResult>, SqlError> format_on_pool(ReadTxn& txn, Session& session,
                                                                const DirectRead& direct,
                                                                const std::vector<std::string>& names) {
  using Streamed = std::optional<ExecutionResult>;
  RowReceiver& receiver = *session.row_receiver;
  plan::RowTextFormatter* formatter = receiver.text_formatter();
  if (formatter == nullptr || txn.read_budget != nullptr) return Streamed();
  const std::optional<plan::ProjectionPlan> projection = plan::plain_projection_plan(*direct.select, *direct.table);
  if (!projection || !select::formats_in_chunks(*projection)) return Streamed();
  const auto leaves = ORV_TRY(select::leaves_to_format(txn, *direct.table));
  if (!leaves) return Streamed();
  session.row_receiver = nullptr;
  if (receiver.columns(names)) {
    ORV_CHECK(select::format_rows_in_chunks(txn, *direct.table, *projection, *leaves, *formatter,
                                            token_flag(txn.cancel_token)));
  }
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  return Streamed(ExecutionResult::query(QueryResult{names, {}}));
}

}  // namespace

std::uint64_t ResultCache::fingerprint(std::span<const Value> params) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ params.size();
  for (const Value& value : params) {
    std::uint64_t word = 0;
    if (value.tag() == TypeTag::Integer) {
      word = static_cast<std::uint64_t>(value.as_integer());
    } else if (value.tag() != TypeTag::Null) {
      return kOpaque;
    }
    // One multiply-xorshift round per value; the tag keeps NULL apart from 0.
    h = (h ^ word ^ (static_cast<std::uint64_t>(value.tag()) << 56)) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  return h >= kNoEntry ? h - 2 : h;
}

std::optional<QueryResult> ResultCache::lookup(std::uint64_t generation, std::span<const Value> params) const {
  if (const std::uint64_t key = fingerprint(params); key != kOpaque) {
    const std::uint64_t kept = entry_fingerprint_.load(std::memory_order_acquire);
    if (kept != kOpaque && kept != key) return std::nullopt;
  }
  const std::lock_guard lock(mutex_);
  if (!entry_ || entry_->generation != generation || !identical_params(entry_->params, params)) {
    return std::nullopt;
  }
  return entry_->result;
}

void ResultCache::store(std::uint64_t generation, std::span<const Value> params, const QueryResult& result,
                        bool when_repeated) {
  if (refused_generation_.load(std::memory_order_relaxed) == generation) return;
  const std::uint64_t key = fingerprint(params);
  if (when_repeated && key != kOpaque && offered_fingerprint_.exchange(key, std::memory_order_relaxed) != key) {
    return;
  }
  if (result.rows.size() > kMaxRows || !fits(params, result)) {
    refused_generation_.store(generation, std::memory_order_relaxed);
    return;
  }
  const std::lock_guard lock(mutex_);
  entry_fingerprint_.store(kOpaque, std::memory_order_release);
  if (!entry_) entry_.emplace();
  // Assigned in place: the vectors, rows and texts of the last result are
  // reused rather than freed and allocated anew on every store. The
  // generation is set last, so that a copy cut short matches nothing.
  entry_->generation = kNoGeneration;
  entry_->params.assign(params.begin(), params.end());
  entry_->result.columns = result.columns;
  entry_->result.rows = result.rows;
  entry_->generation = generation;
  entry_fingerprint_.store(key, std::memory_order_release);
}

CompiledSelectPlan::CompiledSelectPlan(bool cacheable, std::optional<plan::SingleTableSelect> scan,
                                       std::shared_ptr<const CompoundForm> compound,
                                       std::shared_ptr<const JoinForm> join)
    : cacheable_(cacheable), scan_(std::move(scan)), compound_(std::move(compound)), join_(std::move(join)) {}

Result<QueryResult, SqlError> CompiledSelectPlan::scan(ReadTxn& txn, plan::RowSink* sink,
                                                       plan::RowRecycler* recycler) const {
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  if (auto walked = ORV_TRY(stored_byte_scan(*scan_, txn, sink))) return std::move(*walked);
  plan::ReadSource source(txn);
  plan::QueryResult rows =
      ORV_TRY(plan::run_single_table_select(*scan_, source, token_flag(txn.cancel_token), recycler, sink));
  return QueryResult{std::move(rows.columns), std::move(rows.rows)};
}

Result<QueryResult, SqlError> CompiledSelectPlan::compute(ReadTxn& txn, Session& session,
                                                          const frontend::SelectQuery& query) const {
  if (scan_) return scan(txn, nullptr, session.row_recycler.get());
  if (compound_) {
    if (auto combined = ORV_TRY(compound_->run(txn, session.catalog, query))) return std::move(*combined);
  }
  if (join_) return join_->run(txn, query);
  ExecutionResult general = ORV_TRY(run_read_query(txn, session, query));
  QueryResult* rows = general.as_query();
  if (rows == nullptr) unreachable("a read query gives rows");
  return std::move(*rows);
}

Result<ExecutionResult, SqlError> CompiledSelectPlan::execute(Session& session, const frontend::Statement& stmt,
                                                              std::span<const Value> params,
                                                              AdmittedTxn txn) const {
  const auto* query = stmt.as<frontend::SelectQuery>();
  if (query == nullptr) return std::unexpected(SqlError::Unsupported{"CompiledSelect received non-SELECT statement"});
  // The write transaction sees its own changes: uncached, through the scan
  // form over its entries when there is one, else the general road.
  if (txn.write != nullptr) {
    if (scan_) return scan_in_write(session, stmt, *txn.write);
    return execute_statement(session, stmt, params);
  }
  ReadTxn& read = *txn.read;
  if (session.row_receiver != nullptr) {
    if (auto streamed = ORV_TRY(stream_to_receiver(read, session, stmt))) return std::move(*streamed);
  }
  // A transaction with a storage read budget charges what it reads: a kept
  // result would slip past it, so such runs neither use nor fill the cache.
  const bool use_cache = cacheable_ && read.read_budget == nullptr;
  if (use_cache) {
    if (auto hit = results_.lookup(read.generation(), params)) return ExecutionResult::query(std::move(*hit));
  }
  QueryResult result = ORV_TRY(compute(read, session, *query));
  if (use_cache) {
    const bool by_key = scan_ && scan_->kind == plan::SingleTableSelect::Kind::KeyLookup;
    results_.store(read.generation(), params, result, by_key);
  }
  return ExecutionResult::query(std::move(result));
}

// The checks the general road makes before and after a SELECT inside a
// write transaction, around the scan form's run over uncommitted entries.
// The rows go to the session's receiver when it has one.
Result<ExecutionResult, SqlError> CompiledSelectPlan::scan_in_write(Session& session, const frontend::Statement& stmt,
                                                                    WriteTxn& txn) const {
  if (!allowed_during_recovery(stmt)) {
    if (auto refusal = legacy_refusal(session)) return std::unexpected(std::move(*refusal));
  }
  ORV_CHECK(check_write_health(txn));
  plan::WriteSource source(txn);
  RowReceiver* receiver = std::exchange(session.row_receiver, nullptr);
  std::optional<ReceiverSink> sink;
  if (receiver != nullptr) sink.emplace(*receiver, scan_->output_names);
  plan::QueryResult rows = ORV_TRY(plan::run_single_table_select(
      *scan_, source, token_flag(txn.cancel_token), session.row_recycler.get(), sink ? &*sink : nullptr));
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  if (sink) sink->finish();
  return ExecutionResult::query(QueryResult{std::move(rows.columns), std::move(rows.rows)});
}

// A read of one table whole or by its scan form, each row handed to the
// session's receiver as it is read (the receiver is then taken); none,
// nothing read, for any other form. The result cache is neither read nor
// filled: the rows are not kept.
Result<std::optional<ExecutionResult>, SqlError> CompiledSelectPlan::stream_to_receiver(
    ReadTxn& txn, Session& session, const frontend::Statement& stmt) const {
  using Streamed = std::optional<ExecutionResult>;
  QueryResult out;
  if (scan_) {
    ReceiverSink sink(*std::exchange(session.row_receiver, nullptr), scan_->output_names);
    out = ORV_TRY(scan(txn, &sink));
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    sink.finish();
    return Streamed(ExecutionResult::query(std::move(out)));
  }
  const std::optional<DirectRead> direct = prepare_direct_read(session.catalog, stmt);
  if (!direct) return Streamed();
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  const std::vector<std::string> names = plan::select_output_names(direct->select->columns, *direct->table);
  if (auto formatted = ORV_TRY(format_on_pool(txn, session, *direct, names))) return formatted;
  ReceiverSink sink(*session.row_receiver, names);
  plan::ReadSource source(txn);
  auto scanned = ORV_TRY(
      plan::plain_projection_scan(*direct->select, *direct->table, source, token_flag(txn.cancel_token), &sink));
  if (!scanned) return Streamed();  // not this shape; nothing was read or handed on
  session.row_receiver = nullptr;
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  sink.finish();
  return Streamed(ExecutionResult::query(QueryResult{std::move(scanned->columns), {}}));
}

Result<StreamOutcome, SqlError> CompiledSelectPlan::stream_rows(std::unique_ptr<ReadTxn> txn, Session& session,
                                                                const frontend::Statement& stmt,
                                                                std::span<const Value>) const {
  const std::optional<DirectRead> direct = prepare_direct_read(session.catalog, stmt);
  if (!direct) return StreamOutcome{nullptr, std::move(txn)};
  std::optional<plan::ProjectionPlan> projection = plan::plan_projection(direct->select->columns, *direct->table);
  if (!projection) return StreamOutcome{nullptr, std::move(txn)};
  if (cancel_requested(txn->cancel_token)) return std::unexpected(cancelled_error());
  std::vector<std::string> names = plan::select_output_names(direct->select->columns, *direct->table);
  return StreamOutcome{std::make_unique<DirectRowStream>(std::move(txn), std::move(*projection), *direct->table,
                                                         std::move(names)),
                       nullptr};
}

std::optional<Result<ExecutionResult, SqlError>> CompiledSelectPlan::execute_in_read_snapshot(
    ReadTxn& txn, Session& session, const frontend::Statement& stmt, std::span<const Value>) const {
  const std::optional<DirectRead> direct = prepare_direct_read(session.catalog, stmt);
  if (!direct) return std::nullopt;
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  plan::ReadSource source(txn);
  auto scanned = plan::plain_projection_scan(*direct->select, *direct->table, source, token_flag(txn.cancel_token));
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (!*scanned) return std::nullopt;
  return ExecutionResult::query(QueryResult{std::move((*scanned)->columns), std::move((*scanned)->rows)});
}

SharedPlan compile_select_plan(Session& session, const frontend::SelectQuery& query) {
  const bool cacheable = plan::query_is_cacheable(session.catalog, query);
  std::optional<plan::SingleTableSelect> scan = plan_scan_form(session.catalog, query);
  std::shared_ptr<const CompoundForm> compound;
  std::shared_ptr<const JoinForm> join;
  if (!scan) {
    if (auto form = CompoundForm::plan(session.catalog, query)) compound = std::move(*form);
  }
  if (!scan && !compound) {
    if (auto form = JoinForm::plan(session.catalog, query)) join = std::move(*form);
  }
  return std::make_shared<const CompiledSelectPlan>(cacheable, std::move(scan), std::move(compound),
                                                    std::move(join));
}

}  // namespace orvanta::sql::session
