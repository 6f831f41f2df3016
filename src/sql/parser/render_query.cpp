// SQL rendering of queries, SELECT and FROM items.
#include <type_traits>

#include "sql/parser/render_sql.h"
#include "sql/parser/render_writer.h"

namespace orvanta::sql::parser {

// Turns a query tree back into SQL text by appending to one shared buffer in a single
// left-to-right pass. A query writes its WITH list, then its body, then the trailing clauses; the
// body leads through set operations to SELECT, and from there through the FROM list to single
// table sources. Subqueries, CTEs and nested joins lead back into the same methods, so the
// recursion follows the nesting of the tree. The order of the steps is the order of the output,
// which makes it part of the SQL syntax. The to_sql functions at the end each use a fresh writer
// and hand out its buffer.
void SqlWriter::query(const Query& q) {
  if (q.with) {
    out.append("WITH ");
    if (q.with->recursive) out.append("RECURSIVE ");
    for (size_t i = 0; i < q.with->ctes.size(); ++i) {
      const Cte& cte = q.with->ctes[i];
      if (i) out.append(", ");
      ident(cte.alias.name);
      if (!cte.alias.columns.empty()) out.append(" ("), idents(cte.alias.columns), out.push_back(')');
      out.append(" AS ");
      // The option has three states: unset leaves the choice unstated, while true and false each
      // write their own keyword.
      if (cte.materialized) out.append(*cte.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ");
      out.push_back('(');
      query(*cte.query);
      out.push_back(')');
      if (cte.from) out.append(" FROM "), ident(*cte.from);
    }
    // One blank separates the whole WITH list from the body, which starts without one.
    out.push_back(' ');
  }
  set_expr(*q.body);
  if (q.order_by) {
    out.append(" ORDER BY ");
    if (q.order_by->all) {
      out.append("ALL");
      // Direction and null placement are independent options after ALL. Unset ones stay out of the
      // text, so an implied default isn't turned into an explicit one.
      if (q.order_by->all_asc) out.append(*q.order_by->all_asc ? " ASC" : " DESC");
      if (q.order_by->all_nulls_first) out.append(*q.order_by->all_nulls_first ? " NULLS FIRST" : " NULLS LAST");
    } else {
      order_by_list(q.order_by->exprs);
    }
    if (q.order_by->interpolate) {
      out.append(" INTERPOLATE");
      const Interpolate& in = *q.order_by->interpolate;
      // A bare INTERPOLATE and one with an empty list are distinct: only the parenthesized form
      // writes `()`, even when it has no items.
      if (in.parenthesized) {
        out.append(" (");
        for (size_t i = 0; i < in.items.size(); ++i) {
          if (i) out.append(", ");
          ident(in.items[i].column);
          // A column without an expression is listed by name alone.
          if (in.items[i].expr) out.append(" AS "), expr(*in.items[i].expr);
        }
        out.push_back(')');
      }
    }
  }
  const LimitClause& l = q.limit;
  // The comma form puts the offset first: offset 5 and limit 10 give `LIMIT 5, 10`. Both pointers
  // are dereferenced without a check, so this form requires both to be set.
  if (l.comma_form) {
    out.append(" LIMIT ");
    expr(*l.offset);
    out.append(", ");
    expr(*l.limit);
    if (!l.limit_by.empty()) out.append(" BY "), exprs(l.limit_by);
  } else {
    if (l.limit_all) out.append(" LIMIT ALL");
    if (l.limit) out.append(" LIMIT "), expr(*l.limit);
    // Comes directly after the limit it qualifies, as in `LIMIT 2 BY a`, and before OFFSET.
    if (!l.limit_by.empty()) out.append(" BY "), exprs(l.limit_by);
    if (l.offset) {
      out.append(" OFFSET ");
      expr(*l.offset);
      // ROW and ROWS are kept apart so that the word used in the tree is reproduced; any other
      // value writes no word.
      if (l.offset_rows == LimitClause::Rows::Row) out.append(" ROW");
      if (l.offset_rows == LimitClause::Rows::Rows) out.append(" ROWS");
    }
  }
  if (q.fetch) {
    out.append(" FETCH FIRST ");
    // The quantity is optional: without it the result is `FETCH FIRST ROWS ONLY`, with 10 and
    // percent set it is `FETCH FIRST 10 PERCENT ROWS ONLY`.
    if (q.fetch->quantity) {
      expr(*q.fetch->quantity);
      out.append(q.fetch->percent ? " PERCENT " : " ");
    }
    out.append(q.fetch->with_ties ? "ROWS WITH TIES" : "ROWS ONLY");
  }
  // Several lock clauses may follow one another, each with its own strength, table list and wait
  // mode, for example `FOR UPDATE OF a NOWAIT FOR SHARE OF b`.
  for (const LockClause& lock : q.locks) {
    switch (lock.type) {
      case LockClause::Type::Update: out.append(" FOR UPDATE"); break;
      case LockClause::Type::NoKeyUpdate: out.append(" FOR NO KEY UPDATE"); break;
      case LockClause::Type::Share: out.append(" FOR SHARE"); break;
      case LockClause::Type::KeyShare: out.append(" FOR KEY SHARE"); break;
    }
    if (!lock.of.empty()) {
      out.append(" OF ");
      for (size_t i = 0; i < lock.of.size(); ++i) {
        if (i) out.append(", ");
        object_name(lock.of[i]);
      }
    }
    if (lock.wait == LockClause::Wait::Nowait) out.append(" NOWAIT");
    if (lock.wait == LockClause::Wait::SkipLocked) out.append(" SKIP LOCKED");
  }
  if (q.for_clause) for_clause(*q.for_clause);
  // Each pipe operator brings its own leading ` |> `, so the loop needs no separator.
  for (const PipeOperator& p : q.pipes) pipe_operator(p);
  if (q.settings) out.append(" SETTINGS "), settings(*q.settings);
  if (q.format) out.append(" FORMAT "), ident(*q.format);
}

// Writes `name = value` pairs without a leading keyword. That lets the SETTINGS clause, the pipe
// operator SET and the settings inside table function arguments share it.
void SqlWriter::settings(const std::vector<Setting>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.append(", ");
    ident(list[i].name);
    out.append(" = ");
    expr(list[i].value);
  }
}

void SqlWriter::hints(const std::vector<std::string>& list) {
  // The hint text goes out verbatim between the comment marks. The blank after each hint separates
  // it from the next one or from the select list.
  for (const std::string& h : list) out.append("/*+").append(h).append("*/ ");
}

void SqlWriter::for_clause(const ForClause& f) {
  out.append(f.kind == ForClause::Kind::Xml ? " FOR XML" : f.kind == ForClause::Kind::Json ? " FOR JSON" : " FOR BROWSE");
  for (size_t i = 0; i < f.options.size(); ++i) {
    // The first option follows the mode after a blank, later ones after a comma; the words inside
    // one option are separated by blanks only.
    out.append(i ? ", " : " ");
    const ForClause::Option& o = f.options[i];
    for (size_t k = 0; k < o.words.size(); ++k) {
      if (k) out.push_back(' ');
      ident(o.words[k]);
    }
    if (o.arg) out.push_back('('), literal(*o.arg), out.push_back(')');
  }
}

void SqlWriter::pipe_operator(const PipeOperator& p) {
  using K = PipeOperator::Kind;
  out.append(" |> ");
  // Where and Limit dereference the expression, so it must be set for those two kinds. The other
  // kinds read the lists that belong to them.
  switch (p.kind) {
    case K::Where: out.append("WHERE "), expr(*p.expr); break;
    case K::Select: out.append("SELECT "), select_items(p.items); break;
    case K::Extend: out.append("EXTEND "), select_items(p.items); break;
    case K::Set: out.append("SET "), settings(p.assignments); break;
    case K::Drop: out.append("DROP "), idents(p.names); break;
    case K::As: out.append("AS "), idents(p.names); break;
    case K::Limit:
      out.append("LIMIT "), expr(*p.expr);
      if (p.offset) out.append(" OFFSET "), expr(*p.offset);
      break;
    case K::Aggregate:
      out.append("AGGREGATE");
      // Both lists are optional, so each brings its own leading blank; with only a grouping list
      // the text is `AGGREGATE GROUP BY ...`.
      if (!p.items.empty()) out.push_back(' '), select_items(p.items);
      if (!p.group_by.empty()) out.append(" GROUP BY "), select_items(p.group_by);
      break;
    case K::OrderBy: out.append("ORDER BY "), order_by_list(p.order_by); break;
  }
}

// Picks the rendering by the type held in the variant, at compile time for each alternative. Only
// a boxed Query gets parentheses; both sides of a set operation are printed bare. A right-hand
// side that is itself a set operation therefore has to be wrapped in a Query to keep its grouping,
// as in `A EXCEPT (B UNION C)`.
void SqlWriter::set_expr(const SetExpr& s) {
  std::visit(
      [this](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Box<Select>>) {
          select(*b);
        } else if constexpr (std::is_same_v<T, Box<Query>>) {
          out.push_back('(');
          query(*b);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, SetOperation>) {
          set_expr(*b.left);
          switch (b.op) {
            case SetOperator::Union: out.append(" UNION"); break;
            case SetOperator::Except: out.append(" EXCEPT"); break;
            case SetOperator::Intersect: out.append(" INTERSECT"); break;
            case SetOperator::Minus: out.append(" MINUS"); break;
          }
          // The quantifier follows the operator word, so Union with AllByName gives ` UNION ALL BY
          // NAME`.
          switch (b.quantifier) {
            case SetQuantifier::None: break;
            case SetQuantifier::All: out.append(" ALL"); break;
            case SetQuantifier::Distinct: out.append(" DISTINCT"); break;
            case SetQuantifier::ByName: out.append(" BY NAME"); break;
            case SetQuantifier::AllByName: out.append(" ALL BY NAME"); break;
            case SetQuantifier::DistinctByName: out.append(" DISTINCT BY NAME"); break;
          }
          out.push_back(' ');
          set_expr(*b.right);
        } else if constexpr (std::is_same_v<T, Values>) {
          out.append("VALUES ");
          for (size_t i = 0; i < b.rows.size(); ++i) {
            if (i) out.append(", ");
            out.push_back('(');
            exprs(b.rows[i]);
            out.push_back(')');
          }
        } else if constexpr (std::is_same_v<T, TableQuery>) {
          out.append("TABLE ");
          object_name(b.name);
        } else if constexpr (std::is_same_v<T, StatementBody>) {
          statement(*b.statement);
        }
      },
      s.body);
}

