/*
 * Finds the columns inside a subquery that belong to the enclosing query's row and, when that row
 * is given, replaces them in place with its values. OuterBinder walks the tree with a stack of
 * name scopes and a stack of CTE scopes; a column that no scope answers to is looked up in the
 * sources of the BindingContext. FROM items fill a scope before the clauses that read it are
 * walked, so the visiting order decides what a name means. Hits gather as row positions, which are
 * sorted and made unique at the end. The source lookups are plain functions that need no walk.
 */
#include "sql/select/subquery/outer_binding.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/identifier.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/scope_columns.h"
#include "sql/catalog/system_tables.h"
#include "sql/frontend/expr_rewrite.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/lowering_support.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/json/json_table_functions.h"

namespace orvanta::sql::select {

namespace {

using frontend::DerivedTable;
using frontend::QueryBody;
using frontend::QueryBodyKind;
using frontend::SelectQuery;
using frontend::SelectStmt;
using Unit = Result<void, SqlError>;
// A column of a source or query: its name and where in it the name that
// references answer to starts (TableColumn::answer_from).
struct OutName {
  std::string name;
  std::uint32_t answer_from = kAnswerPastLastDot;
};
// Columns of a source or query; none when they cannot be known before
// running it.
using Names = std::optional<std::vector<OutName>>;

std::string binding_lower(std::string_view s) { return ascii_lowercase(s).to_string(); }

// Names taken whole (declared columns, a column list, a table function's).
std::vector<OutName> whole_names(const auto& names) {
  std::vector<OutName> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(OutName{std::string(n), 0});
  return out;
}

// One SELECT level of the walk.
struct BindScope {
  std::unordered_set<std::string> column_names;  // unqualified names visible here
  std::unordered_set<std::string> source_names;  // qualifiers visible here
  bool has_opaque_source = false;

  // Registers one FROM item. The qualifier is added even when the columns are unknown, so
  // qualified references still resolve against an opaque source; bare names cannot, and the flag
  // records that.
  void add_source(std::string_view name, const Names& columns) {
    if (!name.empty()) source_names.insert(binding_lower(name));
    if (!columns) {
      has_opaque_source = true;
      return;
    }
    for (const OutName& c : *columns) {
      std::string l = binding_lower(c.name);
      // A column can be reached by its full name and by its answering part: "t.a" with answer_from
      // 2 adds both "a" and "t.a". The part is copied out before l is moved away on the next line.
      column_names.insert(std::string(name_answer(l, c.answer_from)));
      column_names.insert(std::move(l));
    }
  }
};

using CteScope = std::unordered_map<std::string, Names>;

// Keeps each column's own answer_from, unlike whole_names, which sets it to 0.
std::vector<OutName> table_names(const TableSchema& table) {
  std::vector<OutName> out;
  out.reserve(table.columns.size());
  for (const TableColumn& c : table.columns) out.push_back(OutName{c.name, c.answer_from});
  return out;
}

// Nested column groups are flattened in place, depth first, so the names come out in the order in
// which they are declared.
void json_table_names(std::span<const frontend::JsonTableColumn> columns, std::vector<std::string>& out) {
  for (const frontend::JsonTableColumn& c : columns) {
    if (const auto* n = std::get_if<frontend::JsonTableColumn::Named>(&c.column)) out.push_back(n->name);
    if (const auto* o = std::get_if<frontend::JsonTableColumn::Ordinality>(&c.column)) out.push_back(o->name);
    if (const auto* nested = std::get_if<frontend::JsonTableColumn::Nested>(&c.column)) {
      json_table_names(nested->columns, out);
    }
  }
}

// One walk over one expression or query. Most early error returns leave entries on the scope
// stacks, so a binder must not be used again after a failure; the entry points create a fresh one
// per call.
class OuterBinder {
 public:
  OuterBinder(const BindingContext& context, std::optional<std::span<const Value>> row)
      : context_(context), row_(row) {}

