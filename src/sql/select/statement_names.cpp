#include "sql/select/statement_names.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/system_tables.h"
#include "sql/frontend/expr_rewrite.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/lowering_support.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/json/json_table_functions.h"
#include "sql/rows/table_schema.h"
#include "sql/select/static_type.h"

namespace orvanta::sql::select {

namespace statement_names_detail {

using frontend::CompoundSelect;
using frontend::DerivedTable;
using frontend::QueryBody;
using frontend::QueryBodyKind;
using frontend::SelectItem;
using frontend::SelectQuery;
using frontend::SelectStmt;
using Unit = Result<void, SqlError>;

std::string lowered(std::string_view s) { return ascii_lowercase(s).to_string(); }

// One column of a FROM item: its lower-cased name and where in it the name
// references answer to starts (TableColumn::answer_from: 0 for a stored
// column's, an alias or a bare reference, past the qualifier for a qualified
// reference's output, past the last '.' for other text: "b.id + 1" answers
// to "id + 1").
struct NamedColumn {
  std::string name;
  std::uint32_t answer_from = kAnswerPastLastDot;
  StaticType type;  // what the column gives, as far as the text tells

  std::string_view answer() const { return name_answer(name, answer_from); }
  bool answers_to(std::string_view wanted) const { return answer() == wanted || name == wanted; }
};
// None: the columns are known only when the item runs.
using Columns = std::optional<std::vector<NamedColumn>>;

struct Item {
  std::vector<std::string> names;  // qualifiers that select it, lower-cased
  Columns columns;
  bool bare = true;  // bare names see its columns (not so the proposed row of ON CONFLICT)
  // A pseudo row (old, new) names a missing column by the column alone, as
  // its evaluation does.
  bool reports_column = false;
};

struct Scope {
  std::vector<Item> items;
  // The SELECT's output columns, seen by GROUP BY, HAVING and ORDER BY
  // after the input columns; null elsewhere.
  const std::vector<NamedColumn>* outputs = nullptr;
  bool outputs_unknown = false;  // some output column is known only when it runs
};

// The qualifiers of a FROM item as lowering canonicalised them: the alias,
// else the name, and for a dotted name also its last part.
std::vector<std::string> item_names(std::string_view name, const std::optional<std::string>& alias) {
  std::vector<std::string> out;
  std::string first = lowered(alias ? std::string_view(*alias) : name);
  const std::size_t dot = first.rfind('.');
  if (!alias && dot != std::string::npos) out.push_back(first.substr(dot + 1));
  out.insert(out.begin(), std::move(first));
  return out;
}

std::size_t count_answers(const std::vector<NamedColumn>& columns, std::string_view wanted) {
  std::size_t n = 0;
  for (const NamedColumn& c : columns) n += c.answers_to(wanted) ? 1 : 0;
  return n;
}

// Views reading views are bound in turn; a chain longer than this is left
// unknown rather than followed (a cycle made behind the engine's back).
constexpr int kMaxViewDepth = 32;

// How deep static typing follows nested expressions; past it a type is left
// untold, which never refuses.
constexpr int kMaxTypeDepth = 32;

class Binder {
 public:
  // `check_types`: also refuse a CASE or set operation whose types cannot
  // be matched (never inside a stored view's query, which already exists).
  explicit Binder(const catalog::Catalog& catalog, RelationsRead* reads = nullptr, bool check_types = false)
      : catalog_(catalog), reads_(reads), check_types_(check_types) {}

  // Whether the last refusal was of types rather than of names.
  bool refused_types() const { return refused_types_; }

  // A trigger's WHEN and body statements, with the rows of `table` (none for
  // a view's) under new and old; what does not bind is passed over as in
  // table_expressions.
  Unit trigger(const TableSchema* table, const Expr* when, std::span<const frontend::Statement> body) {
    const Columns row = table != nullptr ? Columns(table_columns(*table)) : Columns();
    return within({Item{{"new"}, row, false, true}, Item{{"old"}, row, false, true}}, [&]() -> Unit {
      if (when != nullptr) {
        if (Unit bound = expr(*when); !bound && refused_types_) return bound;
      }
      for (const frontend::Statement& s : body) {
        if (Unit bound = statement(s); !bound && refused_types_) return bound;
      }
      return {};
    });
  }