void SqlWriter::select(const Select& s) {
  // Shared by both clause orders below. It writes no leading blank, because in the FROM-first form
  // it opens the statement.
  const auto from_list = [&] {
    out.append("FROM ");
    for (size_t i = 0; i < s.from.size(); ++i) {
      if (i) out.append(", ");
      table_with_joins(s.from[i]);
    }
  };
  if (s.from_first) {
    from_list();
    // With FROM first, an empty projection means that no SELECT was given, so `FROM t` stands
    // alone.
    if (!s.projection.empty()) out.push_back(' '), select_head(s);
  } else {
    select_head(s);
    if (!s.from.empty()) out.push_back(' '), from_list();
  }
  // The tail is the same for both orders and relies on its clauses to bring their own leading
  // blanks.
  select_tail(s);
}

// SELECT [hints] [DISTINCT] [modifiers] [TOP n] items [INTO t]
void SqlWriter::select_head(const Select& s) {
  // Each part up to the select list ends with a blank, so absent parts leave no gap.
  out.append("SELECT ");
  hints(s.hints);
  if (s.distinct == Select::Distinct::Distinct) out.append("DISTINCT ");
  if (s.distinct == Select::Distinct::On) out.append("DISTINCT ON ("), exprs(s.distinct_on), out.append(") ");
  if (s.value_table_mode == ValueTableMode::AsValue) out.append("AS VALUE ");
  if (s.value_table_mode == ValueTableMode::AsStruct) out.append("AS STRUCT ");
  for (const std::string& m : s.modifiers) out.append(m).push_back(' ');
  if (s.top) {
    out.append("TOP ");
    // The parentheses are tracked in the tree and reproduced as they were, giving either `TOP (5)`
    // or `TOP 5`.
    if (s.top->parenthesized) out.push_back('('), expr(*s.top->quantity), out.push_back(')');
    else expr(*s.top->quantity);
    if (s.top->percent) out.append(" PERCENT");
    if (s.top->with_ties) out.append(" WITH TIES");
    out.push_back(' ');
  }
  select_items(s.projection);
  // INTO has two possible places: directly after the select list here, or after FROM in
  // select_tail. The opposite tests on `trailing` keep it from being written twice.
  if (s.into && !s.into->trailing) select_into(*s.into);
}

