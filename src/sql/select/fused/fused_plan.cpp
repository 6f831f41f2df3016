#include "sql/select/fused/fused_plan.h"

#include <algorithm>
#include <atomic>

#include "sql/eval/collation.h"
#include "sql/plan/access_path.h"
#include "sql/rows/column_map.h"
#include "sql/rows/table_schema.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/output_columns.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/window/row_window.h"
#include "sql/select/spill/statement_memory.h"
#include "sql/select/select_context.h"
#include "sql/select/statement_walk.h"

namespace orvanta::sql::select {

namespace {

std::atomic<bool> g_fused_enabled{true};

using frontend::SelectItem;
using frontend::SelectStmt;

std::string aggregate_name_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A one-table statement without joins or subqueries.
bool single_table(const SelectStmt& s) {
  return s.from && !s.from_subquery && !s.from_args && !s.from_json_table && s.joins.empty() &&
         !select_has_subquery(s);
}

// A bare column reference naming a stored (not VIRTUAL) column of the table.
const TableColumn* stored_column(const Expr& e, const TableSchema& table) {
  const auto* c = e.as<Expr::Column>();
  if (c == nullptr) return nullptr;
  const auto position = table.column_map().resolve(c->name);
  if (!position || *position >= table.columns.size()) return nullptr;
  const TableColumn& col = table.columns[*position];
  if (col.generated_kind == GeneratedKind::Virtual) return nullptr;
  return &col;
}

// The stored column an ORDER BY item sorts by: its own expression (under a
// COLLATE or bare), or the output it names (a star item stands for every
// table column); none for anything else.
std::optional<const TableColumn*> sort_column(const frontend::OrderByItem& item, const SelectStmt& select,
                                              const TableSchema& table, const ColumnMap& output_map) {
  const Expr* sort_expr = &item.expr;
  const TableColumn* col = nullptr;
  if (item.output_ordinal || item.output_name) {
    auto position = resolve_order_by_item(item, output_map);
    if (!position || !*position) return std::nullopt;
    std::size_t left = **position;
    sort_expr = nullptr;
    for (const SelectItem& s : select.columns) {
      const auto* e = s.expression();
      if (e == nullptr) {
        if (left < table.columns.size()) {
          col = &table.columns[left];
          break;
        }
        left -= table.columns.size();
      } else if (left == 0) {
        sort_expr = &e->expr;
        break;
      } else {
        --left;
      }
    }
  }
  if (sort_expr != nullptr) {
    const Expr* bare = sort_expr;
    if (const auto* collate = bare->as<Expr::Collate>()) bare = &*collate->expr;
    col = stored_column(*bare, table);
  }
  if (col == nullptr || col->generated_kind == GeneratedKind::Virtual) return std::nullopt;
  return col;
}

bool missing_is(const PredicatePlace& place, std::initializer_list<TypeTag> tags) {
  if (place.kind == PredicateColumn::Key || !place.missing || place.missing->is_null()) return true;
  for (TypeTag t : tags) {
    if (place.missing->is(t)) return true;
  }
  return false;
}

// An aggregate call the fused fold reads straight from the entry.
std::optional<AggregateEntry> aggregate_entry(const Expr& e, const TableSchema& table) {
  if (e.is<Expr::CountStar>()) return AggregateEntry{};
  const auto* f = e.as<Expr::Function>();
  if (f == nullptr || f->distinct || f->filter || f->args.size() != 1) return std::nullopt;
  const std::string name = aggregate_name_upper(f->name);
  AggregateEntry entry;
  if (name == "COUNT") {
    entry.kind = AggregateKind::Count;
  } else if (name == "SUM") {
    entry.kind = AggregateKind::Sum;
  } else if (name == "AVG") {
    entry.kind = AggregateKind::Avg;
  } else if (name == "MIN") {
    entry.kind = AggregateKind::Min;
  } else if (name == "MAX") {
    entry.kind = AggregateKind::Max;
  } else {
    return std::nullopt;
  }
  const Expr* argument = &f->args[0];
  if (const auto* inner = argument->as<Expr::Function>();
      inner != nullptr && !inner->distinct && !inner->filter && inner->args.size() == 1 &&
      aggregate_name_upper(inner->name) == "LENGTH") {
    argument = &inner->args[0];
    entry.length = true;
  }
  const TableColumn* col = stored_column(*argument, table);
  if (col == nullptr) return std::nullopt;
  auto place = place_column(*col, table);
  if (!place) return std::nullopt;
  if (entry.length) {
    // A TEXT or BLOB column holds values of its type (or NULL): their
    // length is an INTEGER, counted as the LENGTH function counts.
    const TypeTag t = col->data_type.tag();
    if ((t != TypeTag::Text && t != TypeTag::Blob) || !missing_is(*place, {t})) return std::nullopt;
    entry.column = col->position;
    entry.place = std::move(*place);
    return entry;
  }
  entry.column = col->position;
  entry.place = std::move(*place);
  entry.collation = eval::expr_collation(f->args[0], table.column_map()).value_or(Collation::Binary);
  if (entry.collation == kNoCollation) entry.collation = Collation::Binary;
  return entry;
}

// `column % constant` over a stored column and a positive INTEGER literal:
// an INTEGER remainder by it never fails, and NULL stays NULL.
std::optional<std::pair<const TableColumn*, std::int64_t>> column_remainder(const Expr& e, const TableSchema& table) {
  const auto* rem = e.as<Expr::BinaryOp>();
  if (rem == nullptr || rem->op != frontend::BinaryOperator::Mod) return std::nullopt;
  const auto* divisor = rem->right->as<Expr::Literal>();
  if (divisor == nullptr || !divisor->value.is(TypeTag::Integer) || divisor->value.as_integer() < 1) {
    return std::nullopt;
  }
  const TableColumn* col = stored_column(*rem->left, table);
  if (col == nullptr) return std::nullopt;
  return std::make_pair(col, divisor->value.as_integer());
}

// Whether the entry's state merges exactly across leaf chunks: counts, sums
// of INTEGERs, and extremes of types whose order does not depend on the
// order values arrive in.
bool merges_exactly(const AggregateEntry& e, const TableSchema& table) {
  switch (e.kind) {
    case AggregateKind::CountStar:
    case AggregateKind::Count: return true;
    case AggregateKind::Avg: return false;
    case AggregateKind::Sum:
      if (e.length) return true;
      return table.columns[e.column].data_type.tag() == TypeTag::Integer &&
             missing_is(e.place, {TypeTag::Integer});
    case AggregateKind::Min:
    case AggregateKind::Max: {
      if (e.length) return true;
      static constexpr TypeTag kOrdered[] = {TypeTag::Integer, TypeTag::Text, TypeTag::Blob, TypeTag::Boolean,
                                             TypeTag::Time,    TypeTag::Date, TypeTag::Timestamp};
      const TypeTag t = table.columns[e.column].data_type.tag();
      if (std::find(std::begin(kOrdered), std::end(kOrdered), t) == std::end(kOrdered)) return false;
      return missing_is(e.place, {t});
    }
  }
  return false;
}

}  // namespace

void share_argument_reads(std::vector<AggregateEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].same_as = i;
    if (entries[i].kind == AggregateKind::CountStar) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].kind != AggregateKind::CountStar && entries[j].column == entries[i].column &&
          entries[j].length == entries[i].length) {
        entries[i].same_as = j;
        break;
      }
    }
  }
}