  // Expressions over one table's columns; one whose names do not bind is
  // passed over, and the first that refuses its types ends the walk.
  Unit table_expressions(const TableSchema& table, std::span<const Expr* const> exprs) {
    return within({Item{item_names(table.name, std::nullopt), Columns(table_columns(table)), true}}, [&]() -> Unit {
      for (const Expr* e : exprs) {
        if (e == nullptr) continue;
        if (Unit bound = expr(*e); !bound && refused_types_) return bound;
      }
      return {};
    });
  }

  Unit statement(const frontend::Statement& s) {
    using K = frontend::StatementKind;
    switch (s.kind()) {
      case K::Select: return done(query(*s.as<SelectQuery>()));
      case K::Insert: return done(insert(*s.as<frontend::InsertStmt>()));
      case K::Update: return done(update(*s.as<frontend::UpdateStmt>()));
      case K::Delete: return done(remove(*s.as<frontend::DeleteStmt>()));
      case K::Explain: {
        const auto* explain = s.as<frontend::Statement::Explain>();
        return explain->inner ? statement(*explain->inner) : Unit{};
      }
      default: return {};
    }
  }

  // A query in the current chain of scopes (its enclosing queries'),
  // with its WITH items visible to its body.
  Result<Columns, SqlError> query(const SelectQuery& q) {
    ctes_.emplace_back();
    Result<Columns, SqlError> out = query_items(q);
    ctes_.pop_back();
    if (out) untold_unknowns(*out);
    return out;
  }

  // Read from outside its query, a string literal or NULL column no longer
  // takes its type from beside it; what it became is left untold.
  static void untold_unknowns(Columns& columns) {
    if (!columns) return;
    for (NamedColumn& c : *columns) {
      if (c.type.is_unknown()) c.type = StaticType{};
    }
  }

 private:
  static Unit done(Result<Columns, SqlError> bound) {
    if (!bound) return std::unexpected(std::move(bound.error()));
    return {};
  }

  Result<Columns, SqlError> query_items(const SelectQuery& q) {
    for (const frontend::CteDefinition& cte : q.ctes) {
      // A recursive item reads itself: its own body sees the columns of its
      // non-recursive left-most term (under its column list), bound first.
      if (q.recursive) {
        ctes_.back()[cte.name] = Columns();
        const QueryBody* left = &cte.body.body;
        while (left != nullptr && left->kind() == QueryBodyKind::Compound) left = left->as_compound()->left.get();
        if (left != nullptr && left != &cte.body.body) {
          Result<Columns, SqlError> anchor = body(*left);
          ORV_CHECK(anchor);
          untold_unknowns(*anchor);
          ctes_.back()[cte.name] = aliased(std::move(*anchor), cte.column_aliases);
        }
      }
      Columns columns = ORV_TRY(query(cte.body));
      ctes_.back()[cte.name] = aliased(std::move(columns), cte.column_aliases);
    }
    return body(q.body);
  }

  // A column list names the leading columns.
  static Columns aliased(Columns columns, const std::vector<std::string>& aliases) {
    if (columns) {
      for (std::size_t i = 0; i < columns->size() && i < aliases.size(); ++i) {
        // The alias renames the column; its type stays.
        (*columns)[i].name = lowered(aliases[i]);
        (*columns)[i].answer_from = 0;
      }
    }
    return columns;
  }

  Result<Columns, SqlError> body(const QueryBody& b) {
    switch (b.kind()) {
      case QueryBodyKind::Select: return select(*b.as_select());
      case QueryBodyKind::Compound: return compound(*b.as_compound());
      case QueryBodyKind::Insert: return with_own_chain([&] { return insert(*b.as_insert()); });
      case QueryBodyKind::Update: return with_own_chain([&] { return update(*b.as_update()); });
      case QueryBodyKind::Delete: return with_own_chain([&] { return remove(*b.as_delete()); });
    }
    return Columns();
  }

  // A data-modifying WITH item sees no enclosing query's columns.
  template <class Step>
  Result<Columns, SqlError> with_own_chain(Step step) {
    std::vector<Scope> held = std::exchange(chain_, {});
    Result<Columns, SqlError> out = step();
    chain_ = std::move(held);
    return out;
  }

