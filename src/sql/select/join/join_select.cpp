/*
 * Executes a SELECT with joins by resolving its FROM items, laying their columns side by side in
 * one scope, and picking a road to the answer. execute_join_scan tries stream_second, fold_join
 * and stream_join in that order; each returns none when it does not serve the statement, and the
 * collected road then joins item by item through hash_join. The roads share the scope, the start
 * offset of each item and the set of needed columns, and groups_over carries a passed group budget
 * from one road to the next. Subqueries are prepared before any of this, and statements that stay
 * correlated skip the streaming roads. The table readers at the end of the helpers also serve
 * single items and chosen access paths.
 */
#include "sql/select/join/join_select.h"

#include <algorithm>
#include <map>

#include "common/identifier.h"
#include "common/storage_error.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/scope_columns.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/plan/row_filter.h"
#include "sql/plan/scan.h"
#include "sql/select/subquery/correlated_select.h"
#include "sql/select/aggregate/group_by_select.h"
#include "sql/select/from_source.h"
#include "sql/select/join/hash_join.h"
#include "sql/select/join/join_fold.h"
#include "sql/select/join/join_second_stream.h"
#include "sql/select/join/join_stream.h"
#include "sql/select/join/keyed_fetch.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/row_set.h"
#include "sql/select/statement_walk.h"
#include "sql/select/subquery/subquery_rewrite.h"
#include "sql/select/view_relation.h"

namespace orvanta::sql::select {

namespace {

using frontend::JoinType;
using frontend::SelectStmt;

// One FROM item of a join: a base table read by scan, or a materialised
// relation.
struct JoinItem {
  std::string reference;  // lower-cased alias, else name
  // Borrowed from the catalog, not owned. Either this or `relation` is set once the item has been
  // resolved.
  const TableSchema* table = nullptr;
  SharedRelation relation;
  TableSchema relation_schema;  // the relation's columns, when `relation` is set