void set_fused_scans_enabled(bool on) noexcept { g_fused_enabled.store(on, std::memory_order_relaxed); }
bool fused_scans_enabled() noexcept { return g_fused_enabled.load(std::memory_order_relaxed); }

std::optional<StreamAggregatePlan> plan_stream_aggregate(const SelectStmt& select, const TableSchema& table) {
  if (!fused_scans_enabled() || !single_table(select)) return std::nullopt;
  if (!select.group_by.empty() || select.having || select.columns.empty()) return std::nullopt;
  StreamAggregatePlan plan;
  plan.parallel = true;
  for (const SelectItem& item : select.columns) {
    const auto* e = item.expression();
    if (e == nullptr) return std::nullopt;
    auto entry = aggregate_entry(e->expr, table);
    if (!entry) return std::nullopt;
    plan.parallel = plan.parallel && merges_exactly(*entry, table);
    plan.entries.push_back(std::move(*entry));
  }
  share_argument_reads(plan.entries);
  return plan;
}

std::optional<StreamGroupByPlan> plan_stream_group_by(const SelectStmt& select, const TableSchema& table) {
  if (!fused_scans_enabled() || !single_table(select)) return std::nullopt;
  if (select.group_by.size() != 1 || select.having || select.limit || select.offset || select.distinct) {
    return std::nullopt;
  }
  StreamGroupByPlan plan;
  if (select.where_clause) {
    if (plan::plan_access_path(table, &*select.where_clause, true).index() != 0) return std::nullopt;
    auto predicate = key_range_bounds(*select.where_clause, table);
    if (!predicate) return std::nullopt;
    plan.predicate = ScanPredicate(std::move(*predicate));
  }
  const Expr& group_expr = select.group_by[0];
  const TableColumn* group = stored_column(group_expr, table);
  if (group == nullptr) {
    const auto rem = column_remainder(group_expr, table);
    if (!rem) return std::nullopt;
    group = rem->first;
    plan.modulus = rem->second;
  }
  if (group == nullptr || group->data_type.tag() != TypeTag::Integer) return std::nullopt;
  auto group_place = place_column(*group, table);
  if (!group_place || !missing_is(*group_place, {TypeTag::Integer})) return std::nullopt;
  plan.group = std::move(*group_place);
  // An output naming the group expression takes the key; with a modulus it
  // must be written as the GROUP BY item is (a bare column would be read
  // from the group's first row).
  const auto is_group_expr = [&](const Expr& e) {
    if (plan.modulus) {
      const auto rem = column_remainder(e, table);
      return rem && rem->first->position == group->position && rem->second == *plan.modulus;
    }
    const TableColumn* col = stored_column(e, table);
    return col != nullptr && col->position == group->position;
  };
  for (const SelectItem& item : select.columns) {
    const auto* e = item.expression();
    if (e == nullptr) return std::nullopt;
    if (is_group_expr(e->expr)) {
      plan.outputs.emplace_back();
      continue;
    }
    auto entry = aggregate_entry(e->expr, table);
    if (!entry) return std::nullopt;
    plan.outputs.emplace_back(plan.entries.size());
    plan.entries.push_back(std::move(*entry));
  }
  share_argument_reads(plan.entries);
  plan.parallel = !plan.predicate && std::all_of(plan.entries.begin(), plan.entries.end(), [&](const auto& e) {
    return merges_exactly(e, table);
  });
  // ORDER BY over the outputs, or the group column itself; a resolution
  // error is the general road's to report.
  const std::vector<TableColumn> outputs = describe_select_output(select.columns, table.columns);
  const ColumnMap output_map(outputs);
  for (const frontend::OrderByItem& item : select.order_by) {
    auto position = resolve_order_by_item(item, output_map);
    if (!position) return std::nullopt;
    if (*position) {
      plan.order_outputs.push_back(*position);
      Collation c = outputs[**position].collation;
      if (c == kNoCollation) c = Collation::Binary;
      plan.order_collations.emplace_back(c);
      continue;
    }
    if (!is_group_expr(item.expr)) return std::nullopt;
    plan.order_outputs.emplace_back();
    plan.order_collations.emplace_back(Collation::Binary);
  }
  return plan;
}