  Result<Columns, SqlError> compound(const CompoundSelect& c) {
    if (!c.left || !c.right) return Columns();
    Columns left = ORV_TRY(body(*c.left));
    const Columns right = ORV_TRY(body(*c.right));
    ORV_CHECK(match_operand_types(c, left, right));
    // ORDER BY of a set operation names the output columns of its left side.
    ORV_CHECK(within({Item{{}, left, true}}, [&]() -> Unit {
      ORV_CHECK(order_items(c.order_by));
      if (c.limit) ORV_CHECK(expr(*c.limit));
      if (c.offset) ORV_CHECK(expr(*c.offset));
      return {};
    }));
    return left;
  }

  // Each output column of a set operation: the type its two operands'
  // columns resolve to, refused where they cannot be matched. A column of
  // string literals alone (on both sides) is TEXT from here on.
  Unit match_operand_types(const CompoundSelect& c, Columns& left, const Columns& right) {
    if (!left) return {};
    if (!right || right->size() != left->size()) {
      for (NamedColumn& column : *left) column.type = StaticType{};
      return {};
    }
    for (std::size_t i = 0; i < left->size(); ++i) {
      NamedColumn& column = (*left)[i];
      const StaticType both[] = {column.type, (*right)[i].type};
      Result<StaticType, SqlError> resolved = resolve_common_type(set_operation_keyword(c.op), both);
      settle_literals(both, resolved ? *resolved : StaticType{});
      if (!resolved) {
        if (checking()) return type_refusal(std::move(resolved.error()));
        column.type = StaticType{};
        continue;
      }
      column.type = *resolved;
      if (column.type.is_unknown()) {
        column.type = both[0].literal != nullptr || both[1].literal != nullptr ? StaticType::known(TypeTag::Text)
                                                                               : StaticType{};
      }
    }
    return {};
  }

  // Runs `check` with one more scope of the given items innermost; the scope
  // is gone again whatever it answers.
  template <class Check>
  std::invoke_result_t<Check> within(std::vector<Item> items, Check check) {
    Scope scope;
    scope.items = std::move(items);
    chain_.push_back(std::move(scope));
    auto out = check();
    chain_.pop_back();
    return out;
  }

  Result<Columns, SqlError> select(const SelectStmt& s) {
    chain_.emplace_back();
    Result<Columns, SqlError> out = select_in_scope(s);
    chain_.pop_back();
    return out;
  }

  Result<Columns, SqlError> select_in_scope(const SelectStmt& s) {
    if (s.from_subquery) {
      Columns cols = ORV_TRY(derived(*s.from_subquery));
      add_item(item_names(s.from_subquery->alias, std::nullopt), std::move(cols));
    } else if (s.from_args) {
      for (const Expr& a : *s.from_args) ORV_CHECK(expr(a));
      const std::string& fn = s.from.value_or(std::string());
      add_item(item_names(fn, s.from_alias), table_function_columns(fn, *s.from_args));
    } else if (s.from_json_table) {
      ORV_CHECK(expr(s.from_json_table->source));
      std::vector<NamedColumn> cols;
      json_table_columns(s.from_json_table->columns, cols);
      add_item(item_names(s.from.value_or(std::string()), s.from_alias), std::move(cols));
    } else if (s.from) {
      Columns cols = ORV_TRY(relation_columns(*s.from));
      add_item(item_names(*s.from, s.from_alias), std::move(cols));
    }
    for (const frontend::JoinClause& join : s.joins) {
      if (join.subquery) {
        Columns cols = ORV_TRY(derived(*join.subquery));
        add_item(item_names(join.subquery->alias, std::nullopt), std::move(cols));
      } else if (join.table.args) {
        for (const Expr& a : *join.table.args) ORV_CHECK(expr(a));
        add_item(item_names(join.table.name, join.table.alias),
                 table_function_columns(join.table.name, *join.table.args));
      } else {
        Columns cols = ORV_TRY(relation_columns(join.table.name));
        add_item(item_names(join.table.name, join.table.alias), std::move(cols));
      }
    }
    // ON sees every item of the FROM clause, as its evaluation does.
    for (const frontend::JoinClause& join : s.joins) {
      if (join.on_clause) ORV_CHECK(expr(*join.on_clause));
    }
    Columns out = ORV_TRY(items(s.columns));
    if (s.where_clause) ORV_CHECK(expr(*s.where_clause));
    if (s.limit) ORV_CHECK(expr(*s.limit));
    if (s.offset) ORV_CHECK(expr(*s.offset));
    const std::vector<NamedColumn> no_outputs;
    chain_.back().outputs = out ? &*out : &no_outputs;
    chain_.back().outputs_unknown = !out;
    for (const Expr& g : s.group_by) ORV_CHECK(output_key(g));
    if (s.having) ORV_CHECK(expr(*s.having));
    ORV_CHECK(order_items(s.order_by));
    chain_.back().outputs = nullptr;
    chain_.back().outputs_unknown = false;
    return out;
  }

