// GRANT / REVOKE, COPY and MERGE. The engine runs none of them; they are
// parsed so that the lowering can refuse each as a statement type, quoting
// the statement back in normalised SQL.
#include "sql/parser/parser.h"

namespace orvanta::sql::parser {

namespace {

// Object kinds that may stand between ON and the object names. parse_grant takes one only when
// another word follows it.
constexpr const char* kGrantObjectKinds[] = {
    "TABLE", "SEQUENCE", "SCHEMA", "DATABASE", "FUNCTION", "PROCEDURE", "ROUTINE", "TYPE", "DOMAIN",
    "LANGUAGE", "TABLESPACE",
};
constexpr const char* kGrantAllKinds[] = {"TABLES", "SEQUENCES", "FUNCTIONS", "PROCEDURES", "ROUTINES"};

}  // namespace

// Reads both GRANT and REVOKE into a Grant. The flag picks the parts that differ: REVOKE may start
// with GRANT OPTION FOR, names its grantees after FROM and may end in CASCADE or RESTRICT, while
// GRANT uses TO and may end in WITH GRANT OPTION.
ParseResult<Statement> Parser::parse_grant(bool revoke) {
  advance();  // GRANT / REVOKE
  Grant g;
  g.revoke = revoke;
  // Must run before the privilege loop, which would otherwise gather GRANT OPTION FOR SELECT as
  // one action name.
  if (revoke) g.grant_option_for = parse_keywords({"GRANT", "OPTION", "FOR"});
  if (parse_keyword("ALL")) {
    g.all = true;
    g.privileges_keyword = parse_keyword("PRIVILEGES");
  } else {
    do {
      Privilege p;
      // A privilege may span several words, so unquoted words are joined with single spaces until
      // ON, a quoted word or a symbol: create temporary, select (a) gives CREATE TEMPORARY, then
      // SELECT with the column a.
      while (peek().kind == TokenKind::Word && peek().quote == 0 && !peek_keyword("ON")) {
        if (!p.action.empty()) p.action.push_back(' ');
        p.action += advance().upper;
      }
      if (p.action.empty()) return std::unexpected(expected("a privilege"));
      if (peek_symbol("(")) p.columns = ORV_TRY(parse_parenthesized_idents());
      g.privileges.push_back(std::move(p));
    } while (consume_symbol(","));
  }
  ORV_CHECK(expect_keyword("ON"));
  // On a match the names read below are schemas, and the filled object_kind skips the search for a
  // single kind.
  for (const char* kind : kGrantAllKinds) {
    if (parse_keywords({"ALL", kind, "IN", "SCHEMA"})) g.object_kind = std::string("ALL ") + kind + " IN SCHEMA";
  }
  if (g.object_kind.empty()) {
    for (const char* kind : kGrantObjectKinds) {
      // The word after it tells a kind from a name: in ON TABLE t the kind is taken, while in ON
      // schema.t a dot follows and schema stays the start of the object name.
      if (peek_keyword(kind) && peek(1).kind == TokenKind::Word) {
        advance();
        g.object_kind = kind;
        break;
      }
    }
  }
  do {
    g.objects.push_back(ORV_TRY(parse_object_name()));
  } while (consume_symbol(","));
  ORV_CHECK(expect_keyword(revoke ? "FROM" : "TO"));
  do {
    g.grantees.push_back(ORV_TRY(parse_identifier()));
  } while (consume_symbol(","));
  if (!revoke) g.with_grant_option = parse_keywords({"WITH", "GRANT", "OPTION"});
  if (revoke) g.cascade = ORV_TRY(parse_cascade_option());
  return Statement{std::move(g)};
}

ParseResult<Statement> Parser::parse_copy() {
  advance();  // COPY
  Copy c;
  // A parenthesis right after COPY means that a query is copied; otherwise a table name comes
  // first, with an optional column list.
  if (consume_symbol("(")) {
    c.query = ORV_TRY(parse_query());
    ORV_CHECK(expect_symbol(")"));
  } else {
    c.table = ORV_TRY(parse_object_name());
    if (peek_symbol("(")) c.columns = ORV_TRY(parse_parenthesized_idents());
  }
  if (parse_keyword("TO")) c.to = true;
  else ORV_CHECK(expect_keyword("FROM"));
  if (parse_keyword("STDIN")) {
    c.target = Copy::Target::Stdin;
  } else if (parse_keyword("STDOUT")) {
    c.target = Copy::Target::Stdout;
  } else {
    // Without PROGRAM the target keeps its initial value. Either way a string must follow, and its
    // text becomes the path.
    if (parse_keyword("PROGRAM")) c.target = Copy::Target::Program;
    if (peek().kind != TokenKind::String) return std::unexpected(expected("a file name, PROGRAM, STDIN or STDOUT"));
    c.path = advance().text;
  }
  c.with_keyword = parse_keyword("WITH");
  if (consume_symbol("(")) {
    std::vector<UtilityOption> options;
    do {
      UtilityOption option;
      option.name = ORV_TRY(parse_identifier());
      // An option may stand alone: (FORMAT csv, HEADER) gives FORMAT with an argument and HEADER
      // without one.
      if (!peek_symbol(",") && !peek_symbol(")")) option.arg = ORV_TRY(parse_word_or_expr());
      options.push_back(std::move(option));
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol(")"));
    c.options = std::move(options);
  }
  // The options of the older syntax: CSV HEADER DELIMITER ',' ...
  while (peek().kind == TokenKind::Word) {
    // Only a string directly after the name becomes its value, so CSV DELIMITER ',' gives CSV
    // without a value and DELIMITER with one.
    CopyLegacyOption option;
    option.name = ORV_TRY(parse_identifier());
    if (peek().kind == TokenKind::String) option.value = ORV_TRY(parse_literal());
    c.legacy_options.push_back(std::move(option));
  }
  return Statement{std::move(c)};
}

ParseResult<Statement> Parser::parse_merge() {
  advance();  // MERGE
  Merge m;
  m.into = parse_keyword("INTO");
  m.target = ORV_TRY(parse_table_factor());
  ORV_CHECK(expect_keyword("USING"));
  m.source = ORV_TRY(parse_table_factor());
  ORV_CHECK(expect_keyword("ON"));
  m.on = ORV_TRY(parse_expr());
  while (peek_keyword("WHEN")) m.clauses.push_back(ORV_TRY(parse_merge_clause()));
  // A successfully parsed MERGE therefore has at least one clause.
  if (m.clauses.empty()) return std::unexpected(expected("WHEN"));
  if (parse_keyword("RETURNING")) m.returning = ORV_TRY(parse_returning());
  return Statement{std::move(m)};
}

ParseResult<MergeClause> Parser::parse_merge_clause() {
  advance();  // WHEN
  MergeClause c;
  // The longer NOT MATCHED forms are tried before the plain one, which would match their first two
  // words and leave BY to fail the THEN check. A mismatch consumes nothing, so each attempt starts
  // at the same token.
  if (parse_keyword("MATCHED")) c.match = MergeClause::Match::Matched;
  else if (parse_keywords({"NOT", "MATCHED", "BY", "SOURCE"})) c.match = MergeClause::Match::NotMatchedBySource;
  else if (parse_keywords({"NOT", "MATCHED", "BY", "TARGET"})) c.match = MergeClause::Match::NotMatchedByTarget;
  else if (parse_keywords({"NOT", "MATCHED"})) c.match = MergeClause::Match::NotMatched;
  else return std::unexpected(expected("MATCHED or NOT MATCHED"));
  if (parse_keyword("AND")) c.predicate = ORV_TRY(parse_expr());
  ORV_CHECK(expect_keyword("THEN"));
  if (parse_keywords({"UPDATE", "SET"})) {
    c.action = MergeClause::Action::Update;
    do {
      c.assignments.push_back(ORV_TRY(parse_assignment()));
    } while (consume_symbol(","));
  } else if (parse_keyword("DELETE")) {
    c.action = MergeClause::Action::Delete;
  } else if (parse_keywords({"DO", "NOTHING"})) {
    c.action = MergeClause::Action::DoNothing;
  } else if (parse_keyword("INSERT")) {
    c.action = MergeClause::Action::Insert;
    if (peek_symbol("(")) c.columns = ORV_TRY(parse_parenthesized_idents());
    // The column list is read before this choice, so it may precede either form. VALUES takes a
    // single parenthesised row here.
    if (parse_keywords({"DEFAULT", "VALUES"})) {
      c.default_values = true;
    } else {
      ORV_CHECK(expect_keyword("VALUES"));
      ORV_CHECK(expect_symbol("("));
      c.values = ORV_TRY(parse_expr_list());
      ORV_CHECK(expect_symbol(")"));
    }
  } else {
    return std::unexpected(expected("UPDATE, DELETE, INSERT or DO NOTHING"));
  }
  return c;
}

}  // namespace orvanta::sql::parser
