#include "sql/session/cached_execution.h"

#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/session/executors.h"
#include "sql/session/session_checks.h"
#include "sql/session/statement_classes.h"

namespace orvanta::sql::session {
namespace {

// On a cache hit the request borrows the entry's statement and plan, with no
// reference counted per execution: nothing that runs under one entry point
// reaches the cache again (a session serves one borrow at a time, and only
// the entry points use the cache), so the entry outlives the run. Only
// execute_cached's own refresh replaces the entry's plan, after which it
// runs the new plan it holds. A statement parsed and not kept is owned here.
struct ExecutionRequest {
  const frontend::Statement* statement = nullptr;
  std::uint64_t generation = 0;  // the entry's, or the current one when freshly parsed
  const CompiledPlan* plan = nullptr;
  Params params;
  std::string_view text;
  SharedStatement owned;  // the statement when the cache did not keep it
};

// A compiled plan behind the gate, in the transaction the slot holds.
StatementResult run_compiled_plan(Session& session, const CompiledPlan& plan, const frontend::Statement& stmt,
                                  Params params) {
  return gated_run(session, stmt, false,
                   [&] { return session.executors.run_compiled_plan(session, plan, stmt, params); });
}

Result<SharedStatement, SqlError> parse_shared(Session& session, std::string_view text) {
  ++session.parse_count;
  frontend::Statement parsed = ORV_TRY(frontend::parse_statement(text, false));
  return std::make_shared<const frontend::Statement>(std::move(parsed));
}

// Whether an entry's plan may run as it is: compiled at the current catalog
// generation.
bool plan_is_current(const Session& session, const CompiledPlan* plan, std::uint64_t generation) {
  return plan != nullptr && generation == session.catalog.generation();
}

// Binds the statement's names once per catalog generation: the cache entry
// keeps the generation at which they last bound. A plan compiled at the
// current generation was compiled after its statement bound there.
Result<void, SqlError> bind_cached_names(Session& session, std::string_view text,
                                         const frontend::Statement& statement) {
  const std::uint64_t generation = session.catalog.generation();
  CachedStatement* entry = session.statement_cache.get(text);
  if (entry != nullptr && entry->statement.get() == &statement && entry->names_generation == generation) return {};
  ORV_CHECK(bind_names(session, statement));
  if (entry != nullptr && entry->statement.get() == &statement) entry->names_generation = generation;
  return {};
}

StatementResult execute_cached(Session& session, const ExecutionRequest& request) {
  const std::uint64_t generation = session.catalog.generation();
  if (plan_is_current(session, request.plan, request.generation)) {
    return run_compiled_plan(session, *request.plan, *request.statement, request.params);
  }
  ORV_CHECK(bind_cached_names(session, request.text, *request.statement));
  const NamesBound bound(session, *request.statement);
  SharedPlan plan = session.executors.compile_fast_path_plan(session, *request.statement);
  if (!plan) return run_statement_txn(session, *request.statement, request.params);
  if (CachedStatement* entry = session.statement_cache.get(request.text)) {
    if (entry->generation != generation) entry->param_use = ParamUse::Unknown;
    entry->generation = generation;
    entry->plan = plan;
  }
  return run_compiled_plan(session, *plan, *request.statement, request.params);
}

ParamUse decide_param_use(const Session& session) {
  return fast_path_blocked(session.catalog) ? ParamUse::Refused : ParamUse::Allowed;
}

StatementResult execute_text_cached(Session& session, const TextRequest& request) {
  const std::uint64_t generation = session.catalog.generation();
  ParamUse use = ParamUse::Unknown;
  CachedStatement* entry = session.statement_cache.get(request.text);
  if (entry != nullptr && entry->generation == generation) {
    if (entry->param_use == ParamUse::Unknown) entry->param_use = decide_param_use(session);
    use = entry->param_use;
  } else {
    SharedStatement reparsed = ORV_TRY(parse_shared(session, request.text));
    use = decide_param_use(session);
    const std::uint64_t count = param_count(*reparsed);
    session.statement_cache.put(request.text,
                                CachedStatement{std::move(reparsed), generation, count, nullptr, use});
  }
  if (use == ParamUse::Allowed) {
    ORV_CHECK(bind_cached_names(session, request.text, *request.statement));
    const NamesBound bound(session, *request.statement);
    return run_statement_txn(session, *request.statement, request.params);
  }
  return execute_params(session, request.caller_text, {});
}

// Runs `step` in the transaction the statement needs: the open one, or one
// begun and owned for it.
template <class Step>
StatementResult in_fitting_transaction(Session& session, const frontend::Statement& stmt, Step step) {
  if (!session.txn.empty() || is_session_statement(stmt) || is_concurrent(stmt)) return step();
  BegunTxn begun = ORV_TRY(begin_statement_txn(session, stmt));
  return run_autocommit(session, stmt, std::move(begun.txn), std::move(begun.snapshot), step);
}

}  // namespace

Result<Prepared, SqlError> prepare_cached(Session& session, std::string_view text) {
  const std::uint64_t generation = session.catalog.generation();
  if (CachedStatement* entry = session.statement_cache.get(text);
      entry != nullptr && entry->generation == generation) {
    return Prepared{entry->statement, entry->param_count};
  }
  SharedStatement statement = ORV_TRY(parse_shared(session, text));
  const std::uint64_t count = param_count(*statement);
  if (!never_cached(*statement) && text.size() <= StatementCache::kMaxTextBytes) {
    session.statement_cache.put(text, CachedStatement{statement, generation, count, nullptr,
                                                      ParamUse::Unknown});
  }
  return Prepared{std::move(statement), count};
}

StatementResult execute_params(Session& session, std::string_view sql, Params params) {
  ExecutionRequest request;
  std::uint64_t expected = 0;
  if (CachedStatement* entry = session.statement_cache.get(sql)) {
    // The statement run over and over inside an open transaction: its plan
    // runs at once, as in_fitting_transaction and execute_cached would
    // choose, with the request never built (its fields would travel
    // through memory).
    if (entry->param_count == params.size() && !session.txn.empty() &&
        plan_is_current(session, entry->plan.get(), entry->generation)) {
      return run_compiled_plan(session, *entry->plan, *entry->statement, params);
    }
    request = ExecutionRequest{entry->statement.get(), entry->generation, entry->plan.get(), params, sql, nullptr};
    expected = entry->param_count;
  } else {
    Prepared prepared = ORV_TRY(prepare_cached(session, sql));
    expected = prepared.param_count;
    request = ExecutionRequest{prepared.statement.get(), session.catalog.generation(), nullptr, params, sql,
                               std::move(prepared.statement)};
  }
  if (expected != params.size()) {
    return std::unexpected(SqlError::ParameterCountMismatch{expected, params.size()});
  }
  return in_fitting_transaction(session, *request.statement,
                                [&] { return execute_cached(session, request); });
}

StatementResult execute_text(Session& session, const TextRequest& request) {
  return in_fitting_transaction(session, *request.statement,
                                [&] { return execute_text_cached(session, request); });
}

}  // namespace orvanta::sql::session
