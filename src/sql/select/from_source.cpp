/*
 * Describes the FROM items of a SELECT for name resolution, loads their rows, and works out the
 * collations and answer forms of a query's output columns. Descriptions pass through a chain:
 * join_from_sources pairs schemas with the statement's table names, build_source_names decides
 * which names may qualify each item, and build_from_sources lowers the names and assigns column
 * positions. Loading is separate and resolves WITH names before it asks the reader. The functions
 * share no state, but several pass spans and references into their arguments, which must stay
 * alive during the call.
 */
#include "sql/select/from_source.h"

#include <algorithm>

#include "common/identifier.h"
#include "sql/catalog/scope_columns.h"
#include "sql/frontend/query.h"
#include "sql/select/aggregate/group_by_select.h"
#include "sql/select/row_set.h"

namespace orvanta::sql::select {
namespace {

std::string lower(std::string_view s) { return ascii_lowercase(s).to_string(); }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && eq_ignore_ascii_case(a, b);
}

// The table name of FROM item k of a SELECT: `from` for 0, else the k-th join's.
std::string_view item_table_name(const frontend::SelectStmt& select, std::size_t k) {
  // An absent FROM gives an empty name. For k above 0 the caller must keep k within the number of
  // joins, as the index is not checked.
  if (k == 0) return select.from ? std::string_view(*select.from) : std::string_view();
  return select.joins[k - 1].table.name;
}

const std::optional<std::string>& item_alias(const frontend::SelectStmt& select, std::size_t k) {
  return k == 0 ? select.from_alias : select.joins[k - 1].table.alias;
}

}  // namespace

std::string table_ref_lower_name(std::string_view table, const std::optional<std::string>& alias) {
  return lower(alias ? std::string_view(*alias) : table);
}

OwnedName OwnedName::from(const std::optional<std::string>& alias, std::string_view table) {
  // Unlike table_ref_lower_name, this keeps the alias's case: alias T1 stays T1 here and becomes
  // t1 there.
  return OwnedName{alias ? *alias : lower(table)};
}

bool contains_ignore_case(const catalog::NameMap& names, std::string_view name) {
  // Compares against the keys one by one, so the cost grows with the size of the map.
  for (const auto& [key, value] : names) {
    if (same_name(key, name)) return true;
  }
  return false;
}

std::vector<FromSource> build_from_sources(std::span<const NamedColumns> items) {
  std::vector<FromSource> out;
  out.reserve(items.size());
  std::size_t first = 0;
  for (const NamedColumns& item : items) {
    FromSource source;
    source.names = item.names;
    source.columns.reserve(item.columns.size());
    for (const TableColumn& c : item.columns) {
      const std::string lowered = lower(c.name);
      // Copied into its own string because lowered lasts just for this iteration.
      source.columns.push_back({std::string(answer_name(lowered, c)), c.collation});
    }
    // Items of 3 and 2 columns start at positions 0 and 3 of the joined row, so the order of items
    // must match the order in which rows are joined.
    source.first_column = first;
    first += item.columns.size();
    out.push_back(std::move(source));
  }
  return out;
}

std::vector<FromSource> build_source_names(std::span<const FromItemDescription> items) {
  std::vector<NamedColumns> named;
  named.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FromItemDescription& item = items[i];
    NamedColumns n;
    n.names.push_back(lower(item.reference_name));
    // A span, not a copy: the columns behind the item must outlive the build_from_sources call
    // below.
    n.columns = item.columns;
    // The table name qualifies too, unless it is the reference name already or
    // another item answers to it.
    bool ambiguous = same_name(item.reference_name, item.table_name);
    // For orders o JOIN items i, the first item answers to o and orders. For t a JOIN t b, neither
    // answers to t, since each finds the other's table name equal to its own. For a x JOIN b a,
    // the name a is left to the second item, whose alias it is.
    for (std::size_t j = 0; j < items.size() && !ambiguous; ++j) {
      if (j == i) continue;
      ambiguous = same_name(items[j].reference_name, item.table_name) || same_name(items[j].table_name, item.table_name);
    }
    if (!ambiguous) n.names.push_back(lower(item.table_name));
    named.push_back(std::move(n));
  }
  return build_from_sources(named);
}