std::optional<TopkPlan> plan_topk_scan(const SelectStmt& select, const TableSchema& table) {
  if (!fused_scans_enabled() || !single_table(select)) return std::nullopt;
  if (select.order_by.empty() || !select.limit || !select.group_by.empty() || select.having || select.distinct) {
    return std::nullopt;
  }
  if (choose_pipeline_road(select) != PipelineRoad::Plain) return std::nullopt;
  const bool by_output = std::any_of(select.order_by.begin(), select.order_by.end(), [](const auto& item) {
    return item.output_ordinal || item.output_name;
  });
  // The general road projects every row before sorting by an output column:
  // only a projection that cannot fail on the rows left out keeps its answer.
  if (by_output) {
    for (const SelectItem& s : select.columns) {
      const auto* e = s.expression();
      if (e != nullptr && stored_column(e->expr, table) == nullptr) return std::nullopt;
    }
  }
  TopkPlan plan;
  if (select.where_clause) {
    auto predicate = compile_scan_predicate(*select.where_clause, table);
    if (!predicate) return std::nullopt;
    if (plan::plan_access_path(table, &*select.where_clause, true).index() != 0) return std::nullopt;
    plan.predicate = std::move(*predicate);
  }
  const std::vector<TableColumn> outputs = describe_select_output(select.columns, table.columns);
  const ColumnMap output_map(outputs);
  for (const frontend::OrderByItem& item : select.order_by) {
    auto col = sort_column(item, select, table, output_map);
    if (!col) return std::nullopt;
    auto place = place_column(**col, table);
    if (!place) return std::nullopt;
    plan.places.push_back(std::move(*place));
    plan.columns.push_back((*col)->position);
  }
  // The comparator and collations the general road sorts with.
  plan.directions = sort_directions(select.order_by);
  if (by_output) {
    auto collations = output_sort_key_collations(select.order_by, output_map, table.column_map());
    if (!collations) return std::nullopt;
    plan.collations = std::move(*collations);
  } else {
    plan.collations = order_by_collations(select.order_by, table.column_map());
  }
  plan.collations.resize(plan.places.size());
  SelectContext context;
  auto window = eval_row_window(select, context);
  if (!window) return std::nullopt;
  const auto keep = window->ordered_rows();
  if (!keep) return std::nullopt;
  plan.keep = *keep;
  // Names that resolve nowhere are reported by the general road, which may
  // see rows where this scan keeps none.
  if (!check_names_without_rows(columns_pipeline_input(table.columns, select, nullptr, false))) return std::nullopt;
  // Key order is the sort order for the first key column alone, ascending,
  // compared bytewise, of a type whose key form orders as its values do, and
  // NULLs (were there any) first.
  const frontend::OrderByItem& item = select.order_by[0];
  const PredicatePlace& first = plan.places[0];
  if (plan.places.size() == 1 && first.kind == PredicateColumn::Key && first.key_position == 0 && !item.descending) {
    const TableColumn& key_col = table.columns[table.primary_key[0]];
    const TypeTag t = key_col.data_type.tag();
    const bool ordered_type = t == TypeTag::Integer || t == TypeTag::Text || t == TypeTag::Blob;
    const bool binary = !plan.collations[0] || *plan.collations[0] == Collation::Binary;
    const bool nulls_ok = effective_nulls_first(item) || !key_col.nullable;
    plan.key_order = ordered_type && binary && nulls_ok;
  }
  if (!plan.key_order) plan.index_walk = ordered_index_walk(table, plan, plan.columns);
  // A heap of more rows than that is no bound: the general road sorts them
  // within the statement's memory budget.
  if (!plan.key_order && !plan.index_walk && plan.keep > kLargestHeldTopK) return std::nullopt;
  return plan;
}

}  // namespace orvanta::sql::select