  Unit order_items(const std::vector<frontend::OrderByItem>& order_by) {
    for (const frontend::OrderByItem& o : order_by) {
      // ORDER BY n names an output column by position; lowering checked it.
      if (o.output_ordinal) continue;
      ORV_CHECK(output_key(o.expr));
    }
    return {};
  }

  // A GROUP BY or ORDER BY key: an output name stands for its column only
  // as the whole key; inside an expression (ORDER BY x + 1) a name is a
  // column of the FROM items, as evaluation reads it.
  Unit output_key(const Expr& e) {
    if (const auto* c = e.as<Expr::Column>()) return bare(c->name);
    return without_outputs([&] { return expr(e); });
  }

  // Runs `check` with the innermost scope's output names hidden. The scope
  // is found again by its place afterwards: a subquery inside `check` pushes
  // scopes of its own, and the chain's growth may move every scope.
  template <class Check>
  Unit without_outputs(Check check) {
    if (chain_.empty()) return check();
    const std::size_t at = chain_.size() - 1;
    const std::vector<NamedColumn>* outputs = std::exchange(chain_[at].outputs, nullptr);
    const bool unknown = std::exchange(chain_[at].outputs_unknown, false);
    Unit out = check();
    chain_[at].outputs = outputs;
    chain_[at].outputs_unknown = unknown;
    return out;
  }

  // A select list or RETURNING list in the innermost scope: its expressions
  // bound, and its output columns as a query's reader names them (the alias,
  // else the expression's text; `*` the columns of every item).
  Result<Columns, SqlError> items(const std::vector<SelectItem>& list) {
    Columns out = std::vector<NamedColumn>{};
    for (const SelectItem& item : list) {
      const SelectItem::Expression* e = item.expression();
      if (e == nullptr) {
        if (std::holds_alternative<SelectItem::AllColumns>(item.item) && out) {
          for (const Item& from : chain_.back().items) {
            if (!from.bare) continue;
            if (!from.columns) {
              out.reset();
              break;
            }
            out->insert(out->end(), from.columns->begin(), from.columns->end());
          }
        } else {
          out.reset();
        }
        continue;
      }
      ORV_CHECK(expr(e->expr));
      if (out) {
        out->push_back(
            NamedColumn{lowered(frontend::output_name(*e)), frontend::output_answer_from(*e), type_of(e->expr, 0)});
      }
    }
    return out;
  }

  // A derived table: a LATERAL one sees the items before it; any other sees
  // only the enclosing queries.
  Result<Columns, SqlError> derived(const DerivedTable& d) {
    if (!d.query) return Columns();
    if (d.lateral) return query(*d.query);
    Scope held = std::move(chain_.back());
    chain_.pop_back();
    Result<Columns, SqlError> out = query(*d.query);
    chain_.push_back(std::move(held));
    return out;
  }

  void add_item(std::vector<std::string> names, Columns columns) {
    chain_.back().items.push_back(Item{std::move(names), std::move(columns), true});
  }

  static void json_table_columns(std::span<const frontend::JsonTableColumn> columns, std::vector<NamedColumn>& out) {
    for (const frontend::JsonTableColumn& c : columns) {
      if (const auto* n = std::get_if<frontend::JsonTableColumn::Named>(&c.column)) {
        out.push_back(NamedColumn{lowered(n->name), 0, StaticType{}});
      } else if (const auto* o = std::get_if<frontend::JsonTableColumn::Ordinality>(&c.column)) {
        out.push_back(NamedColumn{lowered(o->name), 0, StaticType{}});
      } else if (const auto* nested = std::get_if<frontend::JsonTableColumn::Nested>(&c.column)) {
        json_table_columns(nested->columns, out);
      }
    }
  }

