// Query, SELECT and FROM clauses of other SQL dialects (ClickHouse, MySQL,
// SQL Server, Hive, Oracle, BigQuery, DuckDB, Snowflake) that the generic
// dialect reads, so that the lowering can refuse each by name instead of the
// user seeing a syntax error. The engine dialect never reaches this grammar.
#include "sql/parser/parser.h"
#include "sql/parser/parser_keywords.h"

namespace orvanta::sql::parser {

// Tells whether the next word opens a foreign clause rather than naming something, so that callers
// do not take it as an alias. Most words need a second token to decide, which keeps names such as
// format or start usable when that token is absent. Nothing is consumed.
bool Parser::peek_foreign_clause_word() const noexcept {
  if (!generic()) return false;
  const Token& t = peek();
  const Token& n = peek(1);
  // A quoted word is a name whatever it spells.
  if (t.kind != TokenKind::Word || t.quote != 0) return false;
  // In FROM t FORMAT JSON the word opens a clause. In FROM t format WHERE ... the next word is
  // reserved, so format remains an alias.
  if (t.is_keyword("FORMAT")) return n.kind == TokenKind::Word && !is_reserved_for_identifier(n);
  // The equals sign in third place separates SETTINGS a = 1 from an alias named settings.
  if (t.is_keyword("SETTINGS")) return n.kind == TokenKind::Word && peek_symbol("=", 2);
  if (t.is_keyword("PREWHERE")) return true;
  if (t.is_keyword("ASOF")) return n.is_keyword("JOIN");
  if (t.is_keyword("PARTITION") || t.is_keyword("MATCH_CONDITION")) return n.is_symbol("(");
  if (t.is_keyword("USE") || t.is_keyword("IGNORE") || t.is_keyword("FORCE"))
    return n.is_keyword("INDEX") || n.is_keyword("KEY");
  if (t.is_keyword("START")) return n.is_keyword("WITH");
  if (t.is_keyword("CONNECT") || t.is_keyword("CLUSTER") || t.is_keyword("DISTRIBUTE") || t.is_keyword("SORT"))
    return n.is_keyword("BY");
  if (t.is_keyword("STRAIGHT_JOIN")) return true;
  if (t.is_keyword("PIVOT") || t.is_keyword("MATCH_RECOGNIZE")) return n.is_symbol("(");
  if (t.is_keyword("UNPIVOT")) return n.is_symbol("(") || n.is_keyword("INCLUDE") || n.is_keyword("EXCLUDE");
  return false;
}

// The pipe operator comes as two tokens, | and >, so whoever acts on this test has to advance
// twice.
bool Parser::peek_pipe() const noexcept {
  return generic() && peek_symbol("|") && peek_symbol(">", 1) && adjacent(0);
}

// Reads a list of name = value pairs, with the introducing keyword already consumed. The SET pipe
// operator uses it too, as its assignments have the same form.
ParseResult<std::vector<Setting>> Parser::parse_settings() {
  std::vector<Setting> list;
  do {
    Setting s;
    s.name = ORV_TRY(parse_identifier());
    ORV_CHECK(expect_symbol("="));
    s.value = ORV_TRY(parse_expr());
    list.push_back(std::move(s));
  } while (consume_symbol(","));
  return list;
}

// The parts are tried once each in a fixed order: FOR, pipe operators, SETTINGS, FORMAT. One that
// is out of order stays unread for the caller.
ParseResult<void> Parser::parse_foreign_query_tail(Query& query) {
  // FOR is consumed only with one of these three words after it, so other clauses that begin with
  // FOR, such as FOR UPDATE, are left untouched.
  if (peek_keyword("FOR") &&
      (peek_keyword("XML", 1) || peek_keyword("JSON", 1) || peek_keyword("BROWSE", 1))) {
    advance();
    query.for_clause = ORV_TRY(parse_for_clause());
  }
  // Operators are stored in written order, and each takes the result of the one before it as
  // input.
  while (peek_pipe()) {
    advance();
    advance();
    query.pipes.push_back(ORV_TRY(parse_pipe_operator()));
  }
  if (peek_keyword("SETTINGS") && peek(1).kind == TokenKind::Word && peek_symbol("=", 2)) {
    advance();
    query.settings = ORV_TRY(parse_settings());
  }
  if (peek_keyword("FORMAT") && peek(1).kind == TokenKind::Word) {
    advance();
    query.format = ORV_TRY(parse_identifier());
  }
  return {};
}

// Starts after the word FOR, which parse_foreign_query_tail has consumed.
ParseResult<ForClause> Parser::parse_for_clause() {
  ForClause f;
  if (parse_keyword("XML")) f.kind = ForClause::Kind::Xml;
  else if (parse_keyword("JSON")) f.kind = ForClause::Kind::Json;
  else if (parse_keyword("BROWSE")) f.kind = ForClause::Kind::Browse;
  else return std::unexpected(expected("XML, JSON or BROWSE"));
  // BROWSE takes no options, while XML and JSON need at least one.
  if (f.kind == ForClause::Kind::Browse) return f;
  do {
    ForClause::Option option;
    // An option may be several words, with an optional literal in parentheses. FOR XML PATH
    // ('row'), ELEMENTS XSINIL gives two options: PATH with the argument 'row', and one made of
    // two words.
    while (peek().kind == TokenKind::Word && !is_reserved_for_identifier(peek()))
      option.words.push_back(ORV_TRY(parse_identifier()));
    // Catches a missing option, including one after a trailing comma, before an empty entry can be
    // stored.
    if (option.words.empty()) return std::unexpected(expected("a FOR clause option"));
    if (consume_symbol("(")) {
      option.arg = ORV_TRY(parse_literal());
      ORV_CHECK(expect_symbol(")"));
    }
    f.options.push_back(std::move(option));
  } while (consume_symbol(","));
  return f;
}

// Starts after the |> tokens and reads exactly one operator; the loop in parse_foreign_query_tail
// handles the chain.
ParseResult<PipeOperator> Parser::parse_pipe_operator() {
  using K = PipeOperator::Kind;
  PipeOperator p;
  // Shared by SELECT, EXTEND and both lists of AGGREGATE, which all accept full select items with
  // aliases.
  const auto items = [this]() -> ParseResult<std::vector<SelectItem>> {
    std::vector<SelectItem> list;
    do {
      list.push_back(ORV_TRY(parse_select_item()));
    } while (consume_symbol(","));
    return list;
  };
  if (parse_keyword("WHERE")) {
    p.kind = K::Where;
    p.expr = ORV_TRY(parse_expr());
  } else if (parse_keyword("SELECT")) {
    p.kind = K::Select;
    p.items = ORV_TRY(items());
  } else if (parse_keyword("EXTEND")) {
    p.kind = K::Extend;
    p.items = ORV_TRY(items());
  } else if (parse_keyword("SET")) {
    p.kind = K::Set;
    p.assignments = ORV_TRY(parse_settings());
  } else if (parse_keyword("DROP")) {
    p.kind = K::Drop;
    do {
      p.names.push_back(ORV_TRY(parse_identifier()));
    } while (consume_symbol(","));
  } else if (parse_keyword("AS")) {
    p.kind = K::As;
    p.names.push_back(ORV_TRY(parse_identifier()));
  } else if (parse_keyword("LIMIT")) {
    p.kind = K::Limit;
    p.expr = ORV_TRY(parse_expr());
    if (parse_keyword("OFFSET")) p.offset = ORV_TRY(parse_expr());
  } else if (parse_keyword("AGGREGATE")) {
    p.kind = K::Aggregate;
    // AGGREGATE may have no aggregates and go straight to GROUP BY, in which case p.items stays
    // empty.
    if (!peek_keyword("GROUP")) p.items = ORV_TRY(items());
    if (parse_keywords({"GROUP", "BY"})) p.group_by = ORV_TRY(items());
  } else if (parse_keywords({"ORDER", "BY"})) {
    p.kind = K::OrderBy;
    p.order_by = ORV_TRY(parse_order_by_list());
  } else {
    return std::unexpected(expected("a pipe operator"));
  }
  return p;
}

// An empty optional means the clause is absent and nothing was consumed. FROM, TO and STEP may
// each be missing but must keep this order, so WITH FILL alone gives a value with all three unset.
ParseResult<std::optional<WithFill>> Parser::parse_with_fill() {
  if (!parse_keywords({"WITH", "FILL"})) return std::optional<WithFill>{};
  WithFill fill;
  if (parse_keyword("FROM")) fill.from = ORV_TRY(parse_expr());
  if (parse_keyword("TO")) fill.to = ORV_TRY(parse_expr());
  if (parse_keyword("STEP")) fill.step = ORV_TRY(parse_expr());
  return std::optional<WithFill>{std::move(fill)};
}

// The introducing keyword is already consumed. The parenthesized flag separates the bare form from
// INTERPOLATE (), since both have an empty item list.
ParseResult<Interpolate> Parser::parse_interpolate() {
  Interpolate in;
  if (!consume_symbol("(")) return in;
  in.parenthesized = true;
  if (consume_symbol(")")) return in;
  do {
    InterpolateItem item;
    item.column = ORV_TRY(parse_identifier());
    // A column without AS keeps its expression unset.
    if (parse_keyword("AS")) item.expr = ORV_TRY(parse_expr());
    in.items.push_back(std::move(item));
  } while (consume_symbol(","));
  ORV_CHECK(expect_symbol(")"));
  return in;
}

// The caller must be standing on BY, which is skipped unchecked.
ParseResult<std::vector<Expr>> Parser::parse_limit_by() {
  advance();  // BY
  return parse_expr_list();
}

// Collects modifiers in any order until a word is not one, or is one but is being used as a column
// name.
void Parser::parse_select_modifiers(Select& select) {
  static constexpr const char* kModifiers[] = {
      "HIGH_PRIORITY", "STRAIGHT_JOIN", "SQL_SMALL_RESULT", "SQL_BIG_RESULT", "SQL_BUFFER_RESULT",
      "SQL_NO_CACHE", "SQL_CACHE", "SQL_CALC_FOUND_ROWS",
  };
  while (true) {
    const Token& t = peek();
    bool modifier = false;
    for (const char* m : kModifiers) modifier = modifier || t.is_keyword(m);
    // A modifier is followed by the start of a select item; otherwise the
    // word is a column of that name.
    const Token& n = peek(1);
    // In SELECT SQL_CACHE a FROM t a word follows, so SQL_CACHE is a modifier. In SELECT SQL_CACHE
    // FROM t or SELECT SQL_CACHE, a it is read as a column.
    const bool item_follows = (n.kind == TokenKind::Word && !n.is_keyword("FROM") && !n.is_keyword("AS")) ||
                              n.kind == TokenKind::Number || n.kind == TokenKind::String || n.is_symbol("*") ||
                              n.is_symbol("(");
    if (!modifier || !item_follows) return;
    // The uppercase text is stored before advance(), while t is still the current token.
    select.modifiers.push_back(t.upper);
    advance();
  }
}

ParseResult<void> Parser::parse_lateral_views(Select& select) {
  while (parse_keywords({"LATERAL", "VIEW"})) {
    LateralView v;
    v.outer = parse_keyword("OUTER");
    v.expr = ORV_TRY(parse_expr());
    // The view's table name is optional. AS is a reserved word and so is not taken for it, and the
    // foreign clause test keeps a following SORT BY or CLUSTER BY from being swallowed.
    if (peek().kind == TokenKind::Word && !is_reserved_for_table_alias(peek()) && !peek_foreign_clause_word())
      v.table = ORV_TRY(parse_identifier());
    // Column names may follow with or without AS. Once AS is written at least one name is
    // required; without it, the next word must pass the same alias tests as the table name.
    v.as_keyword = parse_keyword("AS");
    if (v.as_keyword || (peek().kind == TokenKind::Word && !is_reserved_for_table_alias(peek()) &&
                         !peek_foreign_clause_word())) {
      do {
        v.columns.push_back(ORV_TRY(parse_identifier()));
      } while (consume_symbol(","));
    }
    select.lateral_views.push_back(std::move(v));
  }
  return {};
}

// Accepts START WITH before or after CONNECT BY and records which came first. Nothing is consumed
// when neither pair of words is next.
ParseResult<void> Parser::parse_connect_by(Select& select) {
  const bool start_first = peek_keyword("START") && peek_keyword("WITH", 1);
  if (!start_first && !(peek_keyword("CONNECT") && peek_keyword("BY", 1))) return {};
  // Saved rather than assumed false, so a clause inside a subquery of another CONNECT BY condition
  // puts back the outer state.
  const bool saved = connect_by_;
  connect_by_ = true;
  // The lambda confines the early returns of ORV_TRY and ORV_CHECK, so the flag is restored below
  // even when the clause fails to parse.
  ParseResult<void> result = [&]() -> ParseResult<void> {
    ConnectBy c;
    c.start_first = start_first;
    if (parse_keywords({"START", "WITH"})) c.start_with = ORV_TRY(parse_expr());
    ORV_CHECK(expect_keyword("CONNECT"));
    ORV_CHECK(expect_keyword("BY"));
    c.nocycle = parse_keyword("NOCYCLE");
    c.condition = ORV_TRY(parse_expr());
    // Tried only when START WITH did not come first, so it cannot be given twice.
    if (!start_first && parse_keywords({"START", "WITH"})) c.start_with = ORV_TRY(parse_expr());
    select.connect_by = std::move(c);
    return {};
  }();
  connect_by_ = saved;
  return result;
}

// The leading boolean of TableVersion is true for FOR SYSTEM_TIME AS OF and false for AT or
// BEFORE. In the second form the keyword is not consumed here: parse_identifier_chain reads the
// word together with its parenthesised arguments.
ParseResult<void> Parser::parse_table_version_and_partitions(NamedTable& table) {
  if (parse_keywords({"FOR", "SYSTEM_TIME", "AS", "OF"})) {
    table.version = TableVersion{true, ORV_TRY(parse_expr())};
  } else if ((peek_keyword("AT") || peek_keyword("BEFORE")) && peek_symbol("(", 1)) {
    table.version = TableVersion{false, ORV_TRY(parse_identifier_chain())};
  }
  if (peek_keyword("PARTITION") && peek_symbol("(", 1)) {
    // Only PARTITION is skipped, because parse_parenthesized_idents reads the parentheses itself.
    advance();
    table.partitions = ORV_TRY(parse_parenthesized_idents());
  }
  return {};
}

ParseResult<void> Parser::parse_table_hints(NamedTable& table) {
  // WITH without a parenthesis belongs to some other clause and is left unread.
  if (!peek_keyword("WITH") || !peek_symbol("(", 1)) return {};
  advance();
  advance();
  table.hints = ORV_TRY(parse_expr_list());
  ORV_CHECK(expect_symbol(")"));
  return {};
}

// Reads any number of hints one after another, with no comma between them.
ParseResult<void> Parser::parse_index_hints(NamedTable& table) {
  while (true) {
    IndexHint h;
    if (peek_keyword("USE")) h.type = IndexHint::Type::Use;
    else if (peek_keyword("IGNORE")) h.type = IndexHint::Type::Ignore;
    else if (peek_keyword("FORCE")) h.type = IndexHint::Type::Force;
    else return {};
    // Both words are checked before either is consumed, so USE, IGNORE or FORCE with something
    // else after it stays available to the caller.
    if (!peek_keyword("INDEX", 1) && !peek_keyword("KEY", 1)) return {};
    advance();
    // The returned token is the INDEX or KEY just checked; which of the two was written is kept.
    h.key_keyword = advance().is_keyword("KEY");
    if (parse_keywords({"FOR", "JOIN"})) h.for_clause = IndexHint::For::Join;
    else if (parse_keywords({"FOR", "ORDER", "BY"})) h.for_clause = IndexHint::For::OrderBy;
    else if (parse_keywords({"FOR", "GROUP", "BY"})) h.for_clause = IndexHint::For::GroupBy;
    h.names = ORV_TRY(parse_parenthesized_idents());
    table.index_hints.push_back(std::move(h));
  }
}

}  // namespace orvanta::sql::parser
