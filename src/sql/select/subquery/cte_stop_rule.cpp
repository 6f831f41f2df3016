#include "sql/select/subquery/cte_stop_rule.h"

#include <string_view>

#include <fmt/format.h>
#include <vector>

#include "common/identifier.h"
#include "sql/frontend/expr_walk.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/select_context.h"
#include "sql/select/statement_walk.h"
#include "sql/select/subquery/correlated_items.h"
#include "sql/select/subquery/correlated_select.h"
#include "sql/select/subquery/cte_readers.h"
#include "sql/select/window/row_window.h"

namespace orvanta::sql::select {

namespace {

using frontend::JoinClause;
using frontend::JoinType;
using frontend::SelectStmt;

// One FROM item of the reader: the name it answers to and its columns.
struct ReaderSource {
  std::string_view qualifier;
  std::vector<std::string> columns;
};

bool has_volatile_call(const Expr& e) {
  std::optional<std::string> found;
  frontend::contains_volatile_function(e, found);
  return found.has_value();
}

// A condition the counting run can evaluate: no subquery. One with a
// volatile call picks other rows each run: `draws` is set.
bool countable(const std::optional<Expr>& e, bool& draws) {
  if (!e) return true;
  if (frontend::contains_subquery(*e)) return false;
  draws = draws || has_volatile_call(*e);
  return true;
}

// The columns of a table other than the item the counter reads as the
// reader does: a WITH relation already bound, or a stored table that no WITH
// list of the statement names.
std::optional<std::vector<std::string>> counter_table_columns(const SelectEnv& env, const CteMap& map,
                                                      const CteReaders& readers, std::string_view name) {
  const LoweredName lowered = ascii_lowercase(name);
  if (const SharedRelation bound = find_relation(map, lowered.view())) return bound->columns;
  if (readers.with_names.contains(lowered.view())) return std::nullopt;
  const TableSchema* table = env.catalog.lookup_table(lowered.view());
  if (table == nullptr) return std::nullopt;
  std::vector<std::string> columns;
  for (const TableColumn& c : table->columns) columns.push_back(c.name);
  return columns;
}

bool source_has_column(const ReaderSource& s, std::string_view name) {
  for (const std::string& c : s.columns)
    if (c.size() == name.size() && eq_ignore_ascii_case(c, name)) return true;
  return false;
}

// Whether every column `e` reads belongs to one of `sources`: a subquery
// reader whose conditions read an outer row cannot be counted on its own.
bool reads_only(const Expr& e, std::span<const ReaderSource> sources) {
  class Check final : public frontend::ExprVisitor {
   public:
    explicit Check(std::span<const ReaderSource> sources) : sources_(sources) {}
    bool closed = true;
    frontend::WalkStep visit(const Expr& node) override {
      if (const auto* c = node.as<Expr::Column>()) {
        closed = false;
        for (const ReaderSource& s : sources_) closed = closed || source_has_column(s, c->name);
      } else if (const auto* q = node.as<Expr::QualifiedColumn>()) {
        closed = false;
        for (const ReaderSource& s : sources_) {
          if (q->table.size() == s.qualifier.size() && eq_ignore_ascii_case(q->table, s.qualifier)) {
            closed = source_has_column(s, q->column);
            break;
          }
        }
      }
      return closed ? frontend::WalkStep::Continue : frontend::WalkStep::Stop;
    }

   private:
    std::span<const ReaderSource> sources_;
  };
  Check check(sources);
  frontend::walk(e, check);
  return check.closed;
}

// The reader's FROM items when it streams the item's rows; none otherwise.
std::optional<std::vector<ReaderSource>> streaming_sources(const SelectEnv& env, const CteMap& map,
                                                     const CteReaders& readers, const SelectStmt& s,
                                                     std::string_view item, std::span<const std::string> columns,
                                                     bool& draws) {
  if (!s.from || s.from_subquery || s.from_args || s.from_json_table) return std::nullopt;
  if (!s.group_by.empty() || s.having || s.distinct || !s.order_by.empty()) return std::nullopt;
  if (choose_pipeline_road(s) != PipelineRoad::Plain || !countable(s.where_clause, draws)) return std::nullopt;
  const auto names_item = [&](std::string_view name) {
    return name.size() == item.size() && eq_ignore_ascii_case(name, item);
  };
  std::vector<ReaderSource> sources;
  bool item_read = names_item(*s.from);
  if (item_read) {
    sources.push_back({s.from_alias ? std::string_view(*s.from_alias) : std::string_view(*s.from),
                       std::vector<std::string>(columns.begin(), columns.end())});
  } else {
    auto table = counter_table_columns(env, map, readers, *s.from);
    if (!table) return std::nullopt;
    sources.push_back({s.from_alias ? std::string_view(*s.from_alias) : std::string_view(*s.from), std::move(*table)});
  }
  for (const JoinClause& j : s.joins) {
    if (j.subquery || j.table.args || !countable(j.on_clause, draws)) return std::nullopt;
    const std::string_view qualifier = j.table.alias ? std::string_view(*j.table.alias) : std::string_view(j.table.name);
    if (names_item(j.table.name)) {
      // Rows joined to the item's rows, one item row at a time.
      if (item_read || (j.join_type != JoinType::Inner && j.join_type != JoinType::Cross)) return std::nullopt;
      item_read = true;
      sources.push_back({qualifier, std::vector<std::string>(columns.begin(), columns.end())});
      continue;
    }
    // A left join keeps each row of its left side whatever the item's other rows.
    if (j.join_type != JoinType::Inner && j.join_type != JoinType::Cross && j.join_type != JoinType::Left) {
      return std::nullopt;
    }
    auto table = counter_table_columns(env, map, readers, j.table.name);
    if (!table) return std::nullopt;
    sources.push_back({qualifier, std::move(*table)});
  }
  if (!item_read) return std::nullopt;
  return sources;
}

// The reader's LIMIT and OFFSET as counts; a subquery in them (of a reader
// that runs once) is run here, where it gives what the reader will get.
std::optional<RowWindow> reader_window(const SelectEnv& env, const CteMap& map, const SelectStmt& reader,
                                       ReaderSite site) {
  SelectStmt counts;
  counts.limit = reader.limit;
  counts.offset = reader.offset;
  for (std::optional<Expr>* e : {&counts.limit, &counts.offset}) {
    if (!*e) continue;
    if (has_volatile_call(**e)) return std::nullopt;
    if (!frontend::contains_subquery(**e)) continue;
    if (site != ReaderSite::Once) return std::nullopt;
    auto folded = rewrite_expr(**e, rewrite_through(subquery_exec(env, map)));
    if (!folded) return std::nullopt;  // the reader reports the error
    *e = std::move(*folded);
  }
  SelectContext context;
  context.cancel = env.cancel;
  auto window = eval_row_window(counts, context);
  if (!window) return std::nullopt;
  return *window;
}

}  // namespace

std::string reader_answer_key(const SelectStmt& reader) {
  return fmt::format("\x01reader {}", static_cast<const void*>(&reader));
}

std::optional<CteStopRule> cte_stop_rule(const SelectEnv& env, const frontend::SelectQuery& query, std::size_t item,
                                         const CteMap& map, std::span<const std::string> columns) {
  const std::string& name = query.ctes[item].name;
  const CteReaders readers = find_cte_readers(query, item);
  if (readers.shadowed || readers.readers.size() != 1) return std::nullopt;
  const CteReader& found = readers.readers.front();
  if (found.site == ReaderSite::Other || !found.select->limit) return std::nullopt;
  const SelectStmt& reader = *found.select;
  bool draws = false;
  const auto sources = streaming_sources(env, map, readers, reader, name, columns, draws);
  if (!sources) return std::nullopt;
  // A reader that draws its rows anew on each run keeps the rows its
  // counting runs drew; only a reader that runs once can be answered so.
  if (draws && found.site != ReaderSite::Once) return std::nullopt;
  // The counting run reads the conditions without an outer row or the
  // reader's own select list.
  if (reader.where_clause && !reads_only(*reader.where_clause, *sources)) return std::nullopt;
  for (const JoinClause& j : reader.joins) {
    if (j.on_clause && !reads_only(*j.on_clause, *sources)) return std::nullopt;
  }
  const std::optional<RowWindow> window = reader_window(env, map, reader, found.site);
  if (!window) return std::nullopt;
  const std::optional<std::size_t> wanted = window->ordered_rows();
  if (!wanted) return std::nullopt;
  CteStopRule rule{*wanted, std::nullopt, nullptr, *window};
  const bool bare = !reader.where_clause && reader.joins.empty();
  if (!bare) {
    SelectStmt counter = reader;
    if (draws) {
      rule.answers = &reader;
    } else {
      counter.columns.clear();
      frontend::SelectItem one;
      one.item = frontend::SelectItem::Expression{Expr(Expr::Literal{Value::integer(1)}), std::nullopt};
      counter.columns.push_back(std::move(one));
    }
    counter.offset.reset();
    counter.limit = Expr(Expr::Literal{Value::integer(static_cast<std::int64_t>(*wanted))});
    rule.counter.emplace(std::move(counter));
  }
  return rule;
}

}  // namespace orvanta::sql::select
