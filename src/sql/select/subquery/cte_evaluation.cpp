#include "sql/select/subquery/cte_evaluation.h"

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/identifier.h"
#include "common/storage_error.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/query.h"
#include "sql/rows/column_map.h"
#include "sql/rows/row_heap_bytes.h"
#include "sql/rows/table_schema.h"
#include "sql/select/from_source.h"
#include "sql/select/aggregate/group_by_select.h"
#include "sql/select/query_execution.h"
#include "sql/select/row_set.h"
#include "sql/select/statement_walk.h"
#include "sql/select/subquery/cte_index_walk.h"
#include "sql/select/subquery/cte_stop_rule.h"
#include "sql/select/window/row_window.h"

namespace orvanta::sql::select {

namespace {

using frontend::CompoundSelect;
using frontend::CteDefinition;
using frontend::QueryBody;
using frontend::QueryBodyKind;
using frontend::SelectItem;
using frontend::SelectStmt;

// Rows between cancellation tests in the direct loop.
constexpr std::size_t kCteCancelStride = 256;

std::atomic<std::uint64_t> g_cte_row_bytes{kDefaultCteRowBytes};

// What the UNION set adds for a row: its copied values (in a list that grows
// by doubling), its end and hash, and two slots of its table. The payloads
// are shared with the row.
std::uint64_t set_bytes(const Row& row) { return 2 * row.size() * sizeof(Value) + 4 * sizeof(std::uint64_t); }

std::uint64_t rows_bytes(std::span<const Row> rows) {
  std::uint64_t total = 0;
  for (const Row& row : rows) total += row_bytes(row);
  return total;
}

// Charges what a recursive item holds against the bound: the rows kept, the
// UNION set, and while a round runs the copy of the rows it works on.
class RowBytes {
 public:
  explicit RowBytes(const std::string& name) : name_(name), bound_(g_cte_row_bytes.load(std::memory_order_relaxed)) {}
  Result<void, SqlError> add(const Row& row, bool in_set) {
    held_ += row_bytes(row) + (in_set ? set_bytes(row) : 0);
    return check();
  }
  // The copy of `rows` that a round's query reads, until end_round; the
  // query's own rows (a join's joined rows before they are projected) are
  // taken to hold as much again as its result.
  Result<void, SqlError> begin_round(std::span<const Row> rows) {
    round_ = rows_bytes(rows);
    query_ = true;
    return check();
  }
  // A round's rows, all held at once beside the rest before they are kept
  // or dropped as seen; ends the round.
  Result<void, SqlError> end_round(std::span<const Row> produced) {
    const std::uint64_t peak = held_ + round_ + (query_ ? 2 : 1) * rows_bytes(produced);
    round_ = 0;
    query_ = false;
    if (peak > bound_) return std::unexpected(too_large());
    return {};
  }
  SqlError too_large() const { return SqlError::RecursiveCteTooLarge{name_, bound_}; }

 private:
  Result<void, SqlError> check() const {
    if (held_ + round_ > bound_) return std::unexpected(too_large());
    return {};
  }