  // Returns a reference into the item or the catalog, so the item must stay in place while it is
  // used.
  const TableSchema& schema() const { return table != nullptr ? *table : relation_schema; }
};

// Item 0 is the FROM item and item k is the table of joins[k - 1]. The view points into the
// statement, which must outlive it.
std::string_view join_item_name(const SelectStmt& select, std::size_t k) {
  return k == 0 ? std::string_view(*select.from) : std::string_view(select.joins[k - 1].table.name);
}

const std::optional<std::string>& join_item_alias(const SelectStmt& select, std::size_t k) {
  return k == 0 ? select.from_alias : select.joins[k - 1].table.alias;
}

// Resolves one FROM item by name: a bound relation, a base table, a view (one
// named twice is read once through `views_read`) or a system relation.
Result<JoinItem, SqlError> resolve_join_item(const SelectEnv& env, std::string_view written,
                                             const std::optional<std::string>& alias, const CteMap& ctes,
                                             std::map<std::string, SharedRelation, std::less<>>& views_read) {
  // The order of the lookups decides shadowing: a bound relation hides a table of the same name, a
  // table hides a view, and a view hides a system relation.
  const std::string lowered = ascii_lowercase(written).to_string();
  JoinItem item;
  item.reference = table_ref_lower_name(written, alias);
  if (SharedRelation bound = find_relation(ctes, lowered)) {
    item.relation = std::move(bound);
  } else if (const TableSchema* table = env.catalog.lookup_table(lowered)) {
    item.table = table;
  } else if (const catalog::ViewDef* view = env.catalog.lookup_view(written)) {
    // The subscript creates an empty entry on the first mention, which the next line fills; a
    // second mention finds it filled and shares the same rows.
    SharedRelation& read = views_read[view->name];
    if (!read) read = ORV_TRY(run_view_query(env, *view));
    item.relation = read;
  } else if (SharedRelation system = ORV_TRY(system_relation(env.catalog, lowered, env.token))) {
    item.relation = std::move(system);
  } else {
    // The error carries the name as written in the statement, not the lowered one.
    return std::unexpected(SqlError::TableNotFound{std::string(written)});
  }
  if (item.relation) item.relation_schema = ORV_TRY(relation_schema(*item.relation, lowered));
  return item;
}

// Resolves every FROM item, in FROM order, before any table row is read.
Result<std::vector<JoinItem>, SqlError> join_table_list(const SelectEnv& env, const SelectStmt& select,
                                                      const CteMap& ctes) {
  std::vector<JoinItem> items;
  items.reserve(select.joins.size() + 1);
  // One map for the whole list, so a view joined with itself runs once.
  std::map<std::string, SharedRelation, std::less<>> views_read;
  for (std::size_t k = 0; k <= select.joins.size(); ++k) {
    items.push_back(ORV_TRY(resolve_join_item(env, join_item_name(select, k), join_item_alias(select, k), ctes,
                                              views_read)));
  }
  return items;
}

// A left column on which the first table's rows ascend strictly: its
// one-column primary key (checked again by the merge).
std::optional<std::size_t> first_key_order(const JoinItem& item) {
  // A composite key does not qualify: rows (1, 1) and (1, 2) are in key order, yet the first
  // column repeats. Materialised relations promise no order.
  if (item.table == nullptr || item.table->primary_key_positions().size() != 1) return std::nullopt;
  return item.table->primary_key_positions().front();
}

// The columns of `table` among the needed scope positions from `first` on.
std::vector<std::size_t> table_columns_read(const TableSchema& table, const std::optional<std::vector<bool>>& needed,
                                            std::size_t first) {
  // `needed` is indexed by scope position and the result by table column. For a table that starts
  // at 3, needed[4] selects its column 1; without a `needed` list every column is selected.
  std::vector<std::size_t> columns;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (!needed || (*needed)[first + i]) columns.push_back(i);
  }
  return columns;
}

// A row_capacity of 0 asks for no spare room, so rows get the table's own width. Larger values
// suit rows that later grow into joined rows.
Result<std::vector<Row>, SqlError> read_table(const SelectEnv& env, const TableSchema& table,
                                              const std::optional<std::vector<bool>>& needed, std::size_t first,
                                              std::size_t row_capacity) {
  const std::vector<std::size_t> columns = table_columns_read(table, needed, first);
  return collect_table_rows_planned(env.source, table, columns, env.cancel, row_capacity);
}

// The key pairs of one join: its ON condition's, and for INNER and CROSS
// joins the WHERE's equalities between its two sides.
JoinKeySpec join_key_spec(const SelectStmt& select, const frontend::JoinClause& join, const ColumnMap& join_map,
                          const ColumnMap& full_map, std::size_t left_width, std::size_t right_width) {
  JoinKeySpec keys = extract_join_key_pairs(join.on_clause ? &*join.on_clause : nullptr, join_map, left_width);
  // Outer joins keep WHERE equalities out of their keys: the WHERE applies after padding, and
  // using it as a key would change which rows count as unmatched.
  if (select.where_clause && (join.join_type == JoinType::Inner || join.join_type == JoinType::Cross)) {
    add_where_key_pairs(keys, *select.where_clause, full_map, left_width, right_width);
  }
  return keys;
}

// `r`, unless the statement was cancelled or its source interrupted while
// it was computed.
template <class T>
Result<T, SqlError> unless_interrupted(const SelectEnv& env, Result<T, SqlError> r) {
  // The argument is computed before this check runs. An interruption replaces a result as well as
  // another error, so an answer cut short is not returned.
  if (is_cancelled(env.cancel) || env.source.interrupted()) {
    return std::unexpected(SqlError(StorageError::Interrupted{}));
  }
  return r;
}

// The first item is few enough rows that the first join reads the second
// by key lookups: the collected road, which does, answers in place of a
// stream that would walk the second whole.
bool first_few_enough(const SelectEnv& env, const std::vector<JoinItem>& items, const frontend::JoinClause& join,
                      const JoinKeySpec& keys) {
  // Lookups by key need a base table; a materialised second item has its rows in memory already.
  if (items[1].table == nullptr) return false;
  std::uint64_t first = 0;
  if (items[0].table != nullptr) {
    const auto counted = env.source.entry_count(items[0].table->name);
    // Without a count the choice cannot be made, so the streaming roads stay open.
    if (!counted) return false;
    first = *counted;
  } else {
    first = items[0].relation->rows.size();
  }
  return keyed_fetch_applies(env.source, *items[1].table, join.join_type, keys, first);
}

// A grouped statement over one integer-keyed INNER JOIN of two base tables,
// folded as the outer table streams (join_fold.h); none when not served.
Result<std::optional<QueryResult>, SqlError> fold_join(const SelectEnv& env, const std::vector<JoinItem>& items,
                                                       const SelectStmt& select, const catalog::ColumnList& scope,
                                                       std::size_t inner_start,
                                                       const std::optional<std::vector<bool>>& needed,
                                                       bool& groups_over) {
  // Tests the item count first: the code below reads joins[0] and items[1], and inner_start is the
  // second item's start only when there are two items.
  if (items.size() != 2 || items[0].table == nullptr || items[1].table == nullptr) return std::nullopt;
  const frontend::JoinClause& join = select.joins[0];
  const std::size_t right_width = items[1].table->columns.size();
  const ColumnMap join_map(std::span<const TableColumn>(scope).first(inner_start + right_width));
  const ColumnMap full_map(scope);
  JoinKeySpec keys = join_key_spec(select, join, join_map, full_map, inner_start, right_width);
  // Both tests come before the inner table is read, so a statement that is not served costs no
  // scan here.
  if (!join_fold_shape(select, scope, keys) || first_few_enough(env, items, join, keys)) return std::nullopt;
  const std::vector<Row> inner = ORV_TRY(read_table(env, *items[1].table, needed, inner_start, 0));
  StepPoll poll(env.cancel);
  const std::optional<KeyIndex> index = ORV_TRY(build_int_key_index(inner, keys.pairs[0].build_column, poll));
  // The inner keys did not allow an integer index. The rows read so far are dropped and a later
  // road reads the table again.
  if (!index) return std::nullopt;
  const std::vector<std::size_t> outer_columns = table_columns_read(*items[0].table, needed, 0);
  // The input borrows the rows, index, keys and column list above, which stay alive as locals
  // until the fold has returned.
  JoinFoldInput in;
  in.source = &env.source;
  in.outer = items[0].table;
  in.outer_columns = outer_columns;
  in.inner = inner;
  in.index = &*index;
  in.keys = &keys;
  in.scope = scope;
  in.select = &select;
  in.cancel = env.cancel;
  in.groups_over = &groups_over;
  return unless_interrupted(env, fold_int_key_join(in));
}

// A grouped, top-k or DISTINCT statement over any joins, answered as the
// first FROM item streams (join_stream.h); none when not served. A later item
// that cannot be read sends the statement to the collected road, which reads
// the items in its own order and so reports the error it reports.
Result<std::optional<QueryResult>, SqlError> stream_join(const SelectEnv& env, const std::vector<JoinItem>& items,
                                                         const SelectStmt& select, const catalog::ColumnList& scope,
                                                         const std::vector<std::size_t>& starts,
                                                         const std::optional<std::vector<bool>>& needed,
                                                         bool groups_over) {
  if (!join_stream_shape(select, scope)) return std::nullopt;
  const ColumnMap full_map(scope);
  const std::size_t joins = items.size() - 1;
  // These vectors get their full size up front because `rights` and `inputs` point into their
  // elements; growing them in the loop would leave those pointers dangling.
  std::vector<std::vector<Row>> held(joins);
  std::vector<std::span<const Row>> rights(joins);
  std::vector<ColumnMap> maps;
  std::vector<JoinKeySpec> keys(joins);
  std::vector<JoinInput> inputs(joins);
  // Each input keeps the address of its map, so the reserve is required: a reallocation in
  // emplace_back would move the maps already pointed to.
  maps.reserve(joins);
  for (std::size_t k = 1; k < items.size(); ++k) {
    const JoinItem& item = items[k];
    const frontend::JoinClause& join = select.joins[k - 1];
    const std::size_t left_width = starts[k];
    const std::size_t right_width = item.schema().columns.size();
    // The map ends with this item's columns, so an ON condition cannot name a later item. With
    // starts 0, 3, 5 and a second item of width 2, the first join sees the first 5 columns.
    const ColumnMap& join_map = maps.emplace_back(std::span<const TableColumn>(scope).first(left_width + right_width));
    keys[k - 1] = join_key_spec(select, join, join_map, full_map, left_width, right_width);
    // Only the first join has the first item's rows as its left side, so only there does the first
    // item's count say how many lookups would be made.
    if (k == 1 && first_few_enough(env, items, join, keys[0])) return std::nullopt;
    if (item.table != nullptr) {
      auto rows = read_table(env, *item.table, needed, starts[k], 0);
      if (!rows) return std::nullopt;
      held[k - 1] = std::move(*rows);
      rights[k - 1] = held[k - 1];
    } else {
      // The relation's rows are borrowed without a copy; `items` holds the shared relation for the
      // whole call.
      rights[k - 1] = item.relation->rows;
    }
    JoinInput& input = inputs[k - 1];
    input.kind = join.join_type;
    input.on = join.on_clause ? &*join.on_clause : nullptr;
    input.scope = &join_map;
    input.left_width = left_width;
    input.right_width = right_width;
    input.keys = &keys[k - 1];
    input.context.cancel = env.cancel;
  }
  std::vector<std::size_t> first_columns;
  JoinStreamInput in;
  in.source = &env.source;
  // A table is scanned while the joins run; a materialised relation is passed as the rows it
  // already holds.
  if (items[0].table != nullptr) {
    in.first_table = items[0].table;
    first_columns = table_columns_read(*items[0].table, needed, 0);
    in.first_columns = first_columns;
  } else {
    in.first_rows = items[0].relation->rows;
  }
  in.joins = inputs;
  in.rights = rights;
  in.scope = scope;
  in.select = &select;
  in.cancel = env.cancel;
  // True when an earlier road stopped because its groups passed the budget.
  in.groups_over_budget = groups_over;
  return unless_interrupted(env, stream_joined_rows(in));
}

// A grouped statement over two FROM items whose second is a base table many
// times larger than the first: the second streams past the held first
// (join_second_stream.h); none when not served.
Result<std::optional<QueryResult>, SqlError> stream_second(const SelectEnv& env, const std::vector<JoinItem>& items,
                                                           const SelectStmt& select, const catalog::ColumnList& scope,
                                                           const std::vector<std::size_t>& starts,
                                                           const std::optional<std::vector<bool>>& needed,
                                                           bool& groups_over) {
  // The second item must be a table because it is scanned row by row; the first may be of either
  // kind.
  if (items.size() != 2 || items[1].table == nullptr) return std::nullopt;
  const auto second = env.source.entry_count(items[1].table->name);
  if (!second) return std::nullopt;
  std::uint64_t first = 0;
  if (items[0].table != nullptr) {
    const auto counted = env.source.entry_count(items[0].table->name);
    if (!counted) return std::nullopt;
    first = *counted;
  } else {
    first = items[0].relation->rows.size();
  }
  // The size is tested before the key specification is built, so small joins leave early.
  if (!second_item_is_large(first, *second)) return std::nullopt;
  const frontend::JoinClause& join = select.joins[0];
  const std::size_t left_width = starts[1];
  const std::size_t right_width = items[1].table->columns.size();
  const ColumnMap join_map(std::span<const TableColumn>(scope).first(left_width + right_width));
  const ColumnMap full_map(scope);
  const JoinKeySpec keys = join_key_spec(select, join, join_map, full_map, left_width, right_width);
  if (!second_stream_shape(select, scope, keys)) return std::nullopt;
  // The collected road reads the first item, then the second: a failure
  // reading the first is its error too.
  std::vector<Row> first_rows;
  // For a relation first_rows stays empty, and its rows are borrowed further down instead.
  if (items[0].table != nullptr) first_rows = ORV_TRY(read_table(env, *items[0].table, needed, 0, 0));
  JoinInput input;
  input.kind = join.join_type;
  input.on = join.on_clause ? &*join.on_clause : nullptr;
  input.scope = &join_map;
  input.left_width = left_width;
  input.right_width = right_width;
  input.keys = &keys;
  input.context.cancel = env.cancel;
  const std::vector<std::size_t> second_columns = table_columns_read(*items[1].table, needed, left_width);
  SecondStreamInput in;
  in.source = &env.source;
  // Both arms view rows that outlive the call: the local vector, or the relation held by `items`.
  in.first_rows = items[0].table != nullptr ? std::span<const Row>(first_rows) : items[0].relation->rows;
  in.second = items[1].table;
  in.second_columns = second_columns;
  in.join = &input;
  in.scope = scope;
  in.select = &select;
  in.cancel = env.cancel;
  // Passed by address so that a stop on the group budget reaches execute_join_scan along with the
  // none result.
  in.groups_over = &groups_over;
  return unless_interrupted(env, stream_second_item(in));
}

}  // namespace