std::vector<FromSource> join_from_sources(const frontend::SelectStmt& select,
                                          std::span<const std::pair<std::string, const TableSchema*>> tables) {
  // With two joins but two tables given, the count is 2 and the last join is left out, so
  // ambiguity is judged among the first two items alone.
  const std::size_t count = std::min(select.joins.size() + 1, tables.size());
  std::vector<FromItemDescription> items;
  items.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // The schema pointer is dereferenced unchecked, so it must not be null for the items counted
    // here.
    items.push_back({tables[k].first, std::string(item_table_name(select, k)), tables[k].second->columns});
  }
  return build_source_names(items);
}

Result<LoadedFromSources, SqlError> load_from_sources(const frontend::SelectStmt& select, const CteMap& ctes,
                                                      const RelationReader& reader, const CancelFlag* cancel) {
  LoadedFromSources out;
  // Without a FROM the loop does not run and the result is three empty lists.
  const std::size_t count = select.from ? select.joins.size() + 1 : 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view table = item_table_name(select, k);
    const std::string lowered = lower(table);
    // Looked up before the reader is asked, so a WITH name hides a table of the same name.
    if (const SharedRelation cte = find_relation(ctes, lowered)) {
      out.schemas.push_back(ORV_TRY(relation_schema(*cte, lowered)));
      // The relation is shared, so its rows are cloned, not moved: a WITH name joined to itself
      // yields two separate row lists.
      out.rows.push_back(ORV_TRY(clone_rows_cancellable(cte->rows, cancel)));
    } else {
      ScannedRelation scanned = ORV_TRY(reader(lowered));
      out.schemas.push_back(std::move(scanned.schema));
      out.rows.push_back(std::move(scanned.rows));
    }
    // Each pass adds one entry to names, schemas and rows, so index k means the same FROM item in
    // all three.
    out.names.emplace_back(table_ref_lower_name(table, item_alias(select, k)), std::string(table));
  }
  return out;
}

Result<LoadedFromSources, SqlError> load_from_sources(const SelectEnv& env, const frontend::SelectStmt& select,
                                                      const CteMap& ctes) {
  const RelationReader reader = [&env](std::string_view name) { return scan_named_relation(env, name); };
  return load_from_sources(select, ctes, reader, env.cancel);
}

OutputForms query_output_forms_scoped(const catalog::Catalog& catalog, const CteMap& ctes,
                                      const frontend::SelectQuery& query, std::size_t width) {
  catalog::CteColumnScope scope;
  for (const auto& [name, relation] : ctes) {
    catalog::CteColumns columns;
    columns.names = relation->columns;
    for (std::size_t i = 0; i < relation->columns.size(); ++i) {
      // The collation and answer lists may be shorter than the column list. With three columns and
      // one collation, columns 1 and 2 become Binary, which keeps the lists in scope equally long.
      const Collation c = i < relation->collations.size() ? relation->collations[i] : Collation::Binary;
      columns.collations.push_back(static_cast<std::uint8_t>(c));
      columns.answers.push_back(i < relation->answers.size() ? relation->answers[i] : kAnswerPastLastDot);
    }
    scope.emplace(name, std::move(columns));
  }
  OutputForms out;
  auto described = catalog::query_output_columns(query, catalog, scope);
  // An error, an absent description and a different column count all lead to the fallback; the
  // error itself is not passed on.
  if (described && *described && (*described)->size() == width) {
    for (const TableColumn& c : **described) {
      out.collations.push_back(c.collation);
      out.answers.push_back(c.answer_from);
    }
  } else {
    out.collations.assign(width, Collation::Binary);
    // The answer forms can still come from the query's body when the collations cannot, so they
    // are tried separately and checked against width again. Either way both lists end with exactly
    // width entries.
    auto written = catalog::written_answer_forms(query.body);
    if (written && written->size() == width) {
      out.answers = std::move(*written);
    } else {
      out.answers.assign(width, kAnswerPastLastDot);
    }
  }
  return out;
}

std::vector<Collation> query_output_collations_scoped(const catalog::Catalog& catalog, const CteMap& ctes,
                                                      const frontend::SelectQuery& query, std::size_t width) {
  return query_output_forms_scoped(catalog, ctes, query, width).collations;
}

}  // namespace orvanta::sql::select