  // Columns are resolved only inside a subquery (depth_ > 0); at depth 0 they belong to the outer
  // expression itself and stay as written. Nested SELECTs met among the children go through
  // select_scope, which raises the depth.
  Unit expr(Expr& e) {
    if (binding_cancelled(context_)) return std::unexpected(cancelled_error());
    if (depth_ > 0) {
      if (const auto* c = e.as<Expr::Column>()) return bare_column(e, c->name);
      if (const auto* q = e.as<Expr::QualifiedColumn>()) return qualified_column(e, q->table, q->column);
      if (const auto* f = e.as<Expr::Function>(); f && frontend::is_aggregate_function_name(f->name, f->args.size())) {
        // This has to run before the children are rewritten: with a row given, binding turns outer
        // columns into BoundColumn values, and the check could no longer see which columns the
        // aggregate reads.
        ORV_CHECK(refuse_outer_aggregate(*f));
      }
    }
    return frontend::rewrite_children(
        e, [this](Expr& child) { return expr(child); },
        [this](SelectStmt& s) -> Unit {
          ORV_TRY(select_scope(s, true));
          return {};
        },
        [this](frontend::WindowSpec& w) { return window(w); });
  }

  // Walks the CTEs in order and then the body, returning the body's output names. A CTE is
  // registered after its own body was walked, so later CTEs and the main body see it, while
  // without RECURSIVE its own body does not.
  Result<Names, SqlError> query_scope(SelectQuery& q, bool bind) {
    cte_scopes_.emplace_back();
    for (frontend::CteDefinition& cte : q.ctes) {
      // A recursive CTE reads itself, so its name must resolve before its body is walked. The
      // provisional columns come from the alias list or, without one, from the left-most SELECT,
      // and are replaced once the body is done.
      if (q.recursive) {
        Names pre;
        if (!cte.column_aliases.empty()) {
          pre = whole_names(cte.column_aliases);
        } else {
          pre = ORV_TRY(leftmost_names(cte.body.body));
        }
        cte_scopes_.back()[cte.name] = std::move(pre);
      }
      Names names = ORV_TRY(query_scope(cte.body, bind));
      if (names) {
        // Aliases rename the leading columns only: names {a, b, c} with aliases {x, y} become {x,
        // y, c}. The min() keeps surplus aliases from running past the end.
        for (std::size_t i = 0; i < std::min(names->size(), cte.column_aliases.size()); ++i) {
          (*names)[i] = OutName{cte.column_aliases[i], 0};
        }
      }
      cte_scopes_.back()[cte.name] = std::move(names);
    }
    Names out = ORV_TRY(query_body(q.body, bind));
    cte_scopes_.pop_back();
    return out;
  }

  // Enters one SELECT level. star_ is set aside because this SELECT may sit in the middle of
  // another one whose star list is still being built or read; the result is held in a variable so
  // that the state is restored on failure too.
  Result<Names, SqlError> select_scope(SelectStmt& s, bool bind) {
    if (binding_cancelled(context_)) return std::unexpected(cancelled_error());
    ++depth_;
    scopes_.emplace_back();
    std::optional<std::vector<OutName>> enclosing = std::exchange(star_, std::vector<OutName>{});
    Result<Names, SqlError> out = select_levels(s, bind);
    star_ = std::move(enclosing);
    scopes_.pop_back();
    --depth_;
    return out;
  }

  std::vector<std::size_t>& outer() { return outer_; }