// Marks the scope columns that the statement names. None stands for all columns, and is returned
// as soon as one select item has no expression to walk.
std::optional<std::vector<bool>> join_needed_columns(const SelectStmt& select, const ColumnMap& scope) {
  for (const frontend::SelectItem& item : select.columns) {
    if (item.expression() == nullptr) return std::nullopt;
  }
  struct Collect final : frontend::ExprVisitor {
    const ColumnMap& scope;
    std::vector<bool> needed;
    explicit Collect(const ColumnMap& s) : scope(s), needed(s.size(), false) {}
    frontend::WalkStep visit(const Expr& e) override {
      // Starts out as an error so that expressions other than column references mark nothing. A
      // name that does not resolve is skipped here and not reported.
      Result<std::size_t, SqlError> p = std::unexpected(SqlError::Unsupported{""});
      if (const auto* c = e.as<Expr::Column>()) p = scope.resolve(c->name);
      if (const auto* q = e.as<Expr::QualifiedColumn>()) p = scope.resolve_qualified(q->table, q->column);
      if (p && *p < needed.size()) needed[*p] = true;
      return frontend::WalkStep::Continue;
    }
  } collect(scope);
  frontend::walk(select, collect);
  // The list is a member of the visitor, so without the explicit move it would be copied.
  return std::move(collect.needed);
}

