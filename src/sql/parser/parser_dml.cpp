// INSERT, UPDATE and DELETE grammar.
#include "sql/parser/parser.h"
#include "sql/parser/parser_keywords.h"

namespace orvanta::sql::parser {

namespace {

// Turns INSERT, REPLACE, UPDATE and DELETE token streams into Statement values by recursive
// descent, reading the clauses in one fixed order. The three statement methods share
// parse_assignment and parse_returning, and leave expressions, queries and table references to
// other Parser methods. In generic mode parse_insert also runs parse_foreign_insert_clauses
// between target and source, and what that fills in decides whether a source is still read.
// parse_or_policy looks at two words and consumes nothing unless both match, so an OR with an
// unknown word stays in the stream for the caller.
std::optional<ConflictPolicy> parse_or_policy(Parser& p) {
  if (!p.peek_keyword("OR")) return std::nullopt;
  static constexpr std::pair<const char*, ConflictPolicy> kPolicies[] = {
      {"REPLACE", ConflictPolicy::Replace}, {"ROLLBACK", ConflictPolicy::Rollback}, {"ABORT", ConflictPolicy::Abort},
      {"FAIL", ConflictPolicy::Fail}, {"IGNORE", ConflictPolicy::Ignore}};
  for (const auto& [word, policy] : kPolicies) {
    if (p.peek_keyword(word, 1)) {
      p.advance();
      p.advance();
      return policy;
    }
  }
  return std::nullopt;
}

}  // namespace

// Reads `a = 1` or the tuple form `(a, b) = (1, 2)`, where targets holds a and b and the right
// side is one expression. `(a) = 1` also sets tuple, so the flag records the parentheses and not
// the number of targets.
ParseResult<Assignment> Parser::parse_assignment() {
  Assignment a;
  if (consume_symbol("(")) {
    a.tuple = true;
    do {
      a.targets.push_back(ORV_TRY(parse_object_name()));
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol(")"));
  } else {
    a.targets.push_back(ORV_TRY(parse_object_name()));
  }
  ORV_CHECK(expect_symbol("="));
  a.value = ORV_TRY(parse_expr());
  return a;
}

ParseResult<std::vector<SelectItem>> Parser::parse_returning() {
  std::vector<SelectItem> items;
  do {
    items.push_back(ORV_TRY(parse_select_item()));
  } while (consume_symbol(","));
  return items;
}

ParseResult<Statement> Parser::parse_insert() {
  Insert ins;
  // REPLACE is a statement word of its own here: this branch reads no priority, OR policy or
  // IGNORE. In the other branch the first token is dropped unchecked, so the caller must already
  // have seen INSERT.
  if (parse_keyword("REPLACE")) {
    ins.replace_into = true;
    if (generic()) ins.hints = take_hints();
  } else {
    advance();  // INSERT
    if (generic()) ins.hints = take_hints();
    if (parse_keyword("LOW_PRIORITY")) ins.priority = InsertPriority::LowPriority;
    else if (parse_keyword("DELAYED")) ins.priority = InsertPriority::Delayed;
    else if (parse_keyword("HIGH_PRIORITY")) ins.priority = InsertPriority::HighPriority;
    ins.or_policy = parse_or_policy(*this);
    ins.ignore = parse_keyword("IGNORE");
  }
  if (parse_keyword("OVERWRITE")) {
    ins.overwrite = true;
    parse_keyword("TABLE");
  } else {
    ORV_CHECK(expect_keyword("INTO"));
  }
  // INTO [TABLE] FUNCTION f(...): a table function as the target.
  const size_t fn = peek_keyword("TABLE") ? 1 : 0;
  // A name and then `(` or `.` must follow FUNCTION, so `INTO function (a)` still names a plain
  // table called function.
  if (generic() && peek_keyword("FUNCTION", fn) && peek(fn + 1).kind == TokenKind::Word &&
      (peek_symbol("(", fn + 2) || peek_symbol(".", fn + 2))) {
    ins.table_function_keyword = fn == 1;
    for (size_t i = 0; i <= fn; ++i) advance();
    ins.table = ORV_TRY(parse_object_name());
    ORV_CHECK(expect_symbol("("));
    std::vector<FunctionArg> args;
    if (!consume_symbol(")")) {
      do {
        args.push_back(ORV_TRY(parse_function_arg()));
      } while (consume_symbol(","));
      ORV_CHECK(expect_symbol(")"));
    }
    ins.table_function = std::move(args);
  } else {
    ins.table = ORV_TRY(parse_object_name());
  }
  if (parse_keyword("AS")) ins.alias = ORV_TRY(parse_identifier());
  // A parenthesis here may open the column list or the source query. `(SELECT`, `(WITH` and `((`
  // are left for parse_query.
  if (peek_symbol("(") && !peek_query_start(1) && !peek_symbol("(", 1))
    ins.columns = ORV_TRY(parse_parenthesized_idents());
  // Must run before the source is chosen, because the next test reads the format and
  // set_assignments filled in here.
  if (generic()) ORV_CHECK(parse_foreign_insert_clauses(ins));
  if (ins.format || !ins.set_assignments.empty()) {
    // no source: the rows follow in the format, or SET gives the values
  } else if (parse_keywords({"DEFAULT", "VALUES"})) {
    ins.default_values = true;
  } else {
    ins.source = ORV_TRY(parse_query());
  }
  if (generic() && parse_keyword("AS")) {
    InsertRowAlias alias;
    alias.name = ORV_TRY(parse_identifier());
    if (peek_symbol("(")) alias.columns = ORV_TRY(parse_parenthesized_idents());
    ins.row_alias = std::move(alias);
  }
  // Both tests start with ON, so the second depends on parse_keywords consuming nothing when only
  // part of the sequence matches.
  if (parse_keywords({"ON", "DUPLICATE", "KEY", "UPDATE"})) {
    OnInsert on;
    on.duplicate_key_update = true;
    do {
      on.duplicate_assignments.push_back(ORV_TRY(parse_assignment()));
    } while (consume_symbol(","));
    ins.on = std::move(on);
  } else if (parse_keywords({"ON", "CONFLICT"})) {
    OnInsert on;
    // The conflict target is optional: with neither ON CONSTRAINT nor a column list, on.target
    // stays empty and DO must come next.
    if (parse_keywords({"ON", "CONSTRAINT"})) {
      ConflictTarget target;
      target.on_constraint = true;
      target.constraint = ORV_TRY(parse_object_name());
      on.target = std::move(target);
    } else if (peek_symbol("(")) {
      ConflictTarget target;
      target.columns = ORV_TRY(parse_parenthesized_idents());
      on.target = std::move(target);
    }
    ORV_CHECK(expect_keyword("DO"));
    if (parse_keyword("NOTHING")) {
      on.action.do_update = false;
    } else {
      ORV_CHECK(expect_keyword("UPDATE"));
      ORV_CHECK(expect_keyword("SET"));
      on.action.do_update = true;
      do {
        on.action.assignments.push_back(ORV_TRY(parse_assignment()));
      } while (consume_symbol(","));
      if (parse_keyword("WHERE")) on.action.selection = ORV_TRY(parse_expr());
    }
    ins.on = std::move(on);
  }
  if (parse_keyword("RETURNING")) ins.returning = ORV_TRY(parse_returning());
  return Statement{std::move(ins)};
}

ParseResult<Statement> Parser::parse_update() {
  advance();  // UPDATE
  Update up;
  if (generic()) up.hints = take_hints();
  up.or_policy = parse_or_policy(*this);
  up.table = ORV_TRY(parse_table_with_joins());
  ORV_CHECK(expect_keyword("SET"));
  do {
    up.assignments.push_back(ORV_TRY(parse_assignment()));
  } while (consume_symbol(","));
  if (parse_keyword("FROM")) {
    std::vector<TableWithJoins> from;
    do {
      from.push_back(ORV_TRY(parse_table_with_joins()));
    } while (consume_symbol(","));
    up.from = std::move(from);
  }
  if (parse_keyword("WHERE")) up.selection = ORV_TRY(parse_expr());
  if (parse_keyword("RETURNING")) up.returning = ORV_TRY(parse_returning());
  if (parse_keyword("LIMIT")) up.limit = ORV_TRY(parse_expr());
  return Statement{std::move(up)};
}

ParseResult<Statement> Parser::parse_delete() {
  advance();  // DELETE
  Delete del;
  if (generic()) del.hints = take_hints();
  // Without a leading FROM, the names before it are the tables to delete from: `DELETE t1, t2 FROM
  // t1 JOIN t2` puts t1 and t2 in tables and the join in from.
  if (!parse_keyword("FROM")) {
    do {
      del.tables.push_back(ORV_TRY(parse_object_name()));
    } while (consume_symbol(","));
    if (!parse_keyword("FROM")) return std::unexpected(expected("FROM"));
  }
  do {
    del.from.push_back(ORV_TRY(parse_table_with_joins()));
  } while (consume_symbol(","));
  if (parse_keyword("USING")) {
    std::vector<TableWithJoins> using_tables;
    do {
      using_tables.push_back(ORV_TRY(parse_table_with_joins()));
    } while (consume_symbol(","));
    del.using_tables = std::move(using_tables);
  }
  if (parse_keyword("WHERE")) del.selection = ORV_TRY(parse_expr());
  if (parse_keyword("RETURNING")) del.returning = ORV_TRY(parse_returning());
  if (parse_keywords({"ORDER", "BY"})) del.order_by = ORV_TRY(parse_order_by_list());
  if (parse_keyword("LIMIT")) del.limit = ORV_TRY(parse_expr());
  return Statement{std::move(del)};
}

// PARTITION (...) [(columns)], SETTINGS, FORMAT and SET, between the target
// and the source.
ParseResult<void> Parser::parse_foreign_insert_clauses(Insert& ins) {
  if (peek_keyword("PARTITION") && peek_symbol("(", 1)) {
    advance();
    advance();
    ins.partition = ORV_TRY(parse_expr_list());
    ORV_CHECK(expect_symbol(")"));
    // A column list may also follow the partition. It goes to after_columns, apart from the list
    // before PARTITION, under the same test that leaves a parenthesised query alone.
    if (peek_symbol("(") && !peek_query_start(1) && !peek_symbol("(", 1))
      ins.after_columns = ORV_TRY(parse_parenthesized_idents());
  }
  // Three tokens are checked before any is consumed, so SETTINGS counts as a clause only when
  // `name =` follows.
  if (peek_keyword("SETTINGS") && peek(1).kind == TokenKind::Word && peek_symbol("=", 2)) {
    advance();
    ins.settings = ORV_TRY(parse_settings());
  }
  if (peek_keyword("FORMAT") && peek(1).kind == TokenKind::Word) {
    advance();
    ins.format = InsertFormat{ORV_TRY(parse_identifier())};
    // FORMAT ends the clauses, so a SET after it is not read here.
    return {};
  }
  if (parse_keyword("SET")) {
    do {
      ins.set_assignments.push_back(ORV_TRY(parse_assignment()));
    } while (consume_symbol(","));
  }
  return {};
}

}  // namespace orvanta::sql::parser