  // The JSON table functions name their columns without reading their
  // arguments; any other is left unknown.
  Columns table_function_columns(const std::string& name, std::span<const Expr> args) {
    const std::string upper = frontend::upper_ascii(name);
    if (upper == "JSONB_POPULATE_RECORDSET" || upper == "JSONB_POPULATE_RECORD") {
      const auto* record = args.empty() ? nullptr : args[0].as<Expr::TypedNullRecord>();
      if (record == nullptr) return Columns();
      const TableSchema* table = catalog_.resolve_table(lowered(record->type_name));
      if (table == nullptr) return Columns();
      return table_columns(*table);
    }
    const Value null_arg;
    auto probe = json_table_function_rows(name, std::span<const Value>(&null_arg, 1), nullptr);
    if (!probe) return Columns();
    std::vector<NamedColumn> out;
    for (const std::string& c : probe->columns) out.push_back(NamedColumn{lowered(c), 0, StaticType{}});
    return out;
  }

  static std::vector<NamedColumn> table_columns(const TableSchema& table) {
    std::vector<NamedColumn> out;
    out.reserve(table.columns.size());
    for (const TableColumn& c : table.columns) {
      const TypeTag tag = c.data_type.tag();
      out.push_back(NamedColumn{lowered(c.name), c.answer_from,
                                tag == TypeTag::Null ? StaticType{} : StaticType::known(tag)});
    }
    return out;
  }

  // A FROM name: a WITH item in scope, else a table (materialized views and
  // TEMP tables among them), a view, a system relation. A name nothing holds
  // is left unknown: reading it refuses the statement with its own message.
  Result<Columns, SqlError> relation_columns(const std::string& written) {
    const std::string name = lowered(written);
    for (auto it = ctes_.rbegin(); it != ctes_.rend(); ++it) {
      if (auto found = it->find(name); found != it->end()) return found->second;
    }
    if (const TableSchema* table = catalog_.resolve_table(name)) {
      note(&RelationsRead::tables, name);
      return Columns(table_columns(*table));
    }
    if (const catalog::ViewDef* view = catalog_.lookup_view(name)) {
      note(&RelationsRead::views, name);
      return view_columns(*view);
    }
    if (const catalog::SystemTableEntry* system = catalog::resolve_relation_name(name, catalog_)) {
      if (system->columns.empty()) return Columns();
      std::vector<NamedColumn> out;
      for (const auto& c : system->columns) out.push_back(NamedColumn{lowered(c), 0, StaticType{}});
      return Columns(std::move(out));
    }
    note(&RelationsRead::missing, name);
    return Columns();
  }

  void note(std::vector<std::string> RelationsRead::*list, const std::string& name) {
    if (reads_ == nullptr) return;
    std::vector<std::string>& names = reads_->*list;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }

  // A view's columns: its stored query bound on its own (no enclosing scope,
  // no WITH items of the reader), its column list over the leading names.
  Result<Columns, SqlError> view_columns(const catalog::ViewDef& view) {
    if (auto known = views_.find(view.name); known != views_.end()) return known->second;
    if (view_depth_ >= kMaxViewDepth) return Columns();
    auto parsed = frontend::parse_statement(view.sql, true);
    if (!parsed || parsed->as<SelectQuery>() == nullptr) return Columns();
    std::vector<Scope> held_chain = std::exchange(chain_, {});
    std::vector<CteScope> held_ctes = std::exchange(ctes_, {});
    ++view_depth_;
    Result<Columns, SqlError> out = query(*parsed->as<SelectQuery>());
    --view_depth_;
    chain_ = std::move(held_chain);
    ctes_ = std::move(held_ctes);
    ORV_CHECK(out);
    Columns columns = aliased(std::move(*out), view.column_aliases);
    views_[view.name] = columns;
    return columns;
  }

  // ---- DML ----

  // The target of a write as a FROM item; a target that is no table (a view
  // written through) is left unknown.
  Item target_item(const std::string& table) {
    Item item;
    item.names = item_names(table, std::nullopt);
    if (const TableSchema* schema = catalog_.resolve_table(lowered(table))) item.columns = table_columns(*schema);
    return item;
  }

  // RETURNING over the target row, and its versions under old and new.
  Result<Columns, SqlError> returning(const std::optional<std::vector<SelectItem>>& list, const Item& target) {
    if (!list) return Columns();
    return within({target, Item{{"old"}, target.columns, false, true}, Item{{"new"}, target.columns, false, true}},
                  [&] { return items(*list); });
  }

