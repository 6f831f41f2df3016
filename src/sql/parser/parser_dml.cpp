// INSERT, UPDATE and DELETE grammar.
#include "sql/parser/parser.h"
#include "sql/parser/parser_keywords.h"

namespace orvanta::sql::parser {

namespace {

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
  if (parse_keyword("REPLACE")) {
    ins.replace_into = true;
  } else {
    advance();  // INSERT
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
  ins.table = ORV_TRY(parse_object_name());
  if (parse_keyword("AS")) ins.alias = ORV_TRY(parse_identifier());
  if (peek_symbol("(") && !peek_query_start(1) && !peek_symbol("(", 1))
    ins.columns = ORV_TRY(parse_parenthesized_idents());
  if (parse_keywords({"DEFAULT", "VALUES"})) {
    ins.default_values = true;
  } else {
    ins.source = ORV_TRY(parse_query());
  }
  if (parse_keywords({"ON", "DUPLICATE", "KEY", "UPDATE"})) {
    OnInsert on;
    on.duplicate_key_update = true;
    do {
      on.duplicate_assignments.push_back(ORV_TRY(parse_assignment()));
    } while (consume_symbol(","));
    ins.on = std::move(on);
  } else if (parse_keywords({"ON", "CONFLICT"})) {
    OnInsert on;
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

}  // namespace orvanta::sql::parser
