#include "sql/select/subquery/cte_index_walk.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/identifier.h"
#include "common/storage_error.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/scope_columns.h"
#include "sql/eval/column_binding.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/plan/cte_walk_plan.h"
#include "sql/plan/equality_probe.h"
#include "sql/plan/index_probes.h"
#include "sql/plan/row_filter.h"
#include "sql/rows/column_map.h"
#include "sql/select/aggregate/group_by_select.h"
#include "sql/select/from_source.h"
#include "sql/select/join/hash_join.h"
#include "sql/select/join/join_select.h"
#include "sql/select/join/keyed_fetch.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/result_projection.h"
#include "sql/select/row_set.h"
#include "sql/select/statement_walk.h"
#include "sql/value/step_poll.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectStmt;

std::atomic<bool> g_walk_enabled{true};
std::atomic<std::size_t> g_walk_rounds{0};

// A lookup descends the tree and decodes one row, a walk decodes every row:
// lookups win while they stay below this fraction of the table's entries
// (the rule keyed_fetch.h follows for primary keys).
constexpr std::uint64_t kWalkLookupCost = 8;
// Below this many entries a walk is as cheap as any lookups.
constexpr std::uint64_t kWalkSmallTable = 64;

}  // namespace

struct CteIndexWalk::State {
  const SelectStmt* select = nullptr;
  const TableSchema* table = nullptr;
  bool table_first = false;           // FROM names the table, the JOIN the item
  catalog::ColumnList scope;          // the joined scope, FROM order
  std::unique_ptr<ColumnMap> map;     // over `scope`
  JoinKeySpec keys;                   // the join's key pairs
  std::size_t left_width = 0;
  std::size_t right_width = 0;
  std::size_t item_column = 0;        // the key column among the item's columns
  std::size_t table_column = 0;       // the key column among the table's
  std::vector<std::size_t> table_read;  // table positions decoded, ascending
  // The index the key probes; null: the one-column INTEGER primary key,
  // reached through fetch_join_rows_by_key with `key_pair`.
  const IndexSchema* index = nullptr;
  JoinKeySpec key_pair;
  std::optional<plan::RowFilter> decoder;  // with `index`
  // The WHERE and the select list with their columns bound to positions
  // (as written where they do not bind), and the output names.
  std::optional<Expr> where;
  std::vector<Expr> items;
  std::vector<std::string> names;

  // The table rows the working rows reach, in primary-key order; none when
  // the round is left to the general road.
  Result<std::optional<std::vector<Row>>, SqlError> reached(const SelectEnv& env, std::span<const Row> working) const;
  // What the plain pipeline makes of the joined rows: WHERE over every row,
  // then the select list over those kept.
  Result<QueryResult, SqlError> finish(const SelectEnv& env, std::vector<Row> rows) const;
};

void set_cte_index_walk_enabled(bool on) noexcept { g_walk_enabled.store(on, std::memory_order_relaxed); }

std::size_t cte_index_walk_rounds() noexcept { return g_walk_rounds.load(std::memory_order_relaxed); }

CteIndexWalk::CteIndexWalk(std::unique_ptr<State> state) : state_(std::move(state)) {}
CteIndexWalk::CteIndexWalk(CteIndexWalk&&) noexcept = default;
CteIndexWalk& CteIndexWalk::operator=(CteIndexWalk&&) noexcept = default;
CteIndexWalk::~CteIndexWalk() = default;