 private:
  // Visits the clauses in an order that matters: FROM and joins fill the scope, then come the
  // select items, WHERE, LIMIT and OFFSET, and last the clauses that may also use output names.
  // With bind false, just the output names are worked out and no expression is changed.
  Result<Names, SqlError> select_levels(SelectStmt& s, bool bind) {
    // With joins present, a star expands to names prefixed by their item, so this has to be known
    // before the first item is registered.
    const bool qualify = !s.joins.empty();
    if (s.from_subquery) {
      Names cols = ORV_TRY(derived(*s.from_subquery, bind));
      register_from_item(s.from_subquery->alias, cols, qualify);
    } else if (s.from_args) {
      if (bind) {
        // Function arguments are bound before the function's own columns are registered, so an
        // argument cannot resolve to a column that the function itself produces.
        for (Expr& a : *s.from_args) ORV_CHECK(expr(a));
      }
      const std::string& fn = s.from.value_or(std::string());
      Names cols = ORV_TRY(table_function_columns(fn, *s.from_args));
      register_from_item(s.from_alias.value_or(fn), cols, qualify);
    } else if (s.from_json_table) {
      if (bind) ORV_CHECK(expr(s.from_json_table->source));
      std::vector<std::string> cols;
      json_table_names(s.from_json_table->columns, cols);
      register_from_item(s.from_alias.value_or(s.from.value_or(std::string())), whole_names(cols), qualify);
    } else {
      const std::string& name = s.from.value_or(std::string());
      Names cols = ORV_TRY(named_source_columns(name));
      register_from_item(s.from_alias.value_or(name), cols, qualify);
    }
    for (frontend::JoinClause& join : s.joins) {
      if (join.subquery) {
        Names cols = ORV_TRY(derived(*join.subquery, bind));
        register_from_item(join.subquery->alias, cols, qualify);
      } else {
        Names cols;
        if (join.table.args) {
          if (bind) {
            for (Expr& a : *join.table.args) ORV_CHECK(expr(a));
          }
          cols = ORV_TRY(table_function_columns(join.table.name, *join.table.args));
        } else {
          cols = ORV_TRY(named_source_columns(join.table.name));
        }
        register_from_item(join.table.alias.value_or(join.table.name), cols, qualify);
      }
      // The ON clause is bound once its own join's source is registered and before the next join
      // is looked at, so it sees the sources to its left and this one, but not later ones.
      if (bind && join.on_clause) ORV_CHECK(expr(*join.on_clause));
    }
    Names out = std::vector<OutName>{};
    for (frontend::SelectItem& item : s.columns) {
      frontend::SelectItem::Expression* e = item.expression();
      if (e == nullptr) {
        // An item without an expression expands to the star list. If that list is unknown, the
        // output names become unknown as a whole, since later positions could not be trusted
        // either.
        if (!star_ || !out) {
          out.reset();
        } else {
          out->insert(out->end(), star_->begin(), star_->end());
        }
        continue;
      }
      // The name is taken before binding because it derives from the expression: once a column has
      // been replaced by a value, the name would be lost. It is pinned back only when a row is
      // given, as otherwise nothing was replaced.
      std::string before = frontend::output_name(*e);
      const std::uint32_t answer = frontend::output_answer_from(*e);
      if (out) out->push_back(OutName{before, answer});
      if (!bind) continue;
      ORV_CHECK(expr(e->expr));
      if (row_) frontend::keep_output_name(*e, std::move(before), answer);
    }
    if (!bind) return out;
    if (s.where_clause) ORV_CHECK(expr(*s.where_clause));
    if (s.limit) ORV_CHECK(expr(*s.limit));
    if (s.offset) ORV_CHECK(expr(*s.offset));
    // Output names join the scope only now. In SELECT a AS x FROM t WHERE x = 1 GROUP BY x, where
    // t has no column x, the x in WHERE may still be the outer row's, while the x in GROUP BY is
    // the select item.
    if (out) {
      for (const OutName& n : *out) scopes_.back().column_names.insert(binding_lower(n.name));
    }
    for (Expr& g : s.group_by) ORV_CHECK(expr(g));
    if (s.having) ORV_CHECK(expr(*s.having));
    for (frontend::OrderByItem& o : s.order_by) ORV_CHECK(expr(o.expr));
    return out;
  }

  Result<Names, SqlError> query_body(QueryBody& body, bool bind) {
    switch (body.kind()) {
      case QueryBodyKind::Select: return select_scope(*body.as_select(), bind);
      case QueryBodyKind::Compound: {
        frontend::CompoundSelect& c = *body.as_compound();
        // A compound takes its output names from its left side; the right side is walked for its
        // bindings and errors, and its names are dropped.
        Names left = ORV_TRY(query_body(*c.left, bind));
        ORV_TRY(query_body(*c.right, bind));
        if (bind) {
          // The trailing clauses of a compound see its output names, not the tables of its
          // branches. The scope has no qualifier, and it is opaque if the left side's names are
          // unknown.
          BindScope scope;
          scope.add_source("", left);
          scopes_.push_back(std::move(scope));
          for (frontend::OrderByItem& o : c.order_by) ORV_CHECK(expr(o.expr));
          if (c.limit) ORV_CHECK(expr(*c.limit));
          if (c.offset) ORV_CHECK(expr(*c.offset));
          scopes_.pop_back();
        }
        return left;
      }
      default:
        return std::unexpected(SqlError(SqlError::Unsupported{"DML derived source in a mutation predicate"}));
    }
  }