  const std::string& name_;
  std::uint64_t bound_;
  std::uint64_t held_ = 0;
  std::uint64_t round_ = 0;
  bool query_ = false;
};

Result<void, SqlError> check_cancel(const SelectEnv& env) {
  if (is_cancelled(env.cancel) || env.source.interrupted()) {
    return std::unexpected(SqlError(StorageError::Interrupted{}));
  }
  return {};
}

bool is_data_modifying(const CteDefinition& cte) { return cte.body.body.kind() > QueryBodyKind::Compound; }

// The body's result renamed by the item's column aliases, when it has any.
Result<void, SqlError> apply_aliases(const CteDefinition& cte, NamedRelation& relation) {
  if (cte.column_aliases.empty()) return {};
  if (cte.column_aliases.size() != relation.columns.size()) {
    return std::unexpected(SqlError::CteColumnAliasMismatch{cte.name, cte.column_aliases.size(),
                                                             relation.columns.size()});
  }
  relation.columns = cte.column_aliases;
  // Each name of the list is taken whole.
  relation.answers.assign(relation.columns.size(), 0);
  return {};
}

Result<NamedRelation, SqlError> run_plain(const SelectEnv& env, const CteDefinition& cte, const CteMap& map) {
  QueryResult result = ORV_TRY(execute_query(env, cte.body, map));
  NamedRelation relation;
  OutputForms forms = query_output_forms_scoped(env.catalog, map, cte.body, result.columns.size());
  relation.collations = std::move(forms.collations);
  relation.answers = std::move(forms.answers);
  relation.columns = std::move(result.columns);
  relation.rows = std::move(result.rows);
  ORV_CHECK(apply_aliases(cte, relation));
  return relation;
}

bool holds_aggregate(const Expr& e) { return e.contains_aggregate(true); }

// The recursive term filters and projects the item itself and nothing else,
// so it can run over the added rows without the query machinery. Aggregates
// and window calls need the whole input and keep the general way.
const SelectStmt* direct_term(const QueryBody& term, std::string_view name) {
  const SelectStmt* s = term.as_select();
  if (s == nullptr || !s->from || !eq_ignore_ascii_case(*s->from, name)) return nullptr;
  if (s->from_subquery || s->from_args || s->from_json_table || !s->joins.empty() || !s->group_by.empty() ||
      !s->order_by.empty() || s->distinct || s->having || s->limit || s->offset || select_has_subquery(*s)) {
    return nullptr;
  }
  if (s->where_clause && holds_aggregate(*s->where_clause)) return nullptr;
  for (const SelectItem& item : s->columns) {
    if (const auto* e = item.expression(); e != nullptr && holds_aggregate(e->expr)) return nullptr;
  }
  return s;
}

std::size_t direct_width(const SelectStmt& term, std::size_t width) {
  std::size_t total = 0;
  for (const SelectItem& item : term.columns) total += item.expression() != nullptr ? 1 : width;
  return total;
}

// One round of a direct term over `working`.
Result<std::vector<Row>, SqlError> run_direct_round(const SelectEnv& env, const SelectStmt& term,
                                                    const ColumnMap& columns, std::span<const Row> working) {
  std::vector<Row> out;
  for (std::size_t k = 0; k < working.size(); ++k) {
    if (k % kCteCancelStride == 0) ORV_CHECK(check_cancel(env));
    const Row& row = working[k];
    eval::EvalScope scope;
    scope.columns = &columns;
    scope.row = row;
    scope.interrupt = env.cancel;
    const eval::EvalEnv eval_env{scope};
    if (term.where_clause && !eval::case_condition_holds(ORV_TRY(eval::eval_expr_in_context(*term.where_clause, eval_env)))) {
      continue;
    }
    Row produced;
    for (const SelectItem& item : term.columns) {
      if (const auto* e = item.expression()) {
        produced.push_back(ORV_TRY(eval::eval_expr_in_context(e->expr, eval_env)));
      } else {
        produced.insert(produced.end(), row.begin(), row.end());
      }
    }
    out.push_back(std::move(produced));
  }
  return out;
}

// One round of any other term: the query with the item bound to `working`.
Result<QueryResult, SqlError> run_general_round(const SelectEnv& env, const QueryBody& term, const CteMap& map,
                                                const std::string& name, const NamedRelation& shape,
                                                std::span<const Row> working) {
  auto bound = std::make_shared<NamedRelation>();
  bound->columns = shape.columns;
  bound->collations = shape.collations;
  bound->answers = shape.answers;
  bound->rows = ORV_TRY(clone_rows_cancellable(working, env.cancel));
  CteMap private_map = map;
  private_map[name] = std::move(bound);
  return execute_query_body(env, term, private_map);
}

// The rows the stop rule's reader gives over `added`, the rows an item
// just gained; appended to `kept` when the rule keeps them as the reader's
// answer.
Result<std::size_t, SqlError> reader_rows(const SelectEnv& env, const CteStopRule& stop, const CteMap& map,
                                          const std::string& name, const NamedRelation& shape,
                                          std::span<const Row> added, RowBytes& held,
                                          std::optional<QueryResult>& kept) {
  if (added.empty()) return std::size_t{0};
  ORV_CHECK(held.begin_round(added));
  QueryResult result = ORV_TRY(run_general_round(env, *stop.counter, map, name, shape, added));
  ORV_CHECK(held.end_round(result.rows));
  const std::size_t n = result.rows.size();
  if (stop.answers != nullptr) {
    if (!kept) kept.emplace(QueryResult{std::move(result.columns), {}});
    for (Row& row : result.rows) {
      if (kept->rows.size() == stop.wanted) break;
      ORV_CHECK(held.add(row, false));
      kept->rows.push_back(std::move(row));
    }
  }
  return n;
}

// The kept rows as the reader's answer: its OFFSET and LIMIT applied.
NamedRelation reader_answer(QueryResult kept, const RowWindow& window) {
  window.apply(kept.rows);
  NamedRelation answer;
  answer.columns = std::move(kept.columns);
  answer.rows = std::move(kept.rows);
  return answer;
}

Result<NamedRelation, SqlError> run_recursive(const SelectEnv& env, const frontend::SelectQuery& query,
                                              std::size_t item, const CteMap& map, CteMap& answers) {
  const CteDefinition& cte = query.ctes[item];
  const CompoundSelect* compound = cte.body.body.as_compound();
  if (compound == nullptr || compound->op != frontend::CompoundOperator::Union) {
    return std::unexpected(SqlError::RecursiveCteNoUnion{cte.name});
  }
  if (!cte.body.ctes.empty() || !compound->order_by.empty() || compound->limit || compound->offset) {
    return std::unexpected(SqlError::Unsupported{"ORDER BY, LIMIT, OFFSET or WITH in a recursive CTE"});
  }
  QueryResult anchor = ORV_TRY(execute_query_body(env, *compound->left, map));
  NamedRelation relation;
  OutputForms forms = query_output_forms(*compound->left, anchor.columns.size(), from_columns_of(env, map));
  relation.collations = std::move(forms.collations);
  relation.answers = std::move(forms.answers);
  relation.columns = std::move(anchor.columns);
  relation.rows = std::move(anchor.rows);
  ORV_CHECK(apply_aliases(cte, relation));
  const std::size_t width = relation.columns.size();
  const std::optional<CteStopRule> stop = cte_stop_rule(env, query, item, map, relation.columns);

  const QueryBody& term = *compound->right;
  const SelectStmt* direct = direct_term(term, cte.name);
  std::optional<ColumnMap> direct_columns;
  if (direct != nullptr) {
    const std::size_t produced = direct_width(*direct, width);
    if (produced != width) return std::unexpected(SqlError::CompoundColumnCountMismatch{width, produced});
    direct_columns.emplace(relation_columns(relation));
  }
  const std::optional<CteIndexWalk> walk =
      direct == nullptr ? CteIndexWalk::prepare(env, term, map, cte.name, relation) : std::nullopt;

  std::optional<RowSet> seen;
  if (!compound->all) {
    seen.emplace(relation.collations, relation.rows.size());
    for (const Row& row : relation.rows) seen->insert(row);
  }
  RowBytes held(cte.name);
  for (const Row& row : relation.rows) ORV_CHECK(held.add(row, seen.has_value()));
  // A bare reader wants rows of the item itself; any other counts its own
  // rows over what each round added.
  const bool bare = stop && !stop->counter;
  std::size_t read = 0;
  std::optional<QueryResult> kept;
  if (stop && !bare) read = ORV_TRY(reader_rows(env, *stop, map, cte.name, relation, relation.rows, held, kept));
  const auto enough = [&] { return stop && (bare ? relation.rows.size() : read) >= stop->wanted; };
  std::size_t working_start = 0;
  for (std::uint64_t round = 0;; ++round) {
    const std::span<const Row> working = std::span<const Row>(relation.rows).subspan(working_start);
    if (working.empty() || enough()) break;
    ORV_CHECK(check_cancel(env));
    std::vector<Row> produced;
    if (direct != nullptr) {
      produced = ORV_TRY(run_direct_round(env, *direct, *direct_columns, working));
    } else {
      // The query reads a copy of the working rows.
      ORV_CHECK(held.begin_round(working));
      std::optional<QueryResult> walked;
      if (walk) walked = ORV_TRY(walk->round(env, working));
      QueryResult result =
          walked ? std::move(*walked) : ORV_TRY(run_general_round(env, term, map, cte.name, relation, working));
      if (result.columns.size() != width) {
        return std::unexpected(SqlError::CompoundColumnCountMismatch{width, result.columns.size()});
      }
      produced = std::move(result.rows);
    }
    ORV_CHECK(held.end_round(produced));
    if (produced.empty()) break;
    working_start = relation.rows.size();
    for (std::size_t k = 0; k < produced.size(); ++k) {
      if (k % kCteCancelStride == 0) ORV_CHECK(check_cancel(env));
      if (bare && enough()) break;
      if (seen && !seen->insert(produced[k])) continue;
      ORV_CHECK(held.add(produced[k], seen.has_value()));
      relation.rows.push_back(std::move(produced[k]));
    }
    if (stop && !bare) {
      read += ORV_TRY(reader_rows(env, *stop, map, cte.name, relation,
                                  std::span<const Row>(relation.rows).subspan(working_start), held, kept));
    }
    if (enough()) break;
    if (relation.rows.size() == working_start) break;
    if (round + 1 == kMaxCteRecursion) {
      return std::unexpected(SqlError::RecursiveCteMaxIterations{cte.name, kMaxCteRecursion});
    }
  }
  if (bare && relation.rows.size() > stop->wanted) relation.rows.resize(stop->wanted);
  if (kept) {
    answers[reader_answer_key(*stop->answers)] =
        std::make_shared<NamedRelation>(reader_answer(std::move(*kept), stop->window));
  }
  return relation;
}

}  // namespace

void set_recursive_cte_row_bytes(std::uint64_t bytes) noexcept {
  g_cte_row_bytes.store(bytes, std::memory_order_relaxed);
}

std::uint64_t recursive_cte_row_bytes() noexcept { return g_cte_row_bytes.load(std::memory_order_relaxed); }

bool references_name(const QueryBody& body, std::string_view name) {
  if (const CompoundSelect* compound = body.as_compound()) {
    return references_name(*compound->left, name) || references_name(*compound->right, name);
  }
  const SelectStmt* s = body.as_select();
  if (s == nullptr) return false;
  if (s->from && !s->from_subquery && eq_ignore_ascii_case(*s->from, name)) return true;
  for (const frontend::JoinClause& join : s->joins) {
    if (!join.subquery && eq_ignore_ascii_case(join.table.name, name)) return true;
  }
  return false;
}

Result<CteMap, SqlError> evaluate_ctes(const SelectEnv& env, const frontend::SelectQuery& query,
                                       const CteMap& outer) {
  ORV_CHECK(check_cancel(env));
  if (query.recursive) {
    for (const CteDefinition& cte : query.ctes) {
      if (is_data_modifying(cte)) {
        return std::unexpected(
            SqlError::Unsupported{"Recursive self-references in data-modifying statements are not allowed"});
      }
    }
  }
  CteMap map = outer;
  for (std::size_t i = 0; i < query.ctes.size(); ++i) {
    const CteDefinition& cte = query.ctes[i];
    ORV_CHECK(check_cancel(env));
    const bool recursive = query.recursive && references_name(cte.body.body, cte.name);
    CteMap answers;
    NamedRelation relation = ORV_TRY(recursive ? run_recursive(env, query, i, map, answers)
                                               : run_plain(env, cte, map));
    map[cte.name] = std::make_shared<NamedRelation>(std::move(relation));
    map.merge(answers);
  }
  return map;
}

}  // namespace orvanta::sql::select