std::optional<CteIndexWalk> CteIndexWalk::prepare(const SelectEnv& env, const frontend::QueryBody& term,
                                                  const CteMap& map, std::string_view name,
                                                  const NamedRelation& shape) {
  const SelectStmt* s = term.as_select();
  if (s == nullptr || select_has_subquery(*s) || choose_pipeline_road(*s) != PipelineRoad::Plain) return std::nullopt;
  const std::optional<std::size_t> other = plan::cte_walk_other_item(*s, name);
  if (!other) return std::nullopt;
  const frontend::JoinClause& join = s->joins.front();
  const std::string_view names[2] = {*s->from, join.table.name};
  const std::optional<std::string>* aliases[2] = {&s->from_alias, &join.table.alias};
  const std::size_t table_at = *other;
  // The name resolves as the join resolves it: a bound relation hides a
  // table of the same name.
  const std::string table_name = ascii_lowercase(names[table_at]).to_string();
  if (find_relation(map, table_name)) return std::nullopt;
  const TableSchema* table = env.catalog.lookup_table(table_name);
  if (table == nullptr) return std::nullopt;
  auto item_schema = relation_schema(shape, ascii_lowercase(names[1 - table_at]).to_string());
  if (!item_schema) return std::nullopt;

  auto state = std::make_unique<State>();
  state->select = s;
  state->table = table;
  state->table_first = table_at == 0;
  for (std::size_t k = 0; k < 2; ++k) {
    const TableSchema& schema = k == table_at ? *table : *item_schema;
    if (!catalog::extend_scope_columns(state->scope, schema, table_ref_lower_name(names[k], *aliases[k]))) {
      return std::nullopt;
    }
  }
  const std::size_t item_width = item_schema->columns.size();
  const std::size_t table_width = table->columns.size();
  state->left_width = state->table_first ? table_width : item_width;
  state->right_width = state->table_first ? item_width : table_width;
  state->map = std::make_unique<ColumnMap>(state->scope);
  state->keys = extract_join_key_pairs(join.on_clause ? &*join.on_clause : nullptr, *state->map, state->left_width);
  if (s->where_clause) {
    add_where_key_pairs(state->keys, *s->where_clause, *state->map, state->left_width, state->right_width);
  }

  // The first pair the table's primary key or an index serves.
  const std::vector<std::size_t>& pk = table->primary_key_positions();
  for (std::size_t i = 0; i < state->keys.pairs.size(); ++i) {
    const JoinKeyPair& pair = state->keys.pairs[i];
    const std::size_t table_column = state->table_first ? pair.probe_column : pair.build_column;
    const std::size_t item_column = state->table_first ? pair.build_column : pair.probe_column;
    JoinKeySpec one;
    one.pairs.push_back(JoinKeyPair{item_column, table_column, false});
    one.collations.push_back(state->keys.collations[i]);
    const IndexSchema* index = plan::equality_probe_index(*table, table_column, state->keys.collations[i]);
    const bool by_key = pk.size() == 1 && pk.front() == table_column && keyed_fetch_pair(*table, one);
    if (!by_key && index == nullptr) continue;
    state->item_column = item_column;
    state->table_column = table_column;
    if (!by_key) state->index = index;
    state->key_pair = std::move(one);
    break;
  }
  if (state->key_pair.pairs.empty()) return std::nullopt;

  const std::size_t table_start = state->table_first ? 0 : item_width;
  const std::optional<std::vector<bool>> needed = join_needed_columns(*s, *state->map);
  for (std::size_t i = 0; i < table_width; ++i) {
    if (!needed || (*needed)[table_start + i]) state->table_read.push_back(i);
  }
  const auto bound = [&](const Expr& e) { return eval::bind_column_positions(e, *state->map).value_or(e); };
  if (s->where_clause) state->where = bound(*s->where_clause);
  for (const frontend::SelectItem& item : s->columns) state->items.push_back(bound(item.expression()->expr));
  state->names = projection_names(state->scope, s->columns);
  if (state->index != nullptr) {
    auto decoder = table_row_decoder(*table, state->table_read, env.cancel);
    if (!decoder) return std::nullopt;
    state->decoder.emplace(std::move(*decoder));
  }
  return CteIndexWalk(std::move(state));
}

