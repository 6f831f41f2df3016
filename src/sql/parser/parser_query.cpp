// Query grammar: WITH, set operations, SELECT, FROM items and joins.
#include <algorithm>

#include "sql/parser/dialect.h"
#include "sql/parser/parser.h"
#include "sql/parser/parser_keywords.h"

namespace orvanta::sql::parser {

// Turns the token stream into a query tree by recursive descent. A query is an optional WITH, a
// body of set operations over SELECT, VALUES, TABLE, bracketed queries or data-changing
// statements, and a tail with ordering, limits and locks; FROM items lead back into the same entry
// point through subqueries. Lookahead picks between similar forms, and the token index is rewound
// where a guess fails. Errors travel up as ParseResult values, while nested calls share the
// recursion guard, the depth notes and column_definition_. Apart from LIMIT and OFFSET, clauses
// are read in a fixed order, so a misplaced one stays unread for the caller.
ParseResult<Query> Parser::parse_query() {
  RecursionScope scope(*this);
  if (!scope.ok()) return std::unexpected(recursion_limit_error());
  // A query nested inside a column definition is parsed with the flag off, and the saved value is
  // put back for the rest of that definition.
  const bool saved_column_definition = column_definition_;
  column_definition_ = false;
  // The lambda catches the early returns of ORV_TRY and ORV_CHECK. If they left parse_query
  // directly, a syntax error would skip the restore of column_definition_, which matters because
  // parse_table_primary can carry on after a failed parse_query.
  ParseResult<Query> result = [&]() -> ParseResult<Query> {
    DepthFrame frame(*this);
    Query query;
    if (peek_keyword("WITH")) query.with = ORV_TRY(parse_with());
    SetExpr body = ORV_TRY(parse_query_body(0));
    // Noted while the frame is open, so that frame.max() takes in the body and the query ends up
    // deeper than anything it holds.
    ORV_CHECK(note_depth(body.depth));
    query.body = std::move(body);
    ORV_CHECK(parse_query_tail(query));
    query.depth = frame.max() + 1;
    return query;
  }();
  column_definition_ = saved_column_definition;
  // The query's own frame has closed by now, so this reports the finished depth to the enclosing
  // one. A failed parse has no depth to report.
  if (result) ORV_CHECK(note_depth(result->depth));
  return result;
}

// Expects the caller to have seen WITH, since the first token is skipped unchecked. Each CTE body
// goes through parse_query, so a CTE may carry its own WITH, ORDER BY or LIMIT.
ParseResult<With> Parser::parse_with() {
  advance();  // WITH
  With with;
  with.recursive = parse_keyword("RECURSIVE");
  do {
    Cte cte;
    cte.alias.name = ORV_TRY(parse_identifier());
    if (peek_symbol("(")) cte.alias.columns = ORV_TRY(parse_parenthesized_idents());
    ORV_CHECK(expect_keyword("AS"));
    // cte.materialized is written only when one of the two forms is present, so an absent hint
    // stays distinct from NOT MATERIALIZED.
    if (parse_keyword("MATERIALIZED")) cte.materialized = true;
    else if (parse_keywords({"NOT", "MATERIALIZED"})) cte.materialized = false;
    ORV_CHECK(expect_symbol("("));
    cte.query = ORV_TRY(parse_query());
    ORV_CHECK(expect_symbol(")"));
    // WITH x AS (...) FROM y, ...: told from a FROM-first body by the comma.
    if (generic() && peek_keyword("FROM") && peek(1).kind == TokenKind::Word && peek_symbol(",", 2)) {
      advance();
      cte.from = ORV_TRY(parse_identifier());
    }
    with.ctes.push_back(std::move(cte));
  } while (consume_symbol(","));
  return with;
}

// Fills in what follows the body. Each part is optional, and with none of them present the
// function succeeds without consuming a token, apart from whatever parse_foreign_query_tail does
// in the generic dialect.
ParseResult<void> Parser::parse_query_tail(Query& query) {
  if (parse_keywords({"ORDER", "BY"})) {
    OrderBy order;
    // ALL is the keyword form unless a bracket follows: ORDER BY ALL DESC sets order.all, while
    // ORDER BY ALL(x) goes to the expression branch.
    if (peek_keyword("ALL") && !peek_symbol("(", 1)) {
      advance();
      order.all = true;
      if (parse_keyword("ASC")) order.all_asc = true;
      else if (parse_keyword("DESC")) order.all_asc = false;
      if (parse_keywords({"NULLS", "FIRST"})) order.all_nulls_first = true;
      else if (parse_keywords({"NULLS", "LAST"})) order.all_nulls_first = false;
    } else {
      do {
        OrderByExpr item = ORV_TRY(parse_order_by_expr());
        if (generic()) item.with_fill = ORV_TRY(parse_with_fill());
        order.exprs.push_back(std::move(item));
      } while (consume_symbol(","));
    }
    if (generic() && parse_keyword("INTERPOLATE")) order.interpolate = ORV_TRY(parse_interpolate());
    query.order_by = std::move(order);
  }
  LimitClause& lc = query.limit;
  bool seen_limit = false;
  bool seen_offset = false;
  // LIMIT and OFFSET may come in either order, each at most once. A second LIMIT matches neither
  // branch, ends the loop and is left unread.
  while (true) {
    if (!seen_limit && parse_keyword("LIMIT")) {
      seen_limit = true;
      if (parse_keyword("ALL")) {
        lc.limit_all = true;
      } else {
        Expr first = ORV_TRY(parse_expr());
        // In the comma form the first number is the offset: LIMIT 5, 10 gives offset 5 and limit
        // 10. It also marks OFFSET as seen, so LIMIT 5, 10 OFFSET 3 stops before OFFSET. After an
        // earlier OFFSET the comma is not taken at all.
        if (!seen_offset && consume_symbol(",")) {
          lc.comma_form = true;
          seen_offset = true;
          lc.offset = std::move(first);
          lc.limit = ORV_TRY(parse_expr());
        } else {
          lc.limit = std::move(first);
        }
        if (generic() && peek_keyword("BY")) lc.limit_by = ORV_TRY(parse_limit_by());
      }
    } else if (!seen_offset && parse_keyword("OFFSET")) {
      seen_offset = true;
      lc.offset = ORV_TRY(parse_expr());
      if (parse_keyword("ROW")) lc.offset_rows = LimitClause::Rows::Row;
      else if (parse_keyword("ROWS")) lc.offset_rows = LimitClause::Rows::Rows;
    } else {
      break;
    }
  }
  if (parse_keyword("FETCH")) {
    if (!parse_keyword("FIRST") && !parse_keyword("NEXT")) return std::unexpected(expected("FIRST or NEXT"));
    Fetch fetch;
    // The count may be left out, as in FETCH FIRST ROW ONLY, and fetch.quantity then stays unset.
    // PERCENT is looked for only after a count.
    if (!peek_keyword("ROW") && !peek_keyword("ROWS")) {
      fetch.quantity = ORV_TRY(parse_expr());
      fetch.percent = parse_keyword("PERCENT");
    }
    if (!parse_keyword("ROW") && !parse_keyword("ROWS")) return std::unexpected(expected("ROW or ROWS"));
    if (parse_keyword("ONLY")) fetch.with_ties = false;
    else if (parse_keywords({"WITH", "TIES"})) fetch.with_ties = true;
    else return std::unexpected(expected("ONLY or WITH TIES"));
    query.fetch = std::move(fetch);
  }
  // Lock clauses may repeat, for example FOR UPDATE OF a FOR SHARE OF b, and are kept in source
  // order. A FOR that starts none of the four lock forms breaks out with FOR still unread, which
  // leaves it to the generic tail or the caller.
  while (peek_keyword("FOR")) {
    LockClause lock;
    if (parse_keywords({"FOR", "UPDATE"})) lock.type = LockClause::Type::Update;
    else if (parse_keywords({"FOR", "SHARE"})) lock.type = LockClause::Type::Share;
    else if (parse_keywords({"FOR", "NO", "KEY", "UPDATE"})) lock.type = LockClause::Type::NoKeyUpdate;
    else if (parse_keywords({"FOR", "KEY", "SHARE"})) lock.type = LockClause::Type::KeyShare;
    else break;
    if (parse_keyword("OF")) {
      do {
        lock.of.push_back(ORV_TRY(parse_object_name()));
      } while (consume_symbol(","));
    }
    if (parse_keyword("NOWAIT")) lock.wait = LockClause::Wait::Nowait;
    else if (parse_keywords({"SKIP", "LOCKED"})) lock.wait = LockClause::Wait::SkipLocked;
    query.locks.push_back(std::move(lock));
  }
  if (generic()) ORV_CHECK(parse_foreign_query_tail(query));
  return {};
}

namespace {

// Looks at the next operator without consuming it and returns its binding strength. INTERSECT has
// 20 and the others 10, so INTERSECT groups first.
std::optional<std::pair<SetOperator, uint8_t>> peek_set_operator(const Parser& p) {
  if (p.peek_keyword("UNION")) return std::pair{SetOperator::Union, uint8_t{10}};
  if (p.peek_keyword("EXCEPT")) return std::pair{SetOperator::Except, uint8_t{10}};
  if (p.peek_keyword("INTERSECT")) return std::pair{SetOperator::Intersect, uint8_t{20}};
  // MINUS counts as an operator only when the token after it can continue a set operation.
  // Elsewhere the word is left for other rules to read.
  if (p.peek_keyword("MINUS") &&
      (p.peek_keyword("SELECT", 1) || p.peek_symbol("(", 1) || p.peek_keyword("VALUES", 1) ||
       p.peek_keyword("ALL", 1) || p.peek_keyword("DISTINCT", 1)))
    return std::pair{SetOperator::Minus, uint8_t{10}};
  return std::nullopt;
}

}  // namespace

// Precedence climbing: an operator is folded in only if it binds tighter than the given
// precedence. For a UNION b INTERSECT c, the call for the right side of UNION gets 10, sees
// INTERSECT at 20 and returns b INTERSECT c as one operand.
ParseResult<SetExpr> Parser::parse_query_body(uint8_t precedence) {
  SetExpr left = ORV_TRY(parse_query_primary());
  while (true) {
    const auto op = peek_set_operator(*this);
    // The comparison includes equality, which makes operators of the same strength group to the
    // left. In a UNION b EXCEPT c the right-hand call has precedence 10, meets EXCEPT at 10 and
    // stops at b, so the outer loop builds (a UNION b) EXCEPT c.
    if (!op || precedence >= op->second) break;
    advance();
    SetOperation set;
    set.op = op->first;
    // Longer forms are tried first. If ALL were tested before ALL BY NAME, it would be consumed
    // alone and BY NAME would be left behind.
    if (parse_keywords({"ALL", "BY", "NAME"})) set.quantifier = SetQuantifier::AllByName;
    else if (parse_keywords({"DISTINCT", "BY", "NAME"})) set.quantifier = SetQuantifier::DistinctByName;
    else if (parse_keywords({"BY", "NAME"})) set.quantifier = SetQuantifier::ByName;
    else if (parse_keyword("ALL")) set.quantifier = SetQuantifier::All;
    else if (parse_keyword("DISTINCT")) set.quantifier = SetQuantifier::Distinct;
    SetExpr right = ORV_TRY(parse_query_body(op->second));
    const uint32_t depth = std::max(left.depth, right.depth) + 1;
    // A long chain such as a UNION b UNION c is built by this loop and not by recursion, yet the
    // tree grows one level per operator. The recursion guard does not see that growth, so the
    // depth is checked here on each fold.
    ORV_CHECK(note_depth(depth));
    set.left = std::move(left);
    set.right = std::move(right);
    left = SetExpr{std::move(set), depth};
  }
  return left;
}

// Reads one operand of a set operation and attaches its depth, one more than the deepest part
// inside it. A bracketed query passes through parse_query again, so it may have its own WITH,
// ORDER BY and LIMIT, and the brackets add a level of their own.
ParseResult<SetExpr> Parser::parse_query_primary() {
  if (peek_keyword("SELECT") || (generic() && peek_keyword("FROM"))) {
    DepthFrame frame(*this);
    Select select = ORV_TRY(parse_select());
    const uint32_t depth = frame.max() + 1;
    return SetExpr{Box<Select>(std::move(select)), depth};
  }
  if (consume_symbol("(")) {
    Query q = ORV_TRY(parse_query());
    ORV_CHECK(expect_symbol(")"));
    const uint32_t depth = q.depth + 1;
    return SetExpr{Box<Query>(std::move(q)), depth};
  }
  if (peek_keyword("VALUES")) {
    DepthFrame frame(*this);
    Values values = ORV_TRY(parse_values());
    const uint32_t depth = frame.max() + 1;
    return SetExpr{std::move(values), depth};
  }
  // A table name holds no nested expression or query, so the depth is fixed at 1.
  if (parse_keyword("TABLE")) return SetExpr{TableQuery{ORV_TRY(parse_object_name())}, 1};
  // The keyword is only peeked at here, because parse_statement needs it to choose the statement.
  if (peek_keyword("INSERT") || peek_keyword("UPDATE") || peek_keyword("DELETE") ||
      (generic() && peek_keyword("MERGE"))) {
    DepthFrame frame(*this);
    Statement statement = ORV_TRY(parse_statement());
    const uint32_t depth = frame.max() + 1;
    return SetExpr{StatementBody{std::move(statement)}, depth};
  }
  return std::unexpected(expected("SELECT, VALUES, or a subquery in the query body"));
}

// The caller must have seen VALUES. At least one bracketed row is required, but a row may be
// empty, as in VALUES (). Rows are not compared for length here.
ParseResult<Values> Parser::parse_values() {
  advance();  // VALUES
  Values values;
  do {
    ORV_CHECK(expect_symbol("("));
    std::vector<Expr> row;
    if (!peek_symbol(")")) row = ORV_TRY(parse_expr_list());
    ORV_CHECK(expect_symbol(")"));
    values.rows.push_back(std::move(row));
  } while (consume_symbol(","));
  return values;
}

ParseResult<Select> Parser::parse_select() {
  Select select;
  // In the generic dialect a select may open with FROM, and SELECT is then optional. FROM t alone
  // gives an empty projection with from_first set, so code that walks the projection must allow
  // for none.
  if (generic() && parse_keyword("FROM")) {
    select.from_first = true;
    ORV_CHECK(parse_from_list(select));
    if (peek_keyword("SELECT")) ORV_CHECK(parse_select_head(select));
  } else {
    ORV_CHECK(parse_select_head(select));
    if (parse_keyword("FROM")) ORV_CHECK(parse_from_list(select));
  }
  ORV_CHECK(parse_select_tail(select));
  return select;
}

ParseResult<void> Parser::parse_select_head(Select& select) {
  ORV_CHECK(expect_keyword("SELECT"));
  if (generic()) select.hints = take_hints();
  if (parse_keyword("DISTINCT")) {
    select.distinct = Select::Distinct::Distinct;
    if (parse_keyword("ON")) {
      select.distinct = Select::Distinct::On;
      ORV_CHECK(expect_symbol("("));
      select.distinct_on = ORV_TRY(parse_expr_list());
      ORV_CHECK(expect_symbol(")"));
    }
  } else {
    // ALL is accepted and dropped, so SELECT ALL a and SELECT a give the same tree.
    parse_keyword("ALL");
  }
  if (generic()) {
    if (parse_keywords({"AS", "VALUE"})) select.value_table_mode = ValueTableMode::AsValue;
    else if (parse_keywords({"AS", "STRUCT"})) select.value_table_mode = ValueTableMode::AsStruct;
    parse_select_modifiers(select);
  }
  // TOP is a row limit only before a number or an opening bracket. In SELECT top FROM t it falls
  // through and is read as a projection item.
  if (peek_keyword("TOP") && (peek(1).kind == TokenKind::Number || peek_symbol("(", 1))) {
    advance();
    Top top;
    if (consume_symbol("(")) {
      top.parenthesized = true;
      top.quantity = ORV_TRY(parse_expr());
      ORV_CHECK(expect_symbol(")"));
    } else {
      // Without brackets only a literal is read. With parse_expr, SELECT TOP 10 * FROM t would
      // take the star as a multiplication sign instead of the wildcard.
      top.quantity = ORV_TRY(make_expr(LiteralExpr{ORV_TRY(parse_literal())}));
    }
    top.percent = parse_keyword("PERCENT");
    top.with_ties = parse_keywords({"WITH", "TIES"});
    select.top = std::move(top);
  }
  do {
    select.projection.push_back(ORV_TRY(parse_select_item()));
  } while (consume_symbol(","));
  if (parse_keyword("INTO")) select.into = ORV_TRY(parse_select_into());
  return {};
}

// Called after INTO has been consumed, from the head and from the tail. The tail marks its result
// as trailing so the two positions stay distinguishable.
ParseResult<SelectInto> Parser::parse_select_into() {
  SelectInto into;
  if (parse_keyword("TEMPORARY") || parse_keyword("TEMP")) into.temporary = true;
  else if (parse_keyword("UNLOGGED")) into.unlogged = true;
  into.table = parse_keyword("TABLE");
  into.name = ORV_TRY(parse_object_name());
  return into;
}

ParseResult<void> Parser::parse_from_list(Select& select) {
  do {
    select.from.push_back(ORV_TRY(parse_table_with_joins()));
  } while (consume_symbol(","));
  return {};
}

// Reads the clauses after FROM in one pass and one order. HAVING before GROUP BY, for instance, is
// taken as HAVING, and GROUP BY is then left unread.
ParseResult<void> Parser::parse_select_tail(Select& select) {
  if (generic()) {
    // A trailing INTO needs at least one FROM item and is skipped if the head already supplied
    // one, so the first target cannot be overwritten.
    if (!select.into && !select.from.empty() && parse_keyword("INTO")) {
      select.into = ORV_TRY(parse_select_into());
      select.into->trailing = true;
    }
    ORV_CHECK(parse_lateral_views(select));
    if (parse_keyword("PREWHERE")) select.prewhere = ORV_TRY(parse_expr());
  }
  if (parse_keyword("WHERE")) select.selection = ORV_TRY(parse_expr());
  if (generic()) ORV_CHECK(parse_connect_by(select));
  if (parse_keywords({"GROUP", "BY"})) {
    GroupBy group;
    // A bracket after ALL means a call or expression, so GROUP BY ALL(x) goes through
    // parse_grouping_element.
    if (peek_keyword("ALL") && !peek_symbol("(", 1)) {
      advance();
      group.all = true;
    } else {
      do {
        group.exprs.push_back(ORV_TRY(parse_grouping_element()));
      } while (consume_symbol(","));
    }
    // Modifiers are collected in source order and may repeat. Each is matched as a whole pair, so
    // a WITH followed by some other word is not consumed.
    while (true) {
      if (parse_keywords({"WITH", "ROLLUP"})) group.modifiers.push_back(GroupBy::Modifier::Rollup);
      else if (parse_keywords({"WITH", "CUBE"})) group.modifiers.push_back(GroupBy::Modifier::Cube);
      else if (parse_keywords({"WITH", "TOTALS"})) group.modifiers.push_back(GroupBy::Modifier::Totals);
      else break;
    }
    // Handles GROUPING SETS written after the grouping list, as in GROUP BY a, b GROUPING SETS
    // (...). The sets are kept in their own field, and the modifier entry records where they stood
    // among the others.
    if (generic() && peek_keyword("GROUPING") && peek_keyword("SETS", 1)) {
      group.grouping_sets = ORV_TRY(parse_grouping_element());
      group.modifiers.push_back(GroupBy::Modifier::GroupingSets);
    }
    select.group_by = std::move(group);
  }
  if (generic()) {
    if (parse_keywords({"CLUSTER", "BY"})) select.cluster_by = ORV_TRY(parse_expr_list());
    if (parse_keywords({"DISTRIBUTE", "BY"})) select.distribute_by = ORV_TRY(parse_expr_list());
    if (parse_keywords({"SORT", "BY"})) select.sort_by = ORV_TRY(parse_order_by_list());
  }
  if (parse_keyword("HAVING")) select.having = ORV_TRY(parse_expr());
  if (parse_keyword("WINDOW")) {
    do {
      NamedWindow w;
      w.name = ORV_TRY(parse_identifier());
      ORV_CHECK(expect_keyword("AS"));
      w.spec = ORV_TRY(parse_window_spec());
      select.windows.push_back(std::move(w));
    } while (consume_symbol(","));
  }
  if (parse_keyword("QUALIFY")) select.qualify = ORV_TRY(parse_expr());
  return {};
}

ParseResult<SelectItem> Parser::parse_select_item() {
  SelectItem item;
  if (consume_symbol("*")) {
    item.kind = SelectItem::Kind::Wildcard;
    item.options = ORV_TRY(parse_wildcard_options());
    return item;
  }
  // name.name.* : a qualified wildcard, whose options must not be read as
  // operators of an expression.
  for (size_t i = 0; peek(i).kind == TokenKind::Word && peek_symbol(".", i + 1); i += 2) {
    if (!peek_symbol("*", i + 2)) continue;
    item.kind = SelectItem::Kind::QualifiedWildcard;
    do {
      item.qualifier.parts.push_back(ORV_TRY(parse_identifier()));
      advance();  // .
    } while (!peek_symbol("*"));
    advance();  // *
    item.options = ORV_TRY(parse_wildcard_options());
    return item;
  }
  item.expr = ORV_TRY(parse_expr());
  if (parse_keyword("AS")) {
    item.kind = SelectItem::Kind::ExprWithAlias;
    // After AS the reserved-word test is skipped. An alias without AS has to pass it, since
    // otherwise the next clause keyword, such as FROM, could be swallowed as a name.
    item.alias = ORV_TRY(parse_identifier());
  } else if (peek().kind == TokenKind::Word && !is_reserved_for_column_alias(peek()) &&
             !peek_foreign_clause_word()) {
    item.kind = SelectItem::Kind::ExprWithAlias;
    item.alias = ORV_TRY(parse_identifier());
  }
  return item;
}

// Options are recognised in one order: ILIKE, EXCLUDE, EXCEPT, REPLACE, RENAME. With none present
// nothing is consumed. ILIKE and EXCEPT belong to the generic dialect.
ParseResult<WildcardOptions> Parser::parse_wildcard_options() {
  WildcardOptions o;
  const bool generic = dialect_.identity() == DialectId::Generic;
  if (generic && parse_keyword("ILIKE")) {
    if (peek().kind != TokenKind::String) return std::unexpected(expected("a string pattern"));
    o.ilike = advance().text;
  }
  if (parse_keyword("EXCLUDE")) {
    if (consume_symbol("(")) {
      std::vector<Ident> names;
      do {
        names.push_back(ORV_TRY(parse_identifier()));
      } while (consume_symbol(","));
      ORV_CHECK(expect_symbol(")"));
      o.exclude = std::move(names);
    } else {
      // EXCLUDE a and EXCLUDE (a) both end up as a list of one name.
      o.exclude = std::vector<Ident>{ORV_TRY(parse_identifier())};
    }
  }
  // Tells a column list from a set operation: in * EXCEPT (a, b) the bracket holds names, while in
  // * EXCEPT (SELECT ...) the token after the bracket starts a query and EXCEPT is left for
  // parse_query_body.
  if (generic && peek_keyword("EXCEPT") && peek_symbol("(", 1) && !peek_query_start(2)) {
    advance();
    o.except = ORV_TRY(parse_parenthesized_idents());
  }
  if (peek_keyword("REPLACE") && peek_symbol("(", 1)) {
    // Skips the keyword and the bracket, both already checked by the condition. The bracket test
    // keeps a bare REPLACE from being consumed.
    advance();
    advance();
    std::vector<WildcardOptions::Replacement> list;
    do {
      Expr e = ORV_TRY(parse_expr());
      ORV_CHECK(expect_keyword("AS"));
      Ident name = ORV_TRY(parse_identifier());
      list.push_back({std::move(e), std::move(name)});
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol(")"));
    o.replace = std::move(list);
  }
  if (peek_keyword("RENAME") && peek_symbol("(", 1)) {
    advance();
    advance();
    std::vector<WildcardOptions::Rename> list;
    do {
      Ident from = ORV_TRY(parse_identifier());
      ORV_CHECK(expect_keyword("AS"));
      Ident to = ORV_TRY(parse_identifier());
      list.push_back({std::move(from), std::move(to)});
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol(")"));
    o.rename = std::move(list);
  }
  return o;
}

// Needs at least one name, so () is an error.
ParseResult<std::vector<Ident>> Parser::parse_parenthesized_idents() {
  ORV_CHECK(expect_symbol("("));
  std::vector<Ident> names;
  do {
    names.push_back(ORV_TRY(parse_identifier()));
  } while (consume_symbol(","));
  ORV_CHECK(expect_symbol(")"));
  return names;
}

ParseResult<OrderByExpr> Parser::parse_order_by_expr() {
  OrderByExpr o;
  o.expr = ORV_TRY(parse_expr());
  // The direction and null order are written only when spelled out, which keeps a plain ORDER BY a
  // distinct from ORDER BY a ASC.
  if (parse_keyword("ASC")) o.asc = true;
  else if (parse_keyword("DESC")) o.asc = false;
  if (parse_keywords({"NULLS", "FIRST"})) o.nulls_first = true;
  else if (parse_keywords({"NULLS", "LAST"})) o.nulls_first = false;
  return o;
}

ParseResult<std::vector<OrderByExpr>> Parser::parse_order_by_list() {
  std::vector<OrderByExpr> out;
  do {
    out.push_back(ORV_TRY(parse_order_by_expr()));
  } while (consume_symbol(","));
  return out;
}

// --- FROM ----------------------------------------------------------------------

ParseResult<TableWithJoins> Parser::parse_table_with_joins() {
  TableWithJoins twj;
  twj.relation = ORV_TRY(parse_table_factor());
  while (true) {
    Join join;
    // GLOBAL and NATURAL are consumed before the join type is known. The final branch therefore
    // has to fail if either was read, as leaving quietly would lose a token.
    join.global = parse_keyword("GLOBAL");
    const bool natural = parse_keyword("NATURAL");
    bool needs_constraint = true;
    if (parse_keywords({"CROSS", "JOIN"})) {
      join.kind = JoinKind::Cross;
      needs_constraint = false;
    } else if (parse_keywords({"CROSS", "APPLY"})) {
      join.kind = JoinKind::CrossApply;
      needs_constraint = false;
    } else if (parse_keywords({"OUTER", "APPLY"})) {
      join.kind = JoinKind::OuterApply;
      needs_constraint = false;
    } else if (parse_keyword("JOIN") || parse_keywords({"INNER", "JOIN"})) {
      join.kind = JoinKind::Inner;
    } else if (peek_keyword("LEFT") || peek_keyword("RIGHT")) {
      // LEFT or RIGHT is consumed here, so from this point JOIN is mandatory. OUTER is optional
      // and is not recorded.
      const bool left = advance().is_keyword("LEFT");
      if (parse_keyword("SEMI")) join.kind = left ? JoinKind::LeftSemi : JoinKind::RightSemi;
      else if (parse_keyword("ANTI")) join.kind = left ? JoinKind::LeftAnti : JoinKind::RightAnti;
      else {
        parse_keyword("OUTER");
        join.kind = left ? JoinKind::Left : JoinKind::Right;
      }
      ORV_CHECK(expect_keyword("JOIN"));
    } else if (parse_keyword("FULL")) {
      parse_keyword("OUTER");
      ORV_CHECK(expect_keyword("JOIN"));
      join.kind = JoinKind::Full;
    } else if (generic() && parse_keywords({"ASOF", "JOIN"})) {
      join.kind = JoinKind::AsOf;
    } else if (generic() && parse_keyword("STRAIGHT_JOIN")) {
      join.kind = JoinKind::StraightJoin;
    } else {
      if (natural || join.global) return std::unexpected(expected("a join type after NATURAL or GLOBAL"));
      break;
    }
    join.relation = ORV_TRY(parse_table_factor());
    // MATCH_CONDITION stands between the joined relation and ON or USING, so it must be read
    // before the constraint.
    if (join.kind == JoinKind::AsOf && parse_keyword("MATCH_CONDITION")) {
      ORV_CHECK(expect_symbol("("));
      join.match_condition = ORV_TRY(parse_expr());
      ORV_CHECK(expect_symbol(")"));
    }
    // NATURAL takes the place of a written condition, so ON or USING is not looked for. For the
    // other joins that may have one, leaving it out is accepted here and the constraint keeps its
    // default.
    if (natural) {
      join.constraint.kind = JoinConstraint::Kind::Natural;
    } else if (needs_constraint) {
      if (parse_keyword("ON")) {
        join.constraint.kind = JoinConstraint::Kind::On;
        join.constraint.on = ORV_TRY(parse_expr());
      } else if (parse_keyword("USING")) {
        join.constraint.kind = JoinConstraint::Kind::Using;
        join.constraint.using_columns = ORV_TRY(parse_parenthesized_idents());
      }
    }
    twj.joins.push_back(std::move(join));
  }
  return twj;
}

// Returns an empty optional, not an error, when no alias follows. After AS a word is required and
// may be a reserved one; without AS a reserved or clause word ends the table instead, so that
// WHERE in FROM t WHERE is not taken as its alias.
ParseResult<std::optional<TableAlias>> Parser::parse_optional_table_alias() {
  const bool as = parse_keyword("AS");
  const Token& t = peek();
  if (t.kind != TokenKind::Word || (!as && (is_reserved_for_table_alias(t) || peek_foreign_clause_word()))) {
    if (as) return std::unexpected(expected("an alias after AS"));
    return std::optional<TableAlias>{};
  }
  TableAlias alias;
  alias.name = ORV_TRY(parse_identifier());
  if (peek_symbol("(")) alias.columns = ORV_TRY(parse_parenthesized_idents());
  return std::optional<TableAlias>{std::move(alias)};
}

// The brackets after the method are required but may be empty. REPEATABLE takes exactly one
// expression.
ParseResult<std::optional<TableSample>> Parser::parse_optional_sample() {
  if (!parse_keyword("TABLESAMPLE")) return std::optional<TableSample>{};
  TableSample sample;
  sample.method = ORV_TRY(parse_identifier());
  ORV_CHECK(expect_symbol("("));
  if (!peek_symbol(")")) sample.args = ORV_TRY(parse_expr_list());
  ORV_CHECK(expect_symbol(")"));
  if (parse_keyword("REPEATABLE")) {
    ORV_CHECK(expect_symbol("("));
    sample.repeatable = ORV_TRY(parse_expr());
    ORV_CHECK(expect_symbol(")"));
  }
  return std::optional<TableSample>{std::move(sample)};
}

ParseResult<TableFactor> Parser::parse_table_factor() {
  // Bracketed joins recurse from here through parse_table_primary and parse_table_with_joins
  // without passing parse_query, so this guard bounds that cycle.
  RecursionScope scope(*this);
  if (!scope.ok()) return std::unexpected(recursion_limit_error());
  TableFactor table = ORV_TRY(parse_table_primary());
  if (!generic()) return table;
  return parse_table_suffixes(std::move(table));
}

ParseResult<TableFactor> Parser::parse_table_primary() {
  if (parse_keyword("LATERAL")) {
    // A bracket after LATERAL must hold a query, with no fallback to a nested join. Anything else
    // is read as a function call, whose brackets are required.
    if (consume_symbol("(")) {
      DerivedTable d;
      d.lateral = true;
      d.subquery = ORV_TRY(parse_query());
      ORV_CHECK(expect_symbol(")"));
      d.alias = ORV_TRY(parse_optional_table_alias());
      return TableFactor{std::move(d)};
    }
    LateralFunction f;
    f.name = ORV_TRY(parse_object_name());
    ORV_CHECK(expect_symbol("("));
    if (!consume_symbol(")")) {
      do {
        f.args.push_back(ORV_TRY(parse_function_arg()));
      } while (consume_symbol(","));
      ORV_CHECK(expect_symbol(")"));
    }
    f.alias = ORV_TRY(parse_optional_table_alias());
    return TableFactor{std::move(f)};
  }
  // An opening bracket may start a subquery or a nested join, so the query is tried first. For (a
  // JOIN b ON ...) parse_query fails at a, the index goes back to just after the bracket, and the
  // text is read again as joins.
  if (peek_symbol("(")) {
    const size_t start = index();
    advance();
    // Recorded before the attempt. If the content clearly starts a query, its own error is
    // reported; retrying it as a join would replace that with a less useful message.
    const bool query_start = peek_query_start() || peek_keyword("VALUES");
    ParseResult<Query> q = parse_query();
    if (q && consume_symbol(")")) {
      DerivedTable d;
      d.subquery = std::move(*q);
      d.alias = ORV_TRY(parse_optional_table_alias());
      d.sample = ORV_TRY(parse_optional_sample());
      return TableFactor{std::move(d)};
    }
    if (query_start) {
      if (!q) return std::unexpected(std::move(q).error());
      return std::unexpected(expected(")"));
    }
    // Hitting the recursion limit ends the attempt for good. A retry would read the same deep text
    // again at each enclosing bracket and hide the real cause.
    if (!q && q.error().kind == ParserErrorKind::RecursionLimit) return std::unexpected(std::move(q).error());
    reset(start + 1);
    NestedJoin n;
    n.inner = ORV_TRY(parse_table_with_joins());
    ORV_CHECK(expect_symbol(")"));
    n.alias = ORV_TRY(parse_optional_table_alias());
    return TableFactor{std::move(n)};
  }
  // The bracket is required, so a table that is merely named unnest still reaches the named-table
  // path below.
  if (peek_keyword("UNNEST") && peek_symbol("(", 1)) {
    advance();
    advance();
    UnnestTable u;
    u.arrays = ORV_TRY(parse_expr_list());
    ORV_CHECK(expect_symbol(")"));
    u.with_ordinality = parse_keywords({"WITH", "ORDINALITY"});
    u.alias = ORV_TRY(parse_optional_table_alias());
    return TableFactor{std::move(u)};
  }
  if (peek_keyword("JSON_TABLE") && peek_symbol("(", 1)) return TableFactor{ORV_TRY(parse_json_table())};
  if (peek_xml_table()) return TableFactor{ORV_TRY(parse_xml_table())};
  if (generic() && peek_keyword("OPENJSON") && peek_symbol("(", 1)) return TableFactor{ORV_TRY(parse_open_json())};
  NamedTable t;
  t.only = parse_keyword("ONLY");
  t.name = ORV_TRY(parse_object_name());
  if (generic()) ORV_CHECK(parse_table_json_path(t));
  if (consume_symbol("(")) {
    // t.args is set as soon as brackets are seen, so f() has an empty argument list while plain f
    // has none.
    std::vector<FunctionArg> args;
    if (!consume_symbol(")")) {
      // The test runs before each argument so that SETTINGS may follow a comma or come first, as
      // in f(a, SETTINGS x = 1) or f(SETTINGS x = 1). In other dialects the word is read as an
      // ordinary argument.
      while (!(generic() && peek_keyword("SETTINGS"))) {
        args.push_back(ORV_TRY(parse_function_arg()));
        if (!consume_symbol(",")) break;
      }
      if (generic() && parse_keyword("SETTINGS")) t.args_settings = ORV_TRY(parse_settings());
      ORV_CHECK(expect_symbol(")"));
    }
    t.args = std::move(args);
  }
  if (generic()) ORV_CHECK(parse_table_version_and_partitions(t));
  t.with_ordinality = parse_keywords({"WITH", "ORDINALITY"});
  t.alias = ORV_TRY(parse_optional_table_alias());
  if (generic()) ORV_CHECK(parse_table_hints(t));
  t.sample = ORV_TRY(parse_optional_sample());
  if (generic()) ORV_CHECK(parse_index_hints(t));
  return TableFactor{std::move(t)};
}

// The caller has checked the name and the opening bracket, which the two advances skip.
ParseResult<JsonTable> Parser::parse_json_table() {
  advance();
  advance();
  JsonTable jt;
  jt.json_expr = ORV_TRY(parse_expr());
  ORV_CHECK(expect_symbol(","));
  jt.path = ORV_TRY(parse_literal());
  ORV_CHECK(expect_keyword("COLUMNS"));
  jt.columns = ORV_TRY(parse_json_table_columns());
  ORV_CHECK(expect_symbol(")"));
  jt.alias = ORV_TRY(parse_optional_table_alias());
  return jt;
}

// Tries to read NULL, ERROR or DEFAULT literal followed by ON and the given word. If the ending
// does not match, it rewinds and reports nothing, which lets the caller try the next word. For
// NULL ON ERROR, the call with EMPTY restores the index and the call with ERROR then accepts the
// clause.
ParseResult<std::optional<JsonTableOnClause>> Parser::parse_json_table_on(const char* what) {
  const size_t start = index();
  JsonTableOnClause on;
  if (parse_keyword("NULL")) {
    on.kind = JsonTableOnClause::Kind::Null;
  } else if (parse_keyword("ERROR")) {
    on.kind = JsonTableOnClause::Kind::Error;
  } else if (parse_keyword("DEFAULT")) {
    on.kind = JsonTableOnClause::Kind::Default;
    on.default_value = ORV_TRY(parse_literal());
  } else {
    return std::optional<JsonTableOnClause>{};
  }
  if (!parse_keywords({"ON", what})) {
    reset(start);
    return std::optional<JsonTableOnClause>{};
  }
  return std::optional<JsonTableOnClause>{std::move(on)};
}

ParseResult<std::vector<JsonTableColumn>> Parser::parse_json_table_columns() {
  // NESTED columns call this function directly, so it needs its own recursion guard.
  RecursionScope scope(*this);
  if (!scope.ok()) return std::unexpected(recursion_limit_error());
  ORV_CHECK(expect_symbol("("));
  std::vector<JsonTableColumn> columns;
  do {
    if (parse_keyword("NESTED")) {
      parse_keyword("PATH");
      JsonTableNestedColumns nested;
      nested.path = ORV_TRY(parse_literal());
      ORV_CHECK(expect_keyword("COLUMNS"));
      nested.columns = ORV_TRY(parse_json_table_columns());
      columns.push_back(JsonTableColumn{std::move(nested)});
      // In a do-while, continue jumps to the condition, so the comma is still consumed before the
      // next column. The same holds for the ordinality branch below.
      continue;
    }
    Ident name = ORV_TRY(parse_identifier());
    if (parse_keywords({"FOR", "ORDINALITY"})) {
      columns.push_back(JsonTableColumn{JsonTableOrdinalityColumn{std::move(name)}});
      continue;
    }
    JsonTableNamedColumn col;
    col.name = std::move(name);
    col.type = ORV_TRY(parse_data_type());
    col.exists = parse_keyword("EXISTS");
    ORV_CHECK(expect_keyword("PATH"));
    col.path = ORV_TRY(parse_literal());
    // EMPTY is tried before ERROR, so the two clauses are accepted in that order only.
    col.on_empty = ORV_TRY(parse_json_table_on("EMPTY"));
    col.on_error = ORV_TRY(parse_json_table_on("ERROR"));
    columns.push_back(JsonTableColumn{std::move(col)});
  } while (consume_symbol(","));
  ORV_CHECK(expect_symbol(")"));
  return columns;
}

}  // namespace orvanta::sql::parser