void SqlWriter::select_into(const SelectInto& into) {
  out.append(" INTO ");
  if (into.temporary) out.append("TEMPORARY ");
  if (into.unlogged) out.append("UNLOGGED ");
  if (into.table) out.append("TABLE ");
  object_name(into.name);
}

// Everything after the FROM list.
void SqlWriter::select_tail(const Select& s) {
  if (s.into && s.into->trailing) select_into(*s.into);
  for (const LateralView& v : s.lateral_views) {
    out.append(v.outer ? " LATERAL VIEW OUTER " : " LATERAL VIEW ");
    expr(v.expr);
    if (v.table) out.push_back(' '), ident(*v.table);
    // The AS before the column names is optional and is reproduced from the flag.
    if (!v.columns.empty()) out.append(v.as_keyword ? " AS " : " "), idents(v.columns);
  }
  if (s.prewhere) out.append(" PREWHERE "), expr(*s.prewhere);
  if (s.selection) out.append(" WHERE "), expr(*s.selection);
  if (s.connect_by) {
    const ConnectBy& c = *s.connect_by;
    // START WITH may stand before or after CONNECT BY. The flag start_first picks the side, so at
    // most one of the two checks writes it.
    if (c.start_first && c.start_with) out.append(" START WITH "), expr(*c.start_with);
    out.append(c.nocycle ? " CONNECT BY NOCYCLE " : " CONNECT BY ");
    expr(*c.condition);
    if (!c.start_first && c.start_with) out.append(" START WITH "), expr(*c.start_with);
  }
  if (s.group_by) {
    out.append(" GROUP BY ");
    if (s.group_by->all) out.append("ALL");
    else exprs(s.group_by->exprs);
    // Modifiers are written in list order after ALL or the expressions. GroupingSets is the one
    // that carries an expression, and grouping_sets must be set when it occurs.
    for (GroupBy::Modifier m : s.group_by->modifiers) {
      switch (m) {
        case GroupBy::Modifier::Rollup: out.append(" WITH ROLLUP"); break;
        case GroupBy::Modifier::Cube: out.append(" WITH CUBE"); break;
        case GroupBy::Modifier::Totals: out.append(" WITH TOTALS"); break;
        case GroupBy::Modifier::GroupingSets: out.push_back(' '), expr(*s.group_by->grouping_sets); break;
      }
    }
  }
  if (!s.cluster_by.empty()) out.append(" CLUSTER BY "), exprs(s.cluster_by);
  if (!s.distribute_by.empty()) out.append(" DISTRIBUTE BY "), exprs(s.distribute_by);
  if (!s.sort_by.empty()) out.append(" SORT BY "), order_by_list(s.sort_by);
  // HAVING comes after the CLUSTER BY, DISTRIBUTE BY and SORT BY clauses, and before the named
  // windows.
  if (s.having) out.append(" HAVING "), expr(*s.having);
  if (!s.windows.empty()) {
    out.append(" WINDOW ");
    for (size_t i = 0; i < s.windows.size(); ++i) {
      if (i) out.append(", ");
      ident(s.windows[i].name);
      out.append(" AS ");
      window_spec(s.windows[i].spec);
    }
  }
  // QUALIFY is the last clause of the SELECT; ORDER BY and LIMIT belong to the enclosing query and
  // are added there.
  if (s.qualify) out.append(" QUALIFY "), expr(*s.qualify);
}