  // The output names of the left-most SELECT of a body, walked without binding.
  Result<Names, SqlError> leftmost_names(QueryBody& body) {
    QueryBody* at = &body;
    while (at->kind() == QueryBodyKind::Compound) at = at->as_compound()->left.get();
    if (at->kind() != QueryBodyKind::Select) return query_body(*at, false);
    return select_scope(*at->as_select(), false);
  }

  // A LATERAL derived table sees the FROM items registered before it. For others the current scope
  // is taken off the stack during the walk, so a name that a sibling item has still resolves
  // further out. It is put back before the result is looked at, hence on failure too. Needs a
  // scope on the stack, which select_scope provides.
  Result<Names, SqlError> derived(DerivedTable& d, bool bind) {
    if (d.lateral) return query_scope(*d.query, bind);
    BindScope held = std::move(scopes_.back());
    scopes_.pop_back();
    Result<Names, SqlError> names = query_scope(*d.query, bind);
    scopes_.push_back(std::move(held));
    return names;
  }

  // Adds an item to the scope and to the star list. One item with unknown columns makes the star
  // list unknown for the rest of this SELECT, because the early return leaves it unset.
  void register_from_item(std::string_view name, const Names& columns, bool qualify) {
    scopes_.back().add_source(name, columns);
    if (!star_) return;
    if (!columns) {
      star_.reset();
      return;
    }
    for (const OutName& c : *columns) {
      if (!qualify) {
        star_->push_back(c);
        continue;
      }
      // Qualified by its item, the column answers as it did there.
      const auto prefix = static_cast<std::uint32_t>(name.size() + 1);
      // The prefix moves the answering part along: item "t" with column "a" at 0 gives "t.a" at 0
      // + 2, which still answers to "a". kAnswerPastLastDot is a marker and not an offset, so it
      // must not be shifted.
      star_->push_back(OutName{std::string(name) + "." + c.name,
                               c.answer_from == kAnswerPastLastDot ? kAnswerPastLastDot : c.answer_from + prefix});
    }
  }

  Unit window(frontend::WindowSpec& w) {
    for (Expr& p : w.partition_by) ORV_CHECK(expr(p));
    for (frontend::OrderByItem& o : w.order_by) ORV_CHECK(expr(o.expr));
    if (w.frame) {
      if (w.frame->start.offset) ORV_CHECK(expr(*w.frame->start.offset));
      if (w.frame->end.offset) ORV_CHECK(expr(*w.frame->end.offset));
    }
    return {};
  }

  // Looks a source name up from the nearest meaning to the farthest: CTEs of the query being
  // walked, innermost first, then the statement's CTEs, tables, views and system relations.
  // Changing this order changes which relation shadows which. A name found nowhere is an error,
  // while a source known to exist without static columns gives none.
  Result<Names, SqlError> named_source_columns(const std::string& written) {
    // A SELECT without FROM has zero known columns, which differs from unknown ones: the scope
    // does not become opaque.
    if (written.empty()) return Names(std::vector<OutName>{});
    const std::string name = binding_lower(written);
    for (auto it = cte_scopes_.rbegin(); it != cte_scopes_.rend(); ++it) {
      if (auto found = it->find(name); found != it->end()) return found->second;
    }
    if (statement_ctes_ != nullptr) {
      if (SharedRelation r = find_relation(*statement_ctes_, name)) {
        std::vector<OutName> cols;
        cols.reserve(r->columns.size());
        for (std::size_t i = 0; i < r->columns.size(); ++i) {
          // The answers list may be shorter than the column list; columns beyond its end get the
          // default.
          cols.push_back(OutName{r->columns[i], i < r->answers.size() ? r->answers[i] : kAnswerPastLastDot});
        }
        return Names(std::move(cols));
      }
    }
    if (const TableSchema* table = context_.catalog.lookup_table(name)) return Names(table_names(*table));
    if (const catalog::ViewDef* view = context_.catalog.lookup_view(name)) return view_columns(*view);
    const catalog::SystemTableEntry* system = catalog::resolve_relation_name(name, context_.catalog);
    if (system == nullptr) return std::unexpected(SqlError(SqlError::TableNotFound{written}));
    if (system->columns.empty()) return Names();
    return Names(whole_names(system->columns));
  }