// Reads one item whole and returns rows and schema that the caller owns, with no tie to the
// catalog's schema or the shared relation.
Result<FromItemRows, SqlError> read_from_item(const SelectEnv& env, std::string_view written,
                                              const std::optional<std::string>& alias, const CteMap& ctes) {
  // Needed by the resolver's signature; with a single item there is no second mention of a view to
  // share.
  std::map<std::string, SharedRelation, std::less<>> views_read;
  JoinItem item = ORV_TRY(resolve_join_item(env, written, alias, ctes, views_read));
  FromItemRows out;
  out.reference = std::move(item.reference);
  if (item.table != nullptr) {
    out.schema = *item.table;
    // Lists every position, for example 0, 1, 2 for three columns, so nothing is left undecoded.
    std::vector<std::size_t> all(item.table->columns.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    out.rows = ORV_TRY(collect_table_rows_planned(env.source, *item.table, all, env.cancel, 0));
  } else {
    out.schema = std::move(item.relation_schema);
    // The relation may have other holders, so its rows are cloned and not moved out.
    out.rows = ORV_TRY(clone_rows_cancellable(item.relation->rows, env.cancel));
  }
  return out;
}

Result<std::vector<Row>, SqlError> collect_table_rows_planned(plan::EntrySource& source, const TableSchema& table,
                                                              std::span<const std::size_t> needed,
                                                              const CancelFlag* cancel, std::size_t row_capacity) {
  return collect_table_rows_along(source, table, plan::FullScan{}, needed, cancel, row_capacity);
}

// The result can be handed to collect_table_rows_along as `prepared`; use the same table and
// column list for both.
Result<plan::RowFilter, SqlError> table_row_decoder(const TableSchema& table, std::span<const std::size_t> needed,
                                                    const CancelFlag* cancel) {
  std::optional<std::span<const std::size_t>> columns;
  // When all columns are needed the list stays unset, which is how the filter is told to decode
  // everything.
  if (needed.size() < table.columns.size()) columns = needed;
  return plan::RowFilter::prepare(table, nullptr, columns, cancel);
}

Result<std::vector<Row>, SqlError> collect_table_rows_along(plan::EntrySource& source, const TableSchema& table,
                                                            const plan::AccessPath& path,
                                                            std::span<const std::size_t> needed,
                                                            const CancelFlag* cancel, std::size_t row_capacity,
                                                            const plan::RowFilter* prepared) {
  // Each row is moved into storage of the requested capacity, and the scan
  // keeps reusing its own buffer: one allocation per row.
  struct Collect final : plan::RowSink {
    std::vector<Row> rows;
    std::size_t capacity = 0;
    Result<bool, SqlError> row(Row& r) override {
      Row out;
      out.reserve(capacity);
      // Takes the values but leaves the scan's row at its old length, which is what lets the scan
      // reuse that buffer.
      for (Value& v : r) out.push_back(std::move(v));
      rows.push_back(std::move(out));
      return true;
    }
  } collect;
  // The capacity is at least the table's width: for 3 columns, a request of 8 gives 8 and a
  // request of 0 gives 3.
  collect.capacity = std::max(row_capacity, table.columns.size());
  // The entry count predicts the result size for a full scan alone; another path may reach a small
  // share of the table and would reserve far too much.
  if (std::holds_alternative<plan::FullScan>(path)) {
    // At 2^26 entries (67,108,864) or more nothing is reserved up front and the vector grows as
    // rows arrive. A count that cannot be had is ignored, as it affects memory and not the result.
    if (auto n = source.entry_count(table.name); n && *n < (std::uint64_t{1} << 26)) collect.rows.reserve(*n);
  }
  plan::ScanOptions options;
  options.interrupt = cancel;
  // An empty `needed` is smaller than the table's width and so passes an empty selection, unlike
  // an unset one, which stands for all columns.
  if (needed.size() < table.columns.size()) options.columns = needed;
  options.prepared = prepared;
  ORV_CHECK(plan::scan_each(source, table, path, options, collect));
  return std::move(collect.rows);
}

Result<QueryResult, SqlError> execute_join_scan(const SelectEnv& env, const SelectStmt& select,
                                                  const CteMap& ctes) {
  const std::vector<JoinItem> items = ORV_TRY(join_table_list(env, select, ctes));

  // Each start is recorded before its item's columns are appended. Items of 3 and 2 columns give
  // starts 0 and 3 and a scope of 5.
  catalog::ColumnList scope;
  std::vector<std::size_t> starts;
  for (const JoinItem& item : items) {
    starts.push_back(scope.size());
    ORV_CHECK(catalog::extend_scope_columns(scope, item.schema(), item.reference));
  }
  const ColumnMap full_map(scope);

  // Subqueries: join conditions are prepared first (refused when they read a
  // joined row, slots when lazy, values otherwise); the other clauses run
  // their subqueries once unless one reads the joined rows, which then go
  // through apply_correlated.
  const bool subqueries = select_has_subquery(select);
  std::vector<FromSource> sources;
  if (subqueries) {
    std::vector<FromItemDescription> described;
    for (std::size_t k = 0; k < items.size(); ++k) {
      described.push_back({items[k].reference, std::string(join_item_name(select, k)), items[k].schema().columns});
    }
    sources = build_source_names(described);
  }
  // `sources` must be filled before this point; without subqueries it is empty.
  const BindingContext binding{env.catalog, &ctes, sources, env.cancel, env.token};
  const SubqueryExecFn exec = subquery_exec(env, ctes);
  SelectStmt prepared;
  std::vector<CorrelatedItem> on_items;
  bool correlated = false;
  if (subqueries) {
    // Works on a copy because the steps below change join conditions and replace subqueries, while
    // the caller's statement is const.
    prepared = select;
    CorrelatedBinding lazy(binding, scope.size());
    ORV_CHECK(prepare_join_conditions(binding, prepared.joins, lazy, exec));
    // This follows the preparation of the join conditions because it depends on what that left in
    // `lazy`. One lazy condition is enough to make the whole statement correlated.
    correlated = lazy.size() > 0 || ORV_TRY(select_has_correlated_subquery(binding, prepared));
    // Subqueries that do not read the joined rows are replaced by their results, after which the
    // statement can take the streaming roads.
    if (!correlated) prepared = ORV_TRY(rewrite_select_subqueries(prepared, rewrite_through(exec)));
    // Taken last, after size() has been read above.
    on_items = lazy.take_items();
  }
  // From here on the code reads `statement`, not `select`, so that rewritten subqueries are the
  // ones executed.
  const SelectStmt& statement = subqueries ? prepared : select;
  // While subqueries remain (correlated ones), their outer references count
  // too; join conditions bound to slots keep theirs out of sight, so then
  // every column is decoded.
  std::optional<std::vector<bool>> needed;
  // True with no subqueries, or when the rewrite has removed them all; then the names in the
  // statement are the full list of columns read.
  if (!subqueries || !(correlated || select_has_subquery(statement))) {
    needed = join_needed_columns(statement, full_map);
  } else if (auto read = on_items.empty() ? correlated_columns_read(binding, statement, scope) : std::nullopt) {
    needed.emplace(scope.size(), false);
    for (std::size_t p : *read) (*needed)[p] = true;
  }
  std::optional<CorrelatedResolver> on_resolver;
  // The resolver works from on_items, so the vector has to stay untouched until the resolver is
  // reset below.
  if (!on_items.empty()) on_resolver.emplace(binding, on_items, scope.size(), std::nullopt, exec);

  // A grouping whose groups passed the budget on a road that holds them
  // goes on to the stream that spills them.
  bool groups_over = false;
  // Correlated statements pass over all three streaming roads, as those are given neither the
  // resolver nor apply_correlated.
  if (!correlated) {
    if (auto streamed = ORV_TRY(stream_second(env, items, statement, scope, starts, needed, groups_over))) {
      return std::move(*streamed);
    }
  }
  // With groups_over set the fold is skipped, and stream_join is told of it through its last
  // argument.
  if (!subqueries && !groups_over) {
    // starts.back() is the second item's start when there are two items; fold_join returns none
    // for any other count before using it.
    if (auto folded = ORV_TRY(fold_join(env, items, statement, scope, starts.back(), needed, groups_over))) {
      return std::move(*folded);
    }
  }
  if (!correlated) {
    if (auto streamed = ORV_TRY(stream_join(env, items, statement, scope, starts, needed, groups_over))) {
      return std::move(*streamed);
    }
  }
  std::vector<Row> rows;
  if (items[0].table != nullptr) {
    // The first rows grow into the joined rows: room for every column.
    rows = ORV_TRY(read_table(env, *items[0].table, needed, 0, scope.size()));
  } else {
    // The joins consume their left rows, so a shared relation has to be cloned first.
    rows = ORV_TRY(clone_rows_cancellable(items[0].relation->rows, env.cancel));
  }
  for (std::size_t k = 1; k < items.size(); ++k) {
    const frontend::JoinClause& join = statement.joins[k - 1];
    const JoinItem& item = items[k];
    const std::size_t left_width = starts[k];
    const std::size_t right_width = item.schema().columns.size();
    // Local to one round, like the keys and the input: hash_join finishes with them before the
    // round ends.
    const ColumnMap join_map(std::span<const TableColumn>(scope).first(left_width + right_width));
    const Expr* on = join.on_clause ? &*join.on_clause : nullptr;
    JoinKeySpec keys = join_key_spec(statement, join, join_map, full_map, left_width, right_width);
    std::vector<Row> table_rows;
    if (item.table != nullptr) {
      const std::vector<std::size_t> columns = table_columns_read(*item.table, needed, starts[k]);
      // Tries to reach the right rows through the left rows' keys. The left rows must still be in
      // place here, as they are moved into hash_join further down.
      KeyedFetchInput fetch;
      fetch.source = &env.source;
      fetch.table = item.table;
      fetch.kind = join.join_type;
      fetch.keys = &keys;
      fetch.left = rows;
      fetch.needed = columns;
      fetch.cancel = env.cancel;
      if (auto reached = ORV_TRY(fetch_join_rows_by_key(fetch))) {
        table_rows = std::move(*reached);
      } else {
        // A none result means lookups do not apply, and the table is read in full.
        table_rows = ORV_TRY(read_table(env, *item.table, needed, starts[k], 0));
      }
    }
    // Either way the right rows are viewed and not copied; table_rows lives until the end of this
    // round.
    const std::span<const Row> right = item.table != nullptr ? std::span<const Row>(table_rows)
                                                              : std::span<const Row>(item.relation->rows);
    JoinInput input;
    input.kind = join.join_type;
    input.on = on;
    input.scope = &join_map;
    input.left_width = left_width;
    input.right_width = right_width;
    // Only the first join may rely on this order. Afterwards a first row with key 7 and two
    // matches appears twice, so the column no longer ascends strictly.
    if (k == 1) input.left_key_order = first_key_order(items[0]);
    input.keys = &keys;
    // Joined rows get room for the whole scope, so later joins can widen them without
    // reallocating.
    input.row_capacity = scope.size();
    input.context.cancel = env.cancel;
    // Set when a join condition kept a lazy subquery; the resolver is shared by all the joins.
    if (on_resolver) input.context.resolver = &*on_resolver;
    rows = ORV_TRY(hash_join(std::move(rows), right, input));
  }
  // Checked once more before the rows are used, so that an interruption during the reads or joins
  // does not pass as a complete row set.
  if (is_cancelled(env.cancel) || env.source.interrupted()) {
    return std::unexpected(SqlError(StorageError::Interrupted{}));
  }
  // The resolver must go before on_items is moved into apply_correlated below, or it would outlast
  // the items it was built on.
  on_resolver.reset();
  if (correlated) {
    SelectContext context;
    context.cancel = env.cancel;
    return apply_correlated(binding, exec, statement, std::move(rows), scope, context, std::move(on_items));
  }
  return run_select_pipeline(std::move(rows), columns_pipeline_input(scope, statement, env.cancel, false));
}

}  // namespace orvanta::sql::select