void SqlWriter::select_item(const SelectItem& item) {
  // Plain and aliased expressions return at once. The two wildcard kinds break out instead, to
  // reach the options below that apply only to them.
  switch (item.kind) {
    case SelectItem::Kind::Expr: expr(item.expr); return;
    case SelectItem::Kind::ExprWithAlias:
      expr(item.expr);
      out.append(" AS ");
      ident(item.alias);
      return;
    case SelectItem::Kind::Wildcard: out.push_back('*'); break;
    case SelectItem::Kind::QualifiedWildcard:
      object_name(item.qualifier);
      out.append(".*");
      break;
  }
  const WildcardOptions& o = item.options;
  // The options are independent and written in this fixed order, whatever order they had in the
  // source text.
  if (o.ilike) out.append(" ILIKE "), quoted(*o.ilike, '\'');
  if (o.exclude) out.append(" EXCLUDE ("), idents(*o.exclude), out.push_back(')');
  if (o.except) out.append(" EXCEPT ("), idents(*o.except), out.push_back(')');
  if (o.replace) {
    out.append(" REPLACE (");
    for (size_t i = 0; i < o.replace->size(); ++i) {
      if (i) out.append(", ");
      // REPLACE names the new expression first, as in `REPLACE (a + 1 AS a)`, whereas RENAME below
      // goes from the old name to the new one.
      expr((*o.replace)[i].expr);
      out.append(" AS ");
      ident((*o.replace)[i].name);
    }
    out.push_back(')');
  }
  if (o.rename) {
    out.append(" RENAME (");
    for (size_t i = 0; i < o.rename->size(); ++i) {
      if (i) out.append(", ");
      ident((*o.rename)[i].from);
      out.append(" AS ");
      ident((*o.rename)[i].to);
    }
    out.push_back(')');
  }
}