  // A view's names: its stored query's output names, its column list over
  // the leading ones (surplus names ignored), as reading the view gives them.
  Result<Names, SqlError> view_columns(const catalog::ViewDef& view) {
    const frontend::Statement parsed = ORV_TRY(frontend::parse_statement(view.sql, true));
    const auto* query = parsed.as<frontend::SelectQuery>();
    if (query == nullptr) return std::unexpected(SqlError(SqlError::Unsupported{"stored view body is not SELECT"}));
    const auto described = ORV_TRY(catalog::query_output_columns(*query, context_.catalog));
    // Underivable view columns are refused here instead of making the scope opaque.
    if (!described) {
      return std::unexpected(SqlError(SqlError::Unsupported{"a view in a subquery whose columns cannot be derived"}));
    }
    std::vector<OutName> cols;
    cols.reserve(described->size());
    for (const TableColumn& c : *described) cols.push_back(OutName{c.name, c.answer_from});
    for (std::size_t i = 0; i < view.column_aliases.size() && i < cols.size(); ++i) {
      cols[i] = OutName{view.column_aliases[i], 0};
    }
    return Names(std::move(cols));
  }

  // Finds a table function's columns without evaluating its real arguments, which may depend on an
  // outer row. The two JSONB record functions take them from the table type named by their first
  // argument.
  Result<Names, SqlError> table_function_columns(const std::string& name, std::span<const Expr> args) {
    const std::string upper = frontend::upper_ascii(name);
    if (upper == "JSONB_POPULATE_RECORDSET" || upper == "JSONB_POPULATE_RECORD") {
      const auto* record = args.empty() ? nullptr : args[0].as<Expr::TypedNullRecord>();
      if (record == nullptr) {
        return std::unexpected(SqlError(SqlError::InvalidValue{name + ": first argument must be NULL::table_type"}));
      }
      const TableSchema* table = context_.catalog.lookup_table(binding_lower(record->type_name));
      if (table == nullptr) return std::unexpected(SqlError(SqlError::TableNotFound{record->type_name}));
      return Names(table_names(*table));
    }
    const Value null_arg;
    // Runs the function once on a single default-constructed Value, purely to read the column
    // names from the result.
    TableFunctionRows probe = ORV_TRY(json_table_function_rows(name, std::span<const Value>(&null_arg, 1),
                                                                context_.cancel));
    return Names(whole_names(probe.columns));
  }

  // A hit in some scope means the name belongs to the subquery or to a query nested around it, so
  // it is left alone. `name` refers into the node `e`, which record() overwrites, so it must not
  // be used after that call.
  Unit bare_column(Expr& e, const std::string& name) {
    const std::string l = binding_lower(name);
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->column_names.contains(l)) return {};
    }
    auto found = ORV_TRY(find_source_column(context_.sources, name));
    // A name that is unknown here too is left as written and is not reported by this walk.
    if (!found) return {};
    // The outer row has the name, but a source without static columns might have it as well and
    // would then take precedence, so guessing is refused. This is tested only after an outer
    // match, so a name that the outer row lacks passes.
    for (const BindScope& s : scopes_) {
      if (s.has_opaque_source) {
        return std::unexpected(SqlError(SqlError::Unsupported{
            "cannot resolve bare column '" + name +
            "' between an outer row and a source without static columns; qualify the column"}));
      }
    }
    return record(e, *found);
  }