  Result<Columns, SqlError> insert(const frontend::InsertStmt& s) {
    // Only ON CONFLICT and RETURNING read the target's names.
    const Item target = s.on_conflict || s.returning ? target_item(s.table) : Item{};
    if (const auto* values = std::get_if<frontend::InsertSource::Values>(&s.source.source)) {
      for (const std::vector<Expr>& row : values->rows) {
        for (const Expr& e : row) ORV_CHECK(expr(e));
      }
    } else {
      ORV_TRY(query(std::get<frontend::InsertSource::Select>(s.source.source).query));
    }
    if (s.on_conflict) {
      if (const auto* update = std::get_if<frontend::ConflictAction::DoUpdate>(&s.on_conflict->action.action)) {
        ORV_CHECK(within({target, Item{{"excluded"}, target.columns, false}},
                         [&] { return assignments_where(update->assignments, update->where_clause); }));
      }
    }
    return returning(s.returning, target);
  }

  Result<Columns, SqlError> update(const frontend::UpdateStmt& s) {
    const Item target = target_item(s.table);
    ORV_CHECK(within({target}, [&] { return assignments_where(s.assignments, s.where_clause); }));
    return returning(s.returning, target);
  }

  Result<Columns, SqlError> remove(const frontend::DeleteStmt& s) {
    const Item target = target_item(s.table);
    ORV_CHECK(within({target}, [&] { return assignments_where({}, s.where_clause); }));
    return returning(s.returning, target);
  }

  // The SET list and WHERE of a write, in the scope of its target.
  Unit assignments_where(std::span<const frontend::Assignment> list, const std::optional<Expr>& where) {
    for (const frontend::Assignment& a : list) ORV_CHECK(expr(a.second));
    if (where) ORV_CHECK(expr(*where));
    return {};
  }

  // ---- expressions ----

  Unit expr(const Expr& e) {
    if (const auto* c = e.as<Expr::Column>()) return bare(c->name);
    if (const auto* q = e.as<Expr::QualifiedColumn>()) return qualified(q->table, q->column);
    if (const auto* f = e.as<Expr::Function>(); f != nullptr && !chain_.empty() && chain_.back().outputs != nullptr &&
                                                 frontend::is_aggregate_function_name(f->name, f->args.size())) {
      // An aggregate reads the rows of its FROM items, where no output name
      // is a column.
      return without_outputs([&] { return children(e); });
    }
    return children(e);
  }

  Unit children(const Expr& e) {
    // The walk reads the tree only; rewrite_children is the one visitor of
    // every node's children and takes them mutable.
    ORV_CHECK(frontend::rewrite_children(
        const_cast<Expr&>(e), [this](Expr& child) { return expr(child); },
        [this](SelectStmt& s) -> Unit {
          ORV_TRY(select(s));
          return {};
        },
        [this](frontend::WindowSpec& w) { return window(w); }));
    if (const auto* c = e.as<Expr::Case>()) {
      if (Result<StaticType, SqlError> resolved = case_type(*c, 0); !resolved && checking()) {
        return type_refusal(std::move(resolved.error()));
      }
    }
    return {};
  }

  // ---- static types ----

  bool checking() const { return check_types_ && view_depth_ == 0; }

  Unit type_refusal(SqlError e) {
    refused_types_ = true;
    return std::unexpected(std::move(e));
  }

  // The type a CASE's results resolve to, judged from its ELSE (NULL when
  // it has none) and then each THEN, as PostgreSQL orders them; its string
  // literals take that type. Results of string literals alone are TEXT.
  Result<StaticType, SqlError> case_type(const Expr::Case& c, int depth) {
    std::vector<StaticType> results;
    results.reserve(c.conditions.size() + 1);
    results.push_back(c.else_result ? type_of(*c.else_result, depth + 1) : StaticType::unknown());
    for (const auto& [condition, result] : c.conditions) results.push_back(type_of(result, depth + 1));
    Result<StaticType, SqlError> resolved = resolve_common_type("CASE", results);
    settle_literals(results, resolved ? *resolved : StaticType{});
    if (resolved && resolved->is_unknown() && resolved->literal != nullptr) return StaticType::known(TypeTag::Text);
    return resolved;
  }