void SqlWriter::select_items(const std::vector<SelectItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    select_item(items[i]);
  }
}

// Writes no surrounding blanks, since it serves both a join in a FROM list and to_sql for a lone
// constraint.
void SqlWriter::join_constraint(const JoinConstraint& c) {
  switch (c.kind) {
    case JoinConstraint::Kind::None: break;
    case JoinConstraint::Kind::On: out.append("ON "), expr(*c.on); break;
    case JoinConstraint::Kind::Using: out.append("USING ("), idents(c.using_columns), out.push_back(')'); break;
    case JoinConstraint::Kind::Natural: out.append("NATURAL"); break;
  }
}

void SqlWriter::table_with_joins(const TableWithJoins& twj) {
  table_factor(twj.relation);
  for (const Join& j : twj.joins) {
    out.push_back(' ');
    if (j.global) out.append("GLOBAL ");
    // NATURAL has to precede the join kind, as in `NATURAL LEFT JOIN t`. That is why it is written
    // here and the call to join_constraint further down is limited to On and Using.
    if (j.constraint.kind == JoinConstraint::Kind::Natural) out.append("NATURAL ");
    out.append(join_kind_sql(j.kind));
    out.push_back(' ');
    table_factor(j.relation);
    // Belongs between the joined table and its ON or USING condition.
    if (j.match_condition) out.append(" MATCH_CONDITION ("), expr(*j.match_condition), out.push_back(')');
    if (j.constraint.kind == JoinConstraint::Kind::On || j.constraint.kind == JoinConstraint::Kind::Using) {
      out.push_back(' ');
      join_constraint(j.constraint);
    }
  }
}

void SqlWriter::table_alias(const std::optional<TableAlias>& alias) {
  // Treating a missing alias as nothing to write lets callers pass the optional through unchecked.
  if (!alias) return;
  out.append(" AS ");
  ident(alias->name);
  if (!alias->columns.empty()) out.append(" ("), idents(alias->columns), out.push_back(')');
}