  // Qualifiers are registered even for opaque sources, so no ambiguity test is needed here. An
  // inner qualifier hides the same outer one even when the inner source lacks the column.
  Unit qualified_column(Expr& e, const std::string& table, const std::string& column) {
    const std::string l = binding_lower(table);
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->source_names.contains(l)) return {};
    }
    auto found = ORV_TRY(find_qualified_source_column(context_.sources, table, column));
    if (!found) return {};
    return record(e, *found);
  }

  // Where a column read inside the SELECT being walked resolves, as seen from
  // that SELECT.
  enum class Level : std::uint8_t { Own, Enclosing, Unknown };

  // Classifies without changing anything. Expects a Column or QualifiedColumn and at least one
  // scope on the stack. A lookup error such as an ambiguous name counts as Unknown; it comes up
  // again when the column itself is bound.
  Level column_level(const Expr& e) const {
    const std::size_t own = scopes_.size() - 1;
    if (scopes_[own].has_opaque_source) return Level::Unknown;
    if (const auto* c = e.as<Expr::Column>()) {
      const std::string l = binding_lower(c->name);
      for (std::size_t i = scopes_.size(); i-- > 0;) {
        if (scopes_[i].column_names.contains(l)) return i == own ? Level::Own : Level::Enclosing;
      }
      auto found = find_source_column(context_.sources, c->name);
      return found && *found ? Level::Enclosing : Level::Unknown;
    }
    const auto& q = *e.as<Expr::QualifiedColumn>();
    const std::string l = binding_lower(q.table);
    for (std::size_t i = scopes_.size(); i-- > 0;) {
      if (scopes_[i].source_names.contains(l)) return i == own ? Level::Own : Level::Enclosing;
    }
    auto found = find_qualified_source_column(context_.sources, q.table, q.column);
    return found && *found ? Level::Enclosing : Level::Unknown;
  }

  // An aggregate inside a subquery whose arguments (and FILTER) read columns
  // of enclosing queries only would, by the standard, be an aggregate of the
  // enclosing query; folding it over the one current outer row gives a value
  // no one expects, so it is refused. Reading any column of its own SELECT
  // (or none, or one that resolves nowhere, or through a nested subquery)
  // keeps it the subquery's.
  Unit refuse_outer_aggregate(const Expr::Function& f) const {
    class Reads final : public frontend::ExprVisitor {
     public:
      // One visitor runs over the arguments and the FILTER together. For SUM(o.x + i.y), with o
      // outside and i inside, o.x sets enclosing_only and i.y then stops the walk and clears it,
      // so the aggregate is accepted. SUM(o.x) alone leaves it set and is refused; COUNT(*) reads
      // no column and leaves it false.
      explicit Reads(const OuterBinder& binder) : binder_(binder) {}
      bool enclosing_only = false;
      frontend::WalkStep visit(const Expr& e) override {
        if (e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>() ||
            e.is<Expr::Quantified>()) {
          return stop();
        }
        if (!e.is<Expr::Column>() && !e.is<Expr::QualifiedColumn>()) return frontend::WalkStep::Continue;
        if (binder_.column_level(e) != Level::Enclosing) return stop();
        enclosing_only = true;
        return frontend::WalkStep::Continue;
      }

     private:
      frontend::WalkStep stop() {
        enclosing_only = false;
        return frontend::WalkStep::Stop;
      }
      const OuterBinder& binder_;
    } reads(*this);
    for (const Expr& a : f.args) {
      if (!frontend::walk(a, reads)) return {};
    }
    if (f.filter && !frontend::walk(*f.filter, reads)) return {};
    if (!reads.enclosing_only) return {};
    return std::unexpected(SqlError(SqlError::Unsupported{"aggregate of outer columns in a subquery"}));
  }

  // Notes the position and, when a row is given, swaps the column for the row's value, keeping the
  // column's collation with it. The bounds test guards the index into the row.
  Unit record(Expr& e, std::pair<std::size_t, Collation> at) {
    outer_.push_back(at.first);
    if (!row_) return {};
    if (at.first >= row_->size()) {
      return std::unexpected(SqlError(SqlError::InvalidValue{"outer correlation row does not match its schema"}));
    }
    e = Expr::BoundColumn{(*row_)[at.first], at.second};
    return {};
  }

  const BindingContext& context_;
  // Without a row the walk only collects positions and leaves the tree unchanged.
  std::optional<std::span<const Value>> row_;
  // Initialised from context_, so it has to stay declared after it.
  const CteMap* statement_ctes_ = context_.ctes;
  // Innermost scope last; lookups run from the back.
  std::vector<BindScope> scopes_;
  std::vector<CteScope> cte_scopes_;
  // Row positions in the order met, with duplicates until finish() runs.
  std::vector<std::size_t> outer_;
  // The names a `*` item of the SELECT being walked expands to; none once a
  // source without static columns was registered.
  std::optional<std::vector<OutName>> star_;
  // How many SELECTs the walk is inside.
  int depth_ = 0;
};