  StaticType type_of(const Expr& e, int depth) {
    if (depth > kMaxTypeDepth) return {};
    if (e.is<Expr::Literal>()) {
      const TypeTag tag = literal_value_as_written(e).data_type().tag();
      if (tag == TypeTag::Null) return StaticType::unknown();
      if (tag == TypeTag::Text) return StaticType::unknown(&e);
      return StaticType::known(tag);
    }
    if (e.is<Expr::Parameter>()) return StaticType::unknown();
    if (const auto* cast = e.as<Expr::Cast>()) {
      const TypeTag tag = cast->data_type.tag();
      return tag == TypeTag::Null ? StaticType{} : StaticType::known(tag);
    }
    if (const auto* collate = e.as<Expr::Collate>()) {
      return collate->expr ? type_of(*collate->expr, depth + 1) : StaticType{};
    }
    if (const auto* c = e.as<Expr::Column>()) return bare_type(c->name);
    if (const auto* q = e.as<Expr::QualifiedColumn>()) return qualified_type(q->table, q->column);
    if (const auto* k = e.as<Expr::Case>()) {
      Result<StaticType, SqlError> resolved = case_type(*k, depth);
      return resolved ? *resolved : StaticType{};
    }
    if (const auto* b = e.as<Expr::BinaryOp>()) {
      const bool logical = frontend::is_comparison(b->op) || b->op == frontend::BinaryOperator::And ||
                           b->op == frontend::BinaryOperator::Or;
      return logical ? StaticType::known(TypeTag::Boolean) : StaticType{};
    }
    if (const auto* u = e.as<Expr::UnaryOp>(); u != nullptr && u->op == frontend::UnaryOperator::Not) {
      return StaticType::known(TypeTag::Boolean);
    }
    if (e.is<Expr::IsNull>() || e.is<Expr::IsNotNull>() || e.is<Expr::Between>() || e.is<Expr::Like>() ||
        e.is<Expr::InList>() || e.is<Expr::Exists>() || e.is<Expr::IsDistinctFrom>()) {
      return StaticType::known(TypeTag::Boolean);
    }
    if (e.is<Expr::CountStar>()) return StaticType::known(TypeTag::Integer);
    return {};
  }

  // The type of the column a bare name binds to, resolved as bare() does;
  // untold where it binds to none, to an output name, or perhaps to a
  // column of an item whose columns are known only when it runs.
  StaticType bare_type(const std::string& written) {
    const std::string name = lowered(written);
    for (auto scope = chain_.rbegin(); scope != chain_.rend(); ++scope) {
      std::size_t found = 0;
      bool unknown = false;
      const NamedColumn* hit = nullptr;
      for (const Item& item : scope->items) {
        if (!item.bare) continue;
        if (!item.columns) {
          unknown = true;
          continue;
        }
        for (const NamedColumn& c : *item.columns) {
          if (!c.answers_to(name)) continue;
          ++found;
          hit = &c;
        }
      }
      if (found == 1 && !unknown) return hit->type;
      if (found > 0 || unknown || scope->outputs_unknown) return {};
      if (scope->outputs != nullptr && count_answers(*scope->outputs, name) > 0) return {};
    }
    return {};
  }

  StaticType qualified_type(const std::string& qualifier, const std::string& column) {
    const std::string q = lowered(qualifier);
    const std::string name = lowered(column);
    for (auto scope = chain_.rbegin(); scope != chain_.rend(); ++scope) {
      for (const Item& item : scope->items) {
        if (std::find(item.names.begin(), item.names.end(), q) == item.names.end()) continue;
        if (!item.columns) return {};
        const NamedColumn* hit = nullptr;
        for (const NamedColumn& c : *item.columns) {
          if (!c.answers_to(name)) continue;
          if (hit != nullptr) return {};
          hit = &c;
        }
        return hit != nullptr ? hit->type : StaticType{};
      }
    }
    return {};
  }

  Unit window(const frontend::WindowSpec& w) {
    for (const Expr& p : w.partition_by) ORV_CHECK(expr(p));
    for (const frontend::OrderByItem& o : w.order_by) ORV_CHECK(expr(o.expr));
    if (w.frame) {
      if (w.frame->start.offset) ORV_CHECK(expr(*w.frame->start.offset));
      if (w.frame->end.offset) ORV_CHECK(expr(*w.frame->end.offset));
    }
    return {};
  }