void SqlWriter::json_table_columns(const std::vector<JsonTableColumn>& columns) {
  out.push_back('(');
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out.append(", ");
    std::visit(
        [this](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, JsonTableNamedColumn>) {
            ident(c.name);
            out.push_back(' ');
            data_type(c.type);
            if (c.exists) out.append(" EXISTS");
            out.append(" PATH ");
            literal(c.path);
            // Renders one handler, its action before its event, as in `NULL ON EMPTY`. An absent
            // clause writes nothing. The empty handler is always written before the error handler.
            const auto on = [this](const std::optional<JsonTableOnClause>& clause, const char* what) {
              if (!clause) return;
              if (clause->kind == JsonTableOnClause::Kind::Null) out.append(" NULL");
              if (clause->kind == JsonTableOnClause::Kind::Error) out.append(" ERROR");
              if (clause->kind == JsonTableOnClause::Kind::Default) out.append(" DEFAULT "), literal(clause->default_value);
              out.append(what);
            };
            on(c.on_empty, " ON EMPTY");
            on(c.on_error, " ON ERROR");
          } else if constexpr (std::is_same_v<T, JsonTableOrdinalityColumn>) {
            ident(c.name);
            out.append(" FOR ORDINALITY");
          } else {
            // The remaining alternative is a nested path. Its columns go through this same method,
            // so nesting can be of any depth and each level gets its own parentheses.
            out.append("NESTED PATH ");
            literal(c.path);
            out.append(" COLUMNS ");
            json_table_columns(c.columns);
          }
        },
        columns[i].column);
  }
  out.push_back(')');
}

void SqlWriter::table_factor(const TableFactor& f) {
  std::visit(
      [this](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        // Shared by named and derived tables, which both place the sample after the alias.
        const auto sample = [this](const std::optional<TableSample>& s) {
          if (!s) return;
          out.append(" TABLESAMPLE ");
          ident(s->method);
          out.push_back('(');
          exprs(s->args);
          out.push_back(')');
          if (s->repeatable) out.append(" REPEATABLE ("), expr(*s->repeatable), out.push_back(')');
        };
        // Always ends with the closing parenthesis, even for an empty list; the SETTINGS step
        // below depends on that.
        const auto args = [this](const std::vector<FunctionArg>& list) {
          out.push_back('(');
          for (size_t i = 0; i < list.size(); ++i) {
            if (i) out.append(", ");
            function_arg(list[i]);
          }
          out.push_back(')');
        };
        if constexpr (std::is_same_v<T, NamedTable>) {
          if (t.only) out.append("ONLY ");
          object_name(t.name);
          table_json_path(t.json_path);
          if (t.args) {
            args(*t.args);
            if (t.args_settings) {
              // Removes the closing parenthesis that args just wrote so that the settings land
              // inside the call. `f(a)` becomes `f(a, SETTINGS x = 1)`, and `f()` becomes
              // `f(SETTINGS x = 1)` without a comma.
              out.pop_back();
              out.append(t.args->empty() ? "SETTINGS " : ", SETTINGS ");
              settings(*t.args_settings);
              out.push_back(')');
            }
          }
          if (t.version) {
            // Without the system time form, the version expression has to carry its own wording,
            // as only a blank is put before it.
            if (t.version->system_time) out.append(" FOR SYSTEM_TIME AS OF ");
            else out.push_back(' ');
            expr(t.version->expr);
          }
          if (t.partitions) out.append(" PARTITION ("), idents(*t.partitions), out.push_back(')');
          if (t.with_ordinality) out.append(" WITH ORDINALITY");
          // For a named table the alias stands after the version, partitions and ordinality, but
          // before table hints, sample and index hints.
          table_alias(t.alias);
          if (t.hints) out.append(" WITH ("), exprs(*t.hints), out.push_back(')');
          sample(t.sample);
          for (const IndexHint& h : t.index_hints) {
            out.append(h.type == IndexHint::Type::Use ? " USE " : h.type == IndexHint::Type::Ignore ? " IGNORE " : " FORCE ");
            out.append(h.key_keyword ? "KEY" : "INDEX");
            if (h.for_clause == IndexHint::For::Join) out.append(" FOR JOIN");
            if (h.for_clause == IndexHint::For::OrderBy) out.append(" FOR ORDER BY");
            if (h.for_clause == IndexHint::For::GroupBy) out.append(" FOR GROUP BY");
            out.append(" ("), idents(h.names), out.push_back(')');
          }
        } else if constexpr (std::is_same_v<T, DerivedTable>) {
          if (t.lateral) out.append("LATERAL ");
          out.push_back('(');
          query(*t.subquery);
          out.push_back(')');
          table_alias(t.alias);
          sample(t.sample);
        } else if constexpr (std::is_same_v<T, LateralFunction>) {
          out.append("LATERAL ");
          object_name(t.name);
          args(t.args);
          table_alias(t.alias);
        } else if constexpr (std::is_same_v<T, UnnestTable>) {
          out.append("UNNEST(");
          exprs(t.arrays);
          out.push_back(')');
          if (t.with_ordinality) out.append(" WITH ORDINALITY");
          table_alias(t.alias);
        } else if constexpr (std::is_same_v<T, JsonTable>) {
          out.append("JSON_TABLE(");
          expr(t.json_expr);
          out.append(", ");
          literal(t.path);
          out.append(" COLUMNS ");
          json_table_columns(t.columns);
          out.push_back(')');
          table_alias(t.alias);
        } else if constexpr (std::is_same_v<T, NestedJoin>) {
          // The parentheses keep the inner joins together as one operand, and the alias names the
          // group as a whole.
          out.push_back('(');
          table_with_joins(*t.inner);
          out.push_back(')');
          table_alias(t.alias);
        } else if constexpr (std::is_same_v<T, Pivot>) {
          // The method prints the wrapped table by calling table_factor again, so a PIVOT over a
          // PIVOT comes out in reading order.
          pivot(t);
        } else if constexpr (std::is_same_v<T, Unpivot>) {
          unpivot(t);
        } else if constexpr (std::is_same_v<T, MatchRecognize>) {
          match_recognize(t);
        } else if constexpr (std::is_same_v<T, XmlTable>) {
          xml_table(t);
        } else if constexpr (std::is_same_v<T, OpenJsonTable>) {
          open_json(t);
        }
      },
      f.factor);
}

