// DROP, TRUNCATE, transaction control, SET, SHOW and EXPLAIN grammar.
#include "sql/parser/parser.h"

namespace orvanta::sql::parser {

// The options are tried in one fixed order, and each flag is simply false when its word is
// missing.
ParseResult<Statement> Parser::parse_drop() {
  advance();  // DROP
  Drop d;
  d.temporary = parse_keyword("TEMPORARY");
  if (parse_keyword("TABLE")) d.object_type = ObjectType::Table;
  else if (parse_keyword("VIEW")) d.object_type = ObjectType::View;
  else if (parse_keywords({"MATERIALIZED", "VIEW"})) d.object_type = ObjectType::MaterializedView;
  else if (parse_keyword("INDEX")) d.object_type = ObjectType::Index;
  else if (parse_keyword("TRIGGER")) d.object_type = ObjectType::Trigger;
  else if (parse_keyword("SCHEMA")) d.object_type = ObjectType::Schema;
  else if (parse_keyword("SEQUENCE")) d.object_type = ObjectType::Sequence;
  else if (parse_keyword("TYPE")) d.object_type = ObjectType::Type;
  else if (parse_keyword("DATABASE")) d.object_type = ObjectType::Database;
  else if (parse_keyword("FUNCTION")) d.object_type = ObjectType::Function;
  else return std::unexpected(expected("TABLE, VIEW, MATERIALIZED VIEW, INDEX, TRIGGER, SCHEMA, SEQUENCE, TYPE, DATABASE or FUNCTION after DROP"));
  // Tried for indexes alone; after any other object type the word is left for the name parser.
  if (d.object_type == ObjectType::Index) d.concurrently = parse_keyword("CONCURRENTLY");
  d.if_exists = parse_keywords({"IF", "EXISTS"});
  do {
    d.names.push_back(ORV_TRY(parse_object_name()));
  } while (consume_symbol(","));
  // Serves statements such as DROP TRIGGER a ON t. The grammar accepts it after every object type.
  if (parse_keyword("ON")) d.on_table = ORV_TRY(parse_object_name());
  d.cascade = ORV_TRY(parse_cascade_option());
  d.purge = parse_keyword("PURGE");
  return Statement{std::move(d)};
}

ParseResult<Statement> Parser::parse_truncate() {
  advance();  // TRUNCATE
  Truncate t;
  t.table_keyword = parse_keyword("TABLE");
  t.if_exists = parse_keywords({"IF", "EXISTS"});
  do {
    TruncateTarget target;
    // ONLY applies to the single table after it, so each target in the list has its own flag.
    target.only = parse_keyword("ONLY");
    target.name = ORV_TRY(parse_object_name());
    t.tables.push_back(std::move(target));
  } while (consume_symbol(","));
  // Read in the generic dialect only; otherwise PARTITION and ON CLUSTER stay unread.
  if (generic() && peek_keyword("PARTITION") && peek_symbol("(", 1)) {
    advance();
    advance();
    t.partitions = ORV_TRY(parse_expr_list());
    ORV_CHECK(expect_symbol(")"));
  }
  if (generic() && parse_keywords({"ON", "CLUSTER"})) t.on_cluster = ORV_TRY(parse_identifier());
  // With neither form written, restart_identity keeps its initial value.
  if (parse_keywords({"RESTART", "IDENTITY"})) t.restart_identity = true;
  else if (parse_keywords({"CONTINUE", "IDENTITY"})) t.restart_identity = false;
  t.cascade = ORV_TRY(parse_cascade_option());
  return Statement{std::move(t)};
}

// The word is optional, and None means that nothing was consumed.
TransactionKeyword Parser::parse_transaction_keyword() {
  if (parse_keyword("TRANSACTION")) return TransactionKeyword::Transaction;
  if (parse_keyword("WORK")) return TransactionKeyword::Work;
  return TransactionKeyword::None;
}

// Returns an empty list when no mode follows, which is what lets a bare BEGIN through.
ParseResult<std::vector<TransactionMode>> Parser::parse_transaction_modes() {
  std::vector<TransactionMode> modes;
  while (true) {
    TransactionMode m;
    if (parse_keywords({"READ", "ONLY"})) {
      m.kind = TransactionMode::Kind::ReadOnly;
    } else if (parse_keywords({"READ", "WRITE"})) {
      m.kind = TransactionMode::Kind::ReadWrite;
    } else if (parse_keywords({"ISOLATION", "LEVEL"})) {
      m.kind = TransactionMode::Kind::Isolation;
      if (parse_keywords({"READ", "UNCOMMITTED"})) m.isolation = TransactionMode::Isolation::ReadUncommitted;
      else if (parse_keywords({"READ", "COMMITTED"})) m.isolation = TransactionMode::Isolation::ReadCommitted;
      else if (parse_keywords({"REPEATABLE", "READ"})) m.isolation = TransactionMode::Isolation::RepeatableRead;
      else if (parse_keyword("SERIALIZABLE")) m.isolation = TransactionMode::Isolation::Serializable;
      else return std::unexpected(expected("an isolation level"));
    } else {
      // An empty list may end here, but after a comma another mode is required, so READ ONLY
      // followed by a comma and nothing else is an error.
      if (!modes.empty()) return std::unexpected(expected("a transaction mode"));
      break;
    }
    modes.push_back(m);
    // The comma between modes is optional: READ ONLY ISOLATION LEVEL SERIALIZABLE goes on because
    // ISOLATION is next.
    if (!consume_symbol(",") && !peek_keyword("READ") && !peek_keyword("ISOLATION")) break;
  }
  return modes;
}

// Handles both START TRANSACTION and BEGIN. After START the word TRANSACTION is required, while
// after BEGIN it may be missing or be WORK.
ParseResult<Statement> Parser::parse_begin() {
  StartTransaction st;
  if (parse_keyword("START")) {
    ORV_CHECK(expect_keyword("TRANSACTION"));
    st.begin = false;
    st.keyword = TransactionKeyword::Transaction;
  } else {
    advance();  // BEGIN
    // The modifier comes before the optional keyword, as in BEGIN IMMEDIATE TRANSACTION.
    if (parse_keyword("DEFERRED")) st.modifier = TransactionModifier::Deferred;
    else if (parse_keyword("IMMEDIATE")) st.modifier = TransactionModifier::Immediate;
    else if (parse_keyword("EXCLUSIVE")) st.modifier = TransactionModifier::Exclusive;
    st.keyword = parse_transaction_keyword();
  }
  st.modes = ORV_TRY(parse_transaction_modes());
  return Statement{std::move(st)};
}

// The caller says which spelling was used, since the first token is skipped without being looked
// at.
ParseResult<Statement> Parser::parse_commit(bool end_spelling) {
  advance();  // COMMIT or END
  Commit c;
  c.end = end_spelling;
  c.keyword = parse_transaction_keyword();
  if (parse_keyword("AND")) {
    // AND CHAIN finds no NO and sets chain to true, while AND NO CHAIN consumes NO and sets it to
    // false. CHAIN itself is required in both.
    c.chain = !parse_keyword("NO");
    ORV_CHECK(expect_keyword("CHAIN"));
  }
  return Statement{std::move(c)};
}

ParseResult<Statement> Parser::parse_rollback() {
  advance();  // ROLLBACK
  Rollback r;
  r.keyword = parse_transaction_keyword();
  if (parse_keyword("AND")) {
    r.chain = !parse_keyword("NO");
    ORV_CHECK(expect_keyword("CHAIN"));
  }
  if (parse_keyword("TO")) {
    // SAVEPOINT is optional, so ROLLBACK TO a and ROLLBACK TO SAVEPOINT a give the same result.
    parse_keyword("SAVEPOINT");
    r.savepoint = ORV_TRY(parse_identifier());
  }
  return Statement{std::move(r)};
}

// Reads an optional scope, then tries the special forms, and treats whatever is left as a variable
// assignment. The special forms have to come first, because their words would otherwise be read as
// variable names.
ParseResult<Statement> Parser::parse_set() {
  advance();  // SET
  // SESSION is not taken as a scope when CHARACTERISTICS follows. It is left unread there, since
  // the SESSION CHARACTERISTICS form further down matches the word itself and requires that no
  // scope was set.
  SetScope scope = SetScope::None;
  if (parse_keyword("LOCAL")) scope = SetScope::Local;
  else if (peek_keyword("SESSION") && !peek_keyword("CHARACTERISTICS", 1) && (advance(), true)) scope = SetScope::Session;
  else if (parse_keyword("GLOBAL")) scope = SetScope::Global;
  if (parse_keywords({"TIME", "ZONE"})) {
    SetTimeZone tz;
    tz.local = scope == SetScope::Local;
    tz.value = ORV_TRY(parse_word_or_expr());
    return Statement{std::move(tz)};
  }
  // Recognised only without a scope, so after SET LOCAL the word names is read as a variable.
  if (scope == SetScope::None && parse_keyword("NAMES")) {
    SetNames names;
    // Read with parse_prefix so that a following COLLATE is left for the next step.
    names.charset = ORV_TRY(parse_prefix());
    if (parse_keyword("COLLATE")) names.collation = ORV_TRY(parse_literal());
    return Statement{std::move(names)};
  }
  if (parse_keyword("ROLE")) {
    SetRole role;
    role.scope = scope;
    // NONE leaves role.role unset, which is how it differs from a named role.
    if (!parse_keyword("NONE")) role.role = ORV_TRY(parse_identifier());
    return Statement{std::move(role)};
  }
  if (scope == SetScope::None && parse_keyword("TRANSACTION")) {
    SetTransaction st;
    st.modes = ORV_TRY(parse_transaction_modes());
    return Statement{std::move(st)};
  }
  if (scope == SetScope::None && parse_keywords({"SESSION", "CHARACTERISTICS", "AS", "TRANSACTION"})) {
    SetTransaction st;
    st.session = true;
    st.modes = ORV_TRY(parse_transaction_modes());
    return Statement{std::move(st)};
  }
  SetVariable var;
  var.scope = scope;
  // An object name may have several parts, so dotted variables such as a.b are accepted.
  var.name = ORV_TRY(parse_object_name());
  if (!consume_symbol("=") && !parse_keyword("TO")) return std::unexpected(expected("= or TO"));
  // One variable may take a list: SET search_path TO a, b stores two values.
  do {
    var.values.push_back(ORV_TRY(parse_word_or_expr()));
  } while (consume_symbol(","));
  return Statement{std::move(var)};
}

ParseResult<Statement> Parser::parse_show() {
  advance();  // SHOW
  ShowVariable show;
  // Takes every word up to the first token of another kind, so SHOW TRANSACTION ISOLATION LEVEL
  // gives a name of three parts. At least one word is required.
  do {
    show.name.push_back(ORV_TRY(parse_identifier()));
  } while (peek().kind == TokenKind::Word);
  return Statement{std::move(show)};
}

ParseResult<Statement> Parser::parse_explain(bool describe) {
  advance();  // EXPLAIN / DESCRIBE / DESC
  Explain e;
  e.describe = describe;
  // A parenthesis opens an option list unless a query starts right after it or a second
  // parenthesis follows. EXPLAIN (ANALYZE) SELECT 1 has options, while EXPLAIN (SELECT 1) and
  // EXPLAIN ((SELECT 1)) are left whole for parse_statement.
  if (peek_symbol("(") && !peek_query_start(1) && !peek_symbol("(", 1)) {
    advance();
    std::vector<UtilityOption> options;
    do {
      UtilityOption option;
      option.name = ORV_TRY(parse_identifier());
      // An option directly followed by a comma or the closing parenthesis has no argument, as
      // ANALYZE does in (ANALYZE, FORMAT JSON).
      if (!peek_symbol(",") && !peek_symbol(")")) option.arg = ORV_TRY(parse_word_or_expr());
      options.push_back(std::move(option));
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol(")"));
    e.options = std::move(options);
  } else {
    // The unparenthesised words are accepted in this order only, and each may be missing.
    // e.options stays unset on this path.
    e.analyze = parse_keyword("ANALYZE");
    e.verbose = parse_keyword("VERBOSE");
    e.query_plan = parse_keywords({"QUERY", "PLAN"});
    e.estimate = parse_keyword("ESTIMATE");
    if (parse_keyword("FORMAT")) e.format = ORV_TRY(parse_identifier());
  }
  // The explained statement goes through the general entry point, so it is not limited to queries.
  e.statement = ORV_TRY(parse_statement());
  return Statement{std::move(e)};
}

}  // namespace orvanta::sql::parser