  Unit bare(const std::string& written) {
    const std::string name = lowered(written);
    for (auto scope = chain_.rbegin(); scope != chain_.rend(); ++scope) {
      std::size_t found = 0;
      bool unknown = false;
      for (const Item& item : scope->items) {
        if (!item.bare) continue;
        if (!item.columns) {
          unknown = true;
          continue;
        }
        found += count_answers(*item.columns, name);
      }
      if (found > 1) return std::unexpected(SqlError(SqlError::AmbiguousColumn{written}));
      if (found == 1 || unknown) return {};
      if (scope->outputs_unknown) return {};
      if (scope->outputs != nullptr && count_answers(*scope->outputs, name) > 0) return {};
    }
    return std::unexpected(SqlError(SqlError::ColumnNotFound{written}));
  }

  Unit qualified(const std::string& qualifier, const std::string& column) {
    const std::string q = lowered(qualifier);
    const std::string name = lowered(column);
    for (auto scope = chain_.rbegin(); scope != chain_.rend(); ++scope) {
      for (const Item& item : scope->items) {
        bool named = false;
        for (const std::string& n : item.names) named = named || n == q;
        if (!named) continue;
        if (!item.columns) return {};
        const std::size_t found = count_answers(*item.columns, name);
        if (found == 1) return {};
        const std::string joined = item.reports_column ? column : qualifier + "." + column;
        if (found > 1) return std::unexpected(SqlError(SqlError::AmbiguousColumn{joined}));
        return std::unexpected(SqlError(SqlError::ColumnNotFound{joined}));
      }
    }
    return {};
  }

  using CteScope = std::unordered_map<std::string, Columns>;

  const catalog::Catalog& catalog_;
  RelationsRead* reads_;        // null: not recorded
  bool check_types_;
  bool refused_types_ = false;
  std::vector<Scope> chain_;    // innermost last
  std::vector<CteScope> ctes_;  // innermost last
  std::unordered_map<std::string, Columns> views_;
  int view_depth_ = 0;
};

}  // namespace statement_names_detail

Result<void, SqlError> bind_statement_names(const catalog::Catalog& catalog, const frontend::Statement& statement) {
  statement_names_detail::Binder binder(catalog, nullptr, true);
  return binder.statement(statement);
}

Result<void, SqlError> bind_expression_types(const catalog::Catalog& catalog, const TableSchema& table,
                                             std::span<const Expr* const> exprs) {
  statement_names_detail::Binder binder(catalog, nullptr, true);
  return binder.table_expressions(table, exprs);
}

Result<void, SqlError> bind_trigger_types(const catalog::Catalog& catalog, const TableSchema* table, const Expr* when,
                                          std::span<const frontend::Statement> body) {
  statement_names_detail::Binder binder(catalog, nullptr, true);
  return binder.trigger(table, when, body);
}

Result<void, SqlError> bind_query_types(const catalog::Catalog& catalog, const frontend::SelectQuery& query) {
  statement_names_detail::Binder binder(catalog, nullptr, true);
  auto bound = binder.query(query);
  if (!bound && binder.refused_types()) return std::unexpected(std::move(bound.error()));
  return {};
}

void settle_query_literals(const catalog::Catalog& catalog, const frontend::SelectQuery& query) {
  statement_names_detail::Binder binder(catalog);
  // A query whose names do not bind is refused when it runs; the literals
  // bound before the failing name are settled all the same.
  (void)binder.query(query);
}

Result<std::optional<std::vector<std::string>>, SqlError> bound_output_names(const catalog::Catalog& catalog,
                                                                            const frontend::SelectQuery& query) {
  statement_names_detail::Binder binder(catalog);
  const statement_names_detail::Columns columns = ORV_TRY(binder.query(query));
  if (!columns) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  out.reserve(columns->size());
  for (const auto& c : *columns) out.emplace_back(c.answer());
  return std::optional(std::move(out));
}

}  // namespace orvanta::sql::select

namespace orvanta::sql::select {

Result<RelationsRead, SqlError> bound_relations(const catalog::Catalog& catalog, const frontend::SelectQuery& query) {
  RelationsRead reads;
  statement_names_detail::Binder binder(catalog, &reads);
  const statement_names_detail::Columns columns = ORV_TRY(binder.query(query));
  if (columns) reads.output_count = columns->size();
  return reads;
}

}  // namespace orvanta::sql::select
