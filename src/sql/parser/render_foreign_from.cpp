// SQL rendering of PIVOT, UNPIVOT, MATCH_RECOGNIZE, XMLTABLE, OPENJSON and
// the path after a table name. Pattern elements are written with spaces
// between them, so that "$" and "?" never glue to a neighbouring word or
// operator when the text is read again.
#include <fmt/core.h>

#include "sql/parser/render_sql.h"
#include "sql/parser/render_writer.h"

namespace orvanta::sql::parser {

// Appends the SQL of table sources that carry their own clause syntax to the shared buffer `out`,
// clause by clause in output order. The forms that wrap another table print that table first
// through table_factor, so stacked forms read from the innermost table outwards, and the alias
// comes last. Names, expressions, types and literals are left to other writer methods. Nothing
// here trims the buffer, so the blank between two clauses belongs to exactly one of them, and
// moving a clause means checking the spaces around it.
void SqlWriter::table_json_path(const std::vector<TableJsonPathElement>& path) {
  for (const TableJsonPathElement& e : path) {
    if (e.bracket) out.push_back('['), expr(e.index), out.push_back(']');
    else out.push_back('.'), ident(e.key);
  }
}

void SqlWriter::expr_with_alias(const ExprWithAlias& item) {
  expr(item.expr);
  // The comma operator keeps both calls under one `if`. Split into two statements without braces,
  // the second would dereference an empty alias.
  if (item.alias) out.append(" AS "), ident(*item.alias);
}

// A list of 1 and 2 gives the shape `t PIVOT (agg FOR col IN (1, 2)) AS p`. The table pointer must
// be set, and so must the subquery when the source is Subquery.
void SqlWriter::pivot(const Pivot& p) {
  table_factor(*p.table);
  out.append(" PIVOT (");
  for (size_t i = 0; i < p.aggregates.size(); ++i) {
    if (i) out.append(", ");
    expr_with_alias(p.aggregates[i]);
  }
  out.append(" FOR ");
  object_name(ObjectName{p.value_column});
  out.append(" IN (");
  switch (p.source) {
    case Pivot::Source::Any:
      out.append("ANY");
      if (!p.any_order.empty()) out.append(" ORDER BY "), order_by_list(p.any_order);
      break;
    case Pivot::Source::Subquery: query(*p.subquery); break;
    case Pivot::Source::List:
      for (size_t i = 0; i < p.values.size(); ++i) {
        if (i) out.append(", ");
        expr_with_alias(p.values[i]);
      }
      break;
  }
  out.push_back(')');
  // Written after the IN list is closed but before the outer parenthesis, because the clause
  // belongs to PIVOT and not to the value list.
  if (p.default_on_null) out.append(" DEFAULT ON NULL ("), expr(*p.default_on_null), out.push_back(')');
  out.push_back(')');
  table_alias(p.alias);
}

void SqlWriter::unpivot(const Unpivot& u) {
  table_factor(*u.table);
  out.append(" UNPIVOT ");
  // Three states: an unset option writes neither keyword, so the text doesn't claim a choice that
  // the tree doesn't hold.
  if (u.include_nulls) out.append(*u.include_nulls ? "INCLUDE NULLS " : "EXCLUDE NULLS ");
  out.push_back('(');
  expr(u.value);
  out.append(" FOR ");
  ident(u.name);
  out.append(" IN (");
  for (size_t i = 0; i < u.columns.size(); ++i) {
    if (i) out.append(", ");
    expr_with_alias(u.columns[i]);
  }
  // Closes the IN list and then the UNPIVOT body; the alias has to stay outside both.
  out.append("))");
  table_alias(u.alias);
}

namespace {

const char* rows_per_match_sql(MatchRecognize::RowsPerMatch r) {
  using R = MatchRecognize::RowsPerMatch;
  switch (r) {
    case R::Unspecified: return "";
    case R::OneRow: return "ONE ROW PER MATCH";
    case R::AllRows: return "ALL ROWS PER MATCH";
    case R::AllRowsShowEmpty: return "ALL ROWS PER MATCH SHOW EMPTY MATCHES";
    case R::AllRowsOmitEmpty: return "ALL ROWS PER MATCH OMIT EMPTY MATCHES";
    case R::AllRowsWithUnmatched: return "ALL ROWS PER MATCH WITH UNMATCHED ROWS";
  }
  // Reached only if the value matches no enumerator; the switch itself returns for the listed
  // ones.
  return "";
}

std::string quantifier_sql(const PatternQuantifier& q) {
  using K = PatternQuantifier::Kind;
  std::string s;
  switch (q.kind) {
    case K::ZeroOrMore: s = "*"; break;
    case K::OneOrMore: s = "+"; break;
    case K::AtMostOne: s = "?"; break;
    // In a fmt string a doubled brace stands for a literal one, so low = 3 gives `{3}`. By the
    // same rule AtLeast with 2 gives `{2,}`, AtMost with 4 gives `{,4}` and Range with 2 and 4
    // gives `{2,4}`.
    case K::Exactly: s = fmt::format("{{{}}}", q.low); break;
    case K::AtLeast: s = fmt::format("{{{},}}", q.low); break;
    case K::AtMost: s = fmt::format("{{,{}}}", q.high); break;
    case K::Range: s = fmt::format("{{{},{}}}", q.low, q.high); break;
  }
  // The reluctant mark follows the finished quantifier, so OneOrMore becomes `+ ?`.
  if (q.reluctant) s += " ?";
  return s;
}

}  // namespace

// Walks the pattern tree recursively. No parentheses are added for precedence: they come from
// Group nodes, so the tree must hold one wherever grouping matters. A Concat of A and a Group over
// the Alternation of B and C prints `A (B | C)`.
void SqlWriter::row_pattern(const RowPattern& p) {
  using K = RowPattern::Kind;
  // Start and End are anchors without a name of their own, so they bypass ident and are written as
  // bare characters.
  const auto symbol = [this](const PatternSymbol& s) {
    if (s.kind == PatternSymbol::Kind::Start) out.push_back('^');
    else if (s.kind == PatternSymbol::Kind::End) out.push_back('$');
    else ident(s.name);
  };
  switch (p.kind) {
    case K::Symbol: symbol(p.symbols[0]); break;
    case K::Exclude: out.append("{- "), symbol(p.symbols[0]), out.append(" -}"); break;
    case K::Permute:
      out.append("PERMUTE(");
      for (size_t i = 0; i < p.symbols.size(); ++i) {
        if (i) out.append(", ");
        symbol(p.symbols[i]);
      }
      out.push_back(')');
      break;
    case K::Concat:
    case K::Alternation:
      for (size_t i = 0; i < p.items.size(); ++i) {
        // Concat and Alternation share the loop and differ only in this separator.
        if (i) out.append(p.kind == K::Concat ? " " : " | ");
        row_pattern(p.items[i]);
      }
      break;
    case K::Group: out.push_back('('), row_pattern(p.items[0]), out.push_back(')'); break;
    case K::Repetition: row_pattern(p.items[0]), out.append(" ").append(quantifier_sql(p.quantifier)); break;
  }
}

void SqlWriter::match_recognize(const MatchRecognize& m) {
  using S = MatchRecognize::Skip;
  table_factor(*m.table);
  out.append(" MATCH_RECOGNIZE (");
  // The optional clauses before PATTERN each end with a blank instead of starting with one.
  // Whichever of them are absent, PATTERN then follows either the opening parenthesis or a single
  // space.
  if (!m.partition_by.empty()) out.append("PARTITION BY "), exprs(m.partition_by), out.push_back(' ');
  if (!m.order_by.empty()) out.append("ORDER BY "), order_by_list(m.order_by), out.push_back(' ');
  if (!m.measures.empty()) {
    out.append("MEASURES ");
    for (size_t i = 0; i < m.measures.size(); ++i) {
      if (i) out.append(", ");
      expr(m.measures[i].expr);
      out.append(" AS ");
      ident(m.measures[i].alias);
    }
    out.push_back(' ');
  }
  // Without this check an unspecified mode would append an empty string and still leave a stray
  // blank.
  if (m.rows_per_match != MatchRecognize::RowsPerMatch::Unspecified)
    out.append(rows_per_match_sql(m.rows_per_match)).push_back(' ');
  switch (m.skip) {
    case S::Unspecified: break;
    case S::PastLastRow: out.append("AFTER MATCH SKIP PAST LAST ROW "); break;
    case S::ToNextRow: out.append("AFTER MATCH SKIP TO NEXT ROW "); break;
    // ToFirst, ToLast and To are the modes that name a pattern symbol; skip_symbol isn't read for
    // the others.
    case S::ToFirst: out.append("AFTER MATCH SKIP TO FIRST "), ident(m.skip_symbol), out.push_back(' '); break;
    case S::ToLast: out.append("AFTER MATCH SKIP TO LAST "), ident(m.skip_symbol), out.push_back(' '); break;
    case S::To: out.append("AFTER MATCH SKIP TO "), ident(m.skip_symbol), out.push_back(' '); break;
  }
  out.append("PATTERN (");
  row_pattern(m.pattern);
  out.push_back(')');
  // From here on the clauses carry a leading blank, since the closing parenthesis of PATTERN
  // leaves none.
  if (!m.subsets.empty()) {
    out.append(" SUBSET ");
    for (size_t i = 0; i < m.subsets.size(); ++i) {
      if (i) out.append(", ");
      ident(m.subsets[i].name);
      out.append(" = (");
      idents(m.subsets[i].symbols);
      out.push_back(')');
    }
  }
  out.append(" DEFINE ");
  for (size_t i = 0; i < m.definitions.size(); ++i) {
    if (i) out.append(", ");
    ident(m.definitions[i].symbol);
    out.append(" AS ");
    expr(m.definitions[i].definition);
  }
  out.push_back(')');
  table_alias(m.alias);
}

namespace {

// The leading blank lets the result be appended straight after PASSING or after the last argument,
// and the empty string adds nothing there.
const char* passing_sql(XmlPassingMechanism m) {
  switch (m) {
    case XmlPassingMechanism::Unspecified: return "";
    case XmlPassingMechanism::ByRef: return " BY REF";
    case XmlPassingMechanism::ByValue: return " BY VALUE";
  }
  return "";
}

}  // namespace

void SqlWriter::xml_table(const XmlTable& x) {
  out.append("XMLTABLE(");
  if (!x.namespaces.empty()) {
    out.append("XMLNAMESPACES(");
    for (size_t i = 0; i < x.namespaces.size(); ++i) {
      if (i) out.append(", ");
      // A namespace without a name is the default one, marked before the URI. A named one puts its
      // name after the URI, as in `uri AS n`.
      if (!x.namespaces[i].name) out.append("DEFAULT ");
      expr(x.namespaces[i].uri);
      if (x.namespaces[i].name) out.append(" AS "), ident(*x.namespaces[i].name);
    }
    out.append("), ");
  }
  expr(x.row_expression);
  // The passing mechanism can stand before the arguments, after them, or both; the two fields are
  // kept apart so that the position survives rendering.
  out.append(" PASSING").append(passing_sql(x.passing_before)).push_back(' ');
  for (size_t i = 0; i < x.passing.size(); ++i) {
    if (i) out.append(", ");
    expr(x.passing[i].expr);
    if (x.passing[i].alias) out.append(" AS "), ident(*x.passing[i].alias);
  }
  out.append(passing_sql(x.passing_after)).append(" COLUMNS ");
  for (size_t i = 0; i < x.columns.size(); ++i) {
    const XmlTableColumn& c = x.columns[i];
    if (i) out.append(", ");
    ident(c.name);
    if (c.for_ordinality) {
      out.append(" FOR ORDINALITY");
      // An ordinality column has no type, path, default or nullability, so the rest of the loop
      // body is skipped.
      continue;
    }
    out.push_back(' ');
    data_type(c.type);
    if (c.path) out.append(" PATH "), expr(*c.path);
    if (c.default_value) out.append(" DEFAULT "), expr(*c.default_value);
    // An unset nullable writes nothing, which is different from an explicit NULL.
    if (c.nullable) out.append(*c.nullable ? " NULL" : " NOT NULL");
  }
  out.push_back(')');
  table_alias(x.alias);
}

void SqlWriter::open_json(const OpenJsonTable& o) {
  out.append("OPENJSON(");
  expr(o.json_expr);
  if (o.path) out.append(", "), literal(*o.path);
  out.push_back(')');
  // An empty column list drops the whole WITH clause, so no empty parentheses are written.
  if (!o.columns.empty()) {
    out.append(" WITH (");
    for (size_t i = 0; i < o.columns.size(); ++i) {
      const OpenJsonColumn& c = o.columns[i];
      if (i) out.append(", ");
      ident(c.name);
      out.push_back(' ');
      data_type(c.type);
      // The path follows the type directly, with no keyword between them, and AS JSON comes after
      // it.
      if (c.path) out.push_back(' '), literal(*c.path);
      if (c.as_json) out.append(" AS JSON");
    }
    out.push_back(')');
  }
  table_alias(o.alias);
}

}  // namespace orvanta::sql::parser