Result<std::optional<std::vector<Row>>, SqlError> CteIndexWalk::State::reached(const SelectEnv& env,
                                                                               std::span<const Row> working) const {
  using Reached = std::optional<std::vector<Row>>;
  if (index == nullptr) {
    KeyedFetchInput fetch;
    fetch.source = &env.source;
    fetch.table = table;
    fetch.keys = &key_pair;
    fetch.left = working;
    fetch.needed = table_read;
    fetch.cancel = env.cancel;
    fetch.row_capacity = table_first ? scope.size() : 0;
    return fetch_join_rows_by_key(fetch);
  }
  const auto entries = env.source.entry_count(table->name);
  if (!entries || *entries < kWalkSmallTable || working.size() > *entries / kWalkLookupCost) return Reached();
  // The working rows' keys probed as a listing's values are: a value
  // without an exact key leaves the round to the general road.
  StepPoll poll(env.cancel);
  plan::ProbeListing listing;
  listing.column = table_column;
  listing.values.reserve(working.size());
  for (const Row& row : working) {
    ORV_CHECK(poll.step());
    if (!row[item_column].is_null()) listing.values.push_back(row[item_column]);
  }
  const std::optional<std::vector<KeyBuffer>> prefixes =
      plan::probe_keys(listing, table->columns[table_column], index->columns.front().column()->collation);
  if (!prefixes) return Reached();
  return plan::fetch_equality_probes(env.source, *table, *index, *prefixes, *decoder,
                                     table_first ? scope.size() : 0, *entries / kWalkLookupCost, env.cancel);
}

Result<QueryResult, SqlError> CteIndexWalk::State::finish(const SelectEnv& env, std::vector<Row> rows) const {
  SelectContext context;
  context.cancel = env.cancel;
  eval::EvalScope eval_scope = make_eval_scope(context, map.get());
  const auto value_of = [&](const Expr& e, const Row& row) {
    eval_scope.row = row;
    return eval::eval_expr_in_context(e, eval::EvalEnv{eval_scope, nullptr});
  };
  if (where) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (poll_due(i) && is_cancelled(env.cancel)) return std::unexpected(cancelled_error());
      if (!row_condition_holds(ORV_TRY(value_of(*where, rows[i])))) continue;
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
    rows.resize(kept);
  }
  // Names the rows never made the pipeline read are checked as it checks them.
  if (rows.empty()) ORV_CHECK(check_names_without_rows(columns_pipeline_input(scope, *select, env.cancel, false)));
  QueryResult out;
  out.columns = names;
  out.rows.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && is_cancelled(env.cancel)) return std::unexpected(cancelled_error());
    Row produced;
    produced.reserve(items.size());
    for (const Expr& item : items) produced.push_back(ORV_TRY(value_of(item, rows[i])));
    out.rows.push_back(std::move(produced));
  }
  if (is_cancelled(env.cancel)) return std::unexpected(cancelled_error());
  return out;
}

Result<std::optional<QueryResult>, SqlError> CteIndexWalk::round(const SelectEnv& env,
                                                                 std::span<const Row> working) const {
  if (!g_walk_enabled.load(std::memory_order_relaxed)) return std::optional<QueryResult>();
  const State& st = *state_;
  std::optional<std::vector<Row>> reached = ORV_TRY(st.reached(env, working));
  if (!reached) return std::optional<QueryResult>();
  const frontend::JoinClause& join = st.select->joins.front();
  JoinInput input;
  input.kind = join.join_type;
  input.on = join.on_clause ? &*join.on_clause : nullptr;
  input.scope = st.map.get();
  input.left_width = st.left_width;
  input.right_width = st.right_width;
  input.keys = &st.keys;
  input.row_capacity = st.scope.size();
  input.context.cancel = env.cancel;
  std::vector<Row> rows;
  if (st.table_first) {
    // The table's rows ascend strictly on a one-column key, as its walk's do.
    const std::vector<std::size_t>& pk = st.table->primary_key_positions();
    if (pk.size() == 1) input.left_key_order = pk.front();
    rows = ORV_TRY(hash_join(std::move(*reached), working, input));
  } else {
    rows = ORV_TRY(hash_join(ORV_TRY(clone_rows_cancellable(working, env.cancel)), *reached, input));
  }
  if (is_cancelled(env.cancel) || env.source.interrupted()) {
    return std::unexpected(SqlError(StorageError::Interrupted{}));
  }
  QueryResult result = ORV_TRY(st.finish(env, std::move(rows)));
  g_walk_rounds.fetch_add(1, std::memory_order_relaxed);
  return std::optional<QueryResult>(std::move(result));
}

}  // namespace orvanta::sql::select