// Returns the complete operator, including JOIN where the form uses it: the APPLY kinds and
// STRAIGHT_JOIN don't take a separate JOIN word. There are no outer blanks; table_with_joins adds
// them.
std::string join_kind_sql(JoinKind kind) {
  switch (kind) {
    case JoinKind::Inner: return "JOIN";
    case JoinKind::Left: return "LEFT JOIN";
    case JoinKind::Right: return "RIGHT JOIN";
    case JoinKind::Full: return "FULL JOIN";
    case JoinKind::Cross: return "CROSS JOIN";
    case JoinKind::LeftSemi: return "LEFT SEMI JOIN";
    case JoinKind::RightSemi: return "RIGHT SEMI JOIN";
    case JoinKind::LeftAnti: return "LEFT ANTI JOIN";
    case JoinKind::RightAnti: return "RIGHT ANTI JOIN";
    case JoinKind::CrossApply: return "CROSS APPLY";
    case JoinKind::OuterApply: return "OUTER APPLY";
    case JoinKind::AsOf: return "ASOF JOIN";
    case JoinKind::StraightJoin: return "STRAIGHT_JOIN";
  }
  return "";
}

std::string to_sql(const Query& query) {
  SqlWriter w;
  w.query(query);
  // The writer is local and done, so its buffer is moved out instead of copied. Naming a member in
  // a return statement wouldn't move it implicitly.
  return std::move(w.out);
}

std::string to_sql(const SelectItem& item) {
  SqlWriter w;
  w.select_item(item);
  return std::move(w.out);
}

std::string to_sql(const JoinConstraint& constraint) {
  SqlWriter w;
  // Unlike the path through table_with_joins, this one can reach the Natural case, which gives the
  // bare word; None gives an empty string.
  w.join_constraint(constraint);
  return std::move(w.out);
}

}  // namespace orvanta::sql::parser