// Turns the hits into a sorted list without duplicates, for example {3, 1, 3} into {1, 3}. No hits
// give nullopt, which marks the expression or query as uncorrelated. Empties the caller's vector
// by moving from it.
OuterColumns finish(std::vector<std::size_t>& positions) {
  if (positions.empty()) return std::nullopt;
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return std::move(positions);
}

}  // namespace

// For an expression of the outer query: its own columns are left alone and only those inside its
// subqueries are bound. With a row, `expr` is changed in place, and a failure part way can leave
// it partly rewritten.
Result<OuterColumns, SqlError> bind_outer_columns(const BindingContext& context, Expr& expr,
                                                  std::optional<std::span<const Value>> row) {
  OuterBinder binder(context, row);
  ORV_CHECK(binder.expr(expr));
  return finish(binder.outer());
}

// For a query that is itself the inner one: its SELECT already counts as a subquery level, so its
// direct column references are bound too.
Result<OuterColumns, SqlError> bind_query_outer(const BindingContext& context, frontend::SelectQuery& query,
                                                std::optional<std::span<const Value>> row) {
  OuterBinder binder(context, row);
  ORV_TRY(binder.query_scope(query, true));
  return finish(binder.outer());
}

namespace {

// The one column of `source` that answers to `name`; none, or ambiguous when
// two do.
Result<std::optional<std::size_t>, SqlError> column_of(const FromSource& source, std::string_view name,
                                                       std::string_view reported) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < source.columns.size(); ++i) {
    if (!eq_ignore_ascii_case(source.columns[i].name, name)) continue;
    if (found) return std::unexpected(SqlError(SqlError::AmbiguousColumn{std::string(reported)}));
    found = i;
  }
  return found;
}

}  // namespace

// Searches each source even after a hit, because a second source with the same column makes the
// bare name ambiguous.
Result<std::optional<std::pair<std::size_t, Collation>>, SqlError> find_source_column(
    std::span<const FromSource> sources, std::string_view name) {
  std::optional<std::pair<std::size_t, Collation>> found;
  for (const FromSource& source : sources) {
    const std::optional<std::size_t> i = ORV_TRY(column_of(source, name, name));
    if (!i) continue;
    if (found) return std::unexpected(SqlError(SqlError::AmbiguousColumn{std::string(name)}));
    // Positions count across the whole joined row: a source starting at column 3 whose second
    // column matches gives 3 + 1 = 4.
    found = std::pair{source.first_column + *i, source.columns[*i].collation};
  }
  return found;
}

// The first source carrying the qualifier decides. If it lacks the column, that is an error and
// later sources are not tried; if no source carries the qualifier, the result is empty and the
// caller chooses what to do.
Result<std::optional<std::pair<std::size_t, Collation>>, SqlError> find_qualified_source_column(
    std::span<const FromSource> sources, std::string_view qualifier, std::string_view column) {
  for (const FromSource& source : sources) {
    const bool named = std::any_of(source.names.begin(), source.names.end(),
                                   [&](const std::string& n) { return eq_ignore_ascii_case(n, qualifier); });
    if (!named) continue;
    const std::string joined = std::string(qualifier) + "." + std::string(column);
    const std::optional<std::size_t> i = ORV_TRY(column_of(source, column, joined));
    if (i) return std::optional{std::pair{source.first_column + *i, source.columns[*i].collation}};
    return std::unexpected(SqlError(SqlError::ColumnNotFound{joined}));
  }
  return std::optional<std::pair<std::size_t, Collation>>{};
}

// Describes a single table as a FROM list of one item, so that its columns resolve through the
// same lookups as the sources of a SELECT.
std::vector<FromSource> new_table_scope(std::string_view table, const std::optional<std::string>& alias,
                                        std::span<const TableColumn> columns) {
  const FromItemDescription item{table_ref_lower_name(table, alias), std::string(table), columns};
  return build_source_names(std::span<const FromItemDescription>(&item, 1));
}

}  // namespace orvanta::sql::select
