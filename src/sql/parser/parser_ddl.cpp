// CREATE, ALTER TABLE grammar.
#include "sql/parser/parser.h"
#include "sql/parser/parser_keywords.h"

namespace orvanta::sql::parser {

namespace {

// Sets the column-definition state for the duration of a DEFAULT expression:
// a COLLATE or NOT NULL after it belongs to the column.
class ColumnDefinitionScope {
 public:
  // Remembers the flag's earlier value rather than assuming false, so that a scope opened inside
  // another one leaves the outer state intact.
  explicit ColumnDefinitionScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  // Also runs when parsing the expression fails and the caller returns early, so the flag does not
  // stay set after an error.
  ~ColumnDefinitionScope() { flag_ = saved_; }
  ColumnDefinitionScope(const ColumnDefinitionScope&) = delete;
  ColumnDefinitionScope& operator=(const ColumnDefinitionScope&) = delete;

 private:
  // Refers to the parser's own flag, so the scope must not outlive the parser.
  bool& flag_;
  bool saved_;
};

}  // namespace

// Reads the modifiers first, then picks the parser for the object by its keyword. The chosen
// method starts just after that keyword and gets the modifiers as arguments.
ParseResult<Statement> Parser::parse_create() {
  advance();  // CREATE
  const bool or_replace = parse_keywords({"OR", "REPLACE"});
  const bool temporary = parse_keyword("TEMPORARY") || parse_keyword("TEMP");
  if (parse_keyword("TABLE")) return parse_create_table(or_replace, temporary);
  if (parse_keyword("VIEW")) return parse_create_view(or_replace, temporary, false);
  if (parse_keywords({"MATERIALIZED", "VIEW"})) return parse_create_view(or_replace, temporary, true);
  if (parse_keyword("TRIGGER")) return parse_create_trigger(or_replace, temporary, false);
  if (parse_keywords({"CONSTRAINT", "TRIGGER"})) return parse_create_trigger(or_replace, temporary, true);
  // INDEX and SCHEMA take neither OR REPLACE nor TEMPORARY. With one of those already read, they
  // fall through to the error below.
  if (!or_replace && !temporary) {
    if (parse_keyword("INDEX")) return parse_create_index(false);
    if (parse_keywords({"UNIQUE", "INDEX"})) return parse_create_index(true);
    if (parse_keyword("SCHEMA")) {
      CreateSchema s;
      s.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
      s.name = ORV_TRY(parse_object_name());
      return Statement{std::move(s)};
    }
  }
  return std::unexpected(expected("TABLE, VIEW, MATERIALIZED VIEW, INDEX, TRIGGER or SCHEMA after CREATE"));
}

// Starts after the TABLE keyword. The body is either LIKE with a table name or a parenthesised
// list; table options and AS with a query may follow either one.
ParseResult<Statement> Parser::parse_create_table(bool or_replace, bool temporary) {
  CreateTable ct;
  ct.or_replace = or_replace;
  ct.temporary = temporary;
  ct.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
  ct.name = ORV_TRY(parse_object_name());
  if (parse_keyword("LIKE")) {
    ct.like = ORV_TRY(parse_object_name());
  } else if (consume_symbol("(")) {
    // An empty pair of parentheses is accepted at this point; the check at the end of the method
    // decides whether the statement is complete.
    if (!peek_symbol(")")) {
      do {
        // Columns and constraints may be mixed in the list. Each kind keeps its own order, but
        // their order relative to each other is not recorded.
        if (peek_table_constraint()) ct.constraints.push_back(ORV_TRY(parse_table_constraint()));
        else ct.columns.push_back(ORV_TRY(parse_column_def()));
      } while (consume_symbol(","));
    }
    ORV_CHECK(expect_symbol(")"));
  }
  // The options may come in either order, and the comma between them is optional: WITHOUT ROWID,
  // STRICT and STRICT WITHOUT ROWID set the same two flags.
  while (true) {
    if (parse_keywords({"WITHOUT", "ROWID"})) ct.without_rowid = true;
    else if (parse_keyword("STRICT")) ct.strict = true;
    else break;
    consume_symbol(",");
  }
  if (parse_keyword("AS")) ct.as_query = ORV_TRY(parse_query());
  // A bare CREATE TABLE t passes when the statement ends there. If other tokens follow, the error
  // points at them and names what could have described the table.
  if (!ct.like && !ct.as_query && ct.columns.empty() && ct.constraints.empty() && !peek_symbol(";") && !at_end())
    return std::unexpected(expected("a column list, AS or LIKE"));
  return Statement{std::move(ct)};
}

// Decides by lookahead alone, consuming nothing, whether a list item of CREATE TABLE is a
// constraint or a column.
bool Parser::peek_table_constraint() const noexcept {
  const Token& t = peek();
  if (t.is_keyword("CONSTRAINT") || t.is_keyword("PRIMARY") || t.is_keyword("FOREIGN") || t.is_keyword("CHECK"))
    return true;
  if (t.is_keyword("UNIQUE")) return true;
  // INDEX name (...) / KEY name (...): a column named index or key is followed by a type.
  if (t.is_keyword("INDEX") || t.is_keyword("KEY"))
    return peek_symbol("(", 1) || (peek(1).kind == TokenKind::Word && peek_symbol("(", 2));
  return false;
}

ParseResult<ColumnDef> Parser::parse_column_def() {
  ColumnDef col;
  col.name = ORV_TRY(parse_identifier());
  col.type = ORV_TRY(parse_data_type());
  while (true) {
    // An empty result means that the next token starts no column option. It is left in place for
    // the caller, which expects a comma or a closing parenthesis in CREATE TABLE.
    std::optional<ColumnOptionDef> option = ORV_TRY(parse_column_option());
    if (!option) break;
    col.options.push_back(std::move(*option));
  }
  return col;
}

// Reads the deferral properties in either order. It cannot fail: with none present it consumes
// nothing and returns the defaults, so callers can invoke it wherever the properties are optional.
ConstraintCharacteristics Parser::parse_characteristics() {
  ConstraintCharacteristics c;
  while (true) {
    if (!c.deferrable && parse_keywords({"NOT", "DEFERRABLE"})) c.deferrable = false;
    else if (!c.deferrable && parse_keyword("DEFERRABLE")) c.deferrable = true;
    else if (!c.initially_deferred && parse_keywords({"INITIALLY", "DEFERRED"})) c.initially_deferred = true;
    else if (!c.initially_deferred && parse_keywords({"INITIALLY", "IMMEDIATE"})) c.initially_deferred = false;
    else break;
  }
  return c;
}

// Called once ON DELETE or ON UPDATE has been consumed, so an action is mandatory and a missing
// one is an error, not an empty result.
ParseResult<std::optional<ReferentialAction>> Parser::parse_referential_action() {
  if (parse_keyword("RESTRICT")) return std::optional{ReferentialAction::Restrict};
  if (parse_keyword("CASCADE")) return std::optional{ReferentialAction::Cascade};
  if (parse_keywords({"SET", "NULL"})) return std::optional{ReferentialAction::SetNull};
  if (parse_keywords({"NO", "ACTION"})) return std::optional{ReferentialAction::NoAction};
  // SET NULL and SET DEFAULT can be tried apart because parse_keywords gives SET back when the
  // second word does not match.
  if (parse_keywords({"SET", "DEFAULT"})) return std::optional{ReferentialAction::SetDefault};
  return std::unexpected(expected("RESTRICT, CASCADE, SET NULL, NO ACTION or SET DEFAULT"));
}

// Shared by the column option and the FOREIGN KEY constraint; the caller has already consumed
// REFERENCES. Results go straight into the caller's fields, which must arrive with both actions
// empty, since a filled one is not read again.
ParseResult<void> Parser::parse_references(ObjectName& table, std::vector<Ident>& columns,
                                           std::optional<ReferentialAction>& on_delete,
                                           std::optional<ReferentialAction>& on_update) {
  table = ORV_TRY(parse_object_name());
  if (peek_symbol("(")) columns = ORV_TRY(parse_parenthesized_idents());
  while (true) {
    // The two clauses may come in either order, once each. A repeated ON DELETE is left unread for
    // the caller to reject or interpret.
    if (!on_delete && parse_keywords({"ON", "DELETE"})) on_delete = ORV_TRY(parse_referential_action());
    else if (!on_update && parse_keywords({"ON", "UPDATE"})) on_update = ORV_TRY(parse_referential_action());
    else break;
  }
  return {};
}

// Reads one option, with its optional constraint name. There are three outcomes: an option, an
// empty value when none starts here, or an error once an option has begun but is malformed.
ParseResult<std::optional<ColumnOptionDef>> Parser::parse_column_option() {
  ColumnOptionDef def;
  if (parse_keyword("CONSTRAINT")) def.constraint_name = ORV_TRY(parse_identifier());
  ColumnOption& o = def.option;
  if (parse_keywords({"NOT", "NULL"})) {
    o.kind = ColumnOption::Kind::NotNull;
  } else if (parse_keyword("NULL")) {
    o.kind = ColumnOption::Kind::Null;
  } else if (parse_keyword("DEFAULT")) {
    o.kind = ColumnOption::Kind::Default;
    // Lives only to the end of this branch, so in DEFAULT 1 NOT NULL the expression is 1 and the
    // next call reads NOT NULL as an option. CHECK needs no such scope, because its parentheses
    // mark where the expression ends.
    ColumnDefinitionScope scope(column_definition_);
    o.expr = ORV_TRY(parse_expr());
  } else if (parse_keywords({"PRIMARY", "KEY"})) {
    o.kind = ColumnOption::Kind::PrimaryKey;
    o.characteristics = parse_characteristics();
  } else if (parse_keyword("UNIQUE")) {
    o.kind = ColumnOption::Kind::Unique;
    // The plain NULLS DISTINCT is consumed on the else path without setting anything, as it spells
    // out the unset state of the flag.
    if (parse_keywords({"NULLS", "NOT", "DISTINCT"})) o.nulls_not_distinct = true;
    else parse_keywords({"NULLS", "DISTINCT"});
    o.characteristics = parse_characteristics();
  } else if (parse_keyword("REFERENCES")) {
    o.kind = ColumnOption::Kind::References;
    ORV_CHECK(parse_references(o.name, o.referred_columns, o.on_delete, o.on_update));
    o.characteristics = parse_characteristics();
  } else if (parse_keyword("CHECK")) {
    o.kind = ColumnOption::Kind::Check;
    ORV_CHECK(expect_symbol("("));
    o.expr = ORV_TRY(parse_expr());
    ORV_CHECK(expect_symbol(")"));
  } else if (parse_keyword("COLLATE")) {
    o.kind = ColumnOption::Kind::Collate;
    o.name = ORV_TRY(parse_object_name());
  } else if (parse_keyword("GENERATED")) {
    o.kind = ColumnOption::Kind::Generated;
    // ALWAYS allows either IDENTITY or a parenthesised expression; BY DEFAULT allows only
    // IDENTITY. With neither STORED nor VIRTUAL after the expression, the stored field keeps its
    // initial value.
    if (parse_keyword("ALWAYS")) {
      ORV_CHECK(expect_keyword("AS"));
      if (parse_keyword("IDENTITY")) {
        o.generated = ColumnOption::Generated::AlwaysIdentity;
      } else {
        o.generated = ColumnOption::Generated::AlwaysExpr;
        ORV_CHECK(expect_symbol("("));
        o.expr = ORV_TRY(parse_expr());
        ORV_CHECK(expect_symbol(")"));
        if (parse_keyword("STORED")) o.stored = true;
        else if (parse_keyword("VIRTUAL")) o.stored = false;
      }
    } else {
      ORV_CHECK(expect_keyword("BY"));
      ORV_CHECK(expect_keyword("DEFAULT"));
      ORV_CHECK(expect_keyword("AS"));
      ORV_CHECK(expect_keyword("IDENTITY"));
      o.generated = ColumnOption::Generated::ByDefaultIdentity;
    }
  } else {
    // The name is already consumed here, so reporting no option would silently drop CONSTRAINT and
    // its name.
    if (def.constraint_name) return std::unexpected(expected("a constraint after CONSTRAINT name"));
    return std::optional<ColumnOptionDef>{};
  }
  return std::optional<ColumnOptionDef>{std::move(def)};
}

// Also used by ALTER TABLE ADD. Each branch sets the kind and fills only the fields that belong to
// it.
ParseResult<TableConstraint> Parser::parse_table_constraint() {
  TableConstraint c;
  if (parse_keyword("CONSTRAINT")) c.name = ORV_TRY(parse_identifier());
  if (parse_keywords({"PRIMARY", "KEY"})) {
    c.kind = TableConstraint::Kind::PrimaryKey;
    c.columns = ORV_TRY(parse_parenthesized_idents());
    c.characteristics = parse_characteristics();
  } else if (parse_keyword("UNIQUE")) {
    c.kind = TableConstraint::Kind::Unique;
    // The NULLS clause is accepted on either side of the column list, hence the second attempt
    // below: UNIQUE NULLS NOT DISTINCT (a) and UNIQUE (a) NULLS NOT DISTINCT give the same
    // constraint.
    if (parse_keywords({"NULLS", "NOT", "DISTINCT"})) c.nulls_not_distinct = true;
    else parse_keywords({"NULLS", "DISTINCT"});
    c.columns = ORV_TRY(parse_parenthesized_idents());
    if (parse_keywords({"NULLS", "NOT", "DISTINCT"})) c.nulls_not_distinct = true;
    else parse_keywords({"NULLS", "DISTINCT"});
    c.characteristics = parse_characteristics();
  } else if (parse_keywords({"FOREIGN", "KEY"})) {
    c.kind = TableConstraint::Kind::ForeignKey;
    c.columns = ORV_TRY(parse_parenthesized_idents());
    ORV_CHECK(expect_keyword("REFERENCES"));
    ORV_CHECK(parse_references(c.foreign_table, c.referred_columns, c.on_delete, c.on_update));
    c.characteristics = parse_characteristics();
  } else if (parse_keyword("CHECK")) {
    c.kind = TableConstraint::Kind::Check;
    ORV_CHECK(expect_symbol("("));
    c.check = ORV_TRY(parse_expr());
    ORV_CHECK(expect_symbol(")"));
  } else if (!c.name && (peek_keyword("INDEX") || peek_keyword("KEY"))) {
    c.kind = TableConstraint::Kind::Index;
    c.key_keyword = advance().is_keyword("KEY");
    // The name is optional: KEY (a) goes directly to the column list, while KEY k (a) stores k
    // first.
    if (!peek_symbol("(")) c.index_name = ORV_TRY(parse_identifier());
    c.columns = ORV_TRY(parse_parenthesized_idents());
  } else {
    return std::unexpected(expected("PRIMARY KEY, UNIQUE, FOREIGN KEY or CHECK"));
  }
  return c;
}

// Starts after INDEX and reads the clauses in a fixed order: table, method, keys, INCLUDE, NULLS,
// WITH, WHERE. Clauses written in another order are left unread and not picked up later.
ParseResult<Statement> Parser::parse_create_index(bool unique) {
  CreateIndex ci;
  ci.unique = unique;
  ci.concurrently = parse_keyword("CONCURRENTLY");
  ci.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
  // The index name may be left out, as in CREATE INDEX ON t (a), so ON is checked before a name is
  // read.
  if (!peek_keyword("ON")) ci.name = ORV_TRY(parse_object_name());
  ORV_CHECK(expect_keyword("ON"));
  ci.only = parse_keyword("ONLY");
  ci.table = ORV_TRY(parse_object_name());
  if (parse_keyword("USING")) {
    const Ident method = ORV_TRY(parse_identifier());
    IndexMethod m;
    static constexpr std::pair<const char*, IndexMethod::Kind> kMethods[] = {
        {"BTREE", IndexMethod::Kind::BTree}, {"HASH", IndexMethod::Kind::Hash}, {"GIN", IndexMethod::Kind::Gin},
        {"GIST", IndexMethod::Kind::Gist}, {"SPGIST", IndexMethod::Kind::SpGist}, {"BRIN", IndexMethod::Kind::Brin},
        {"BLOOM", IndexMethod::Kind::Bloom}};
    // Starts as a custom method holding the name as written; a match in the table below replaces
    // the kind and clears the name.
    m.kind = IndexMethod::Kind::Custom;
    m.custom = method;
    // Only an unquoted name is compared with the built-in methods, ignoring ASCII case: gin
    // becomes Gin, while "gin" in quotes stays custom.
    if (method.quote == 0) {
      std::string upper = method.value;
      for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      for (const auto& [word, kind] : kMethods) {
        if (upper == word) {
          m.kind = kind;
          m.custom = Ident{};
        }
      }
    }
    ci.method = std::move(m);
  }
  ORV_CHECK(expect_symbol("("));
  // An empty key list reaches the lowering under the generic dialect, which
  // refuses it by name.
  if (!(generic() && peek_symbol(")"))) do {
    IndexColumn col;
    col.column.expr = ORV_TRY(parse_expr());
    const Token& t = peek();
    // A word after the key expression that is not a sort keyword names the operator class. For
    // name text_pattern_ops DESC NULLS LAST, the expression is name, the class is
    // text_pattern_ops, asc is false and nulls_first is false.
    if (t.kind == TokenKind::Word && !t.is_keyword("ASC") && !t.is_keyword("DESC") && !t.is_keyword("NULLS"))
      col.operator_class = ORV_TRY(parse_object_name());
    if (parse_keyword("ASC")) col.column.asc = true;
    else if (parse_keyword("DESC")) col.column.asc = false;
    if (parse_keywords({"NULLS", "FIRST"})) col.column.nulls_first = true;
    else if (parse_keywords({"NULLS", "LAST"})) col.column.nulls_first = false;
    ci.columns.push_back(std::move(col));
  } while (consume_symbol(","));
  ORV_CHECK(expect_symbol(")"));
  if (parse_keyword("INCLUDE")) ci.include = ORV_TRY(parse_parenthesized_idents());
  // This clause concerns uniqueness of null keys and is separate from NULLS FIRST or LAST inside
  // the key list. Without it, nulls_distinct keeps its initial value.
  if (parse_keywords({"NULLS", "NOT", "DISTINCT"})) ci.nulls_distinct = false;
  else if (parse_keywords({"NULLS", "DISTINCT"})) ci.nulls_distinct = true;
  if (parse_keyword("WITH")) {
    ORV_CHECK(expect_symbol("("));
    // Storage parameters have no grammar of their own: each is read as an ordinary expression.
    ci.with = ORV_TRY(parse_expr_list());
    ORV_CHECK(expect_symbol(")"));
  }
  if (parse_keyword("WHERE")) ci.predicate = ORV_TRY(parse_expr());
  return Statement{std::move(ci)};
}

// Starts after VIEW. A materialized view uses the same grammar and differs only in the flag.
ParseResult<Statement> Parser::parse_create_view(bool or_replace, bool temporary, bool materialized) {
  CreateView cv;
  cv.or_replace = or_replace;
  cv.temporary = temporary;
  cv.materialized = materialized;
  cv.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
  cv.name = ORV_TRY(parse_object_name());
  if (peek_symbol("(")) cv.columns = ORV_TRY(parse_parenthesized_idents());
  // Both tokens are checked before either is consumed, so the two advances below step over exactly
  // WITH and the parenthesis.
  if (peek_keyword("WITH") && peek_symbol("(", 1)) {
    advance();
    advance();
    cv.with_options = ORV_TRY(parse_expr_list());
    ORV_CHECK(expect_symbol(")"));
  }
  ORV_CHECK(expect_keyword("AS"));
  cv.query = ORV_TRY(parse_query());
  return Statement{std::move(cv)};
}

// Starts after TRIGGER. Much of the syntax is optional because several dialect styles share this
// method: the action may be EXECUTE with a function call, a BEGIN ... END block, a single
// statement, or absent.
ParseResult<Statement> Parser::parse_create_trigger(bool or_replace, bool temporary, bool is_constraint) {
  CreateTrigger tr;
  tr.or_replace = or_replace;
  tr.temporary = temporary;
  tr.is_constraint = is_constraint;
  tr.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
  tr.name = ORV_TRY(parse_object_name());
  // FOR here stands before the events and is a timing word. The FOR of FOR EACH ROW comes after
  // the table name and is read further down, so the two do not clash.
  if (parse_keyword("BEFORE")) tr.period = TriggerPeriod::Before;
  else if (parse_keyword("AFTER")) tr.period = TriggerPeriod::After;
  else if (parse_keywords({"INSTEAD", "OF"})) tr.period = TriggerPeriod::InsteadOf;
  else if (parse_keyword("FOR")) tr.period = TriggerPeriod::For;
  // The event list may be missing. When present, OR separates events and commas separate columns:
  // UPDATE OF a, b OR DELETE gives two events, the first with two columns.
  if (!peek_keyword("ON")) {
    do {
      TriggerEvent ev;
      if (parse_keyword("INSERT")) {
        ev.kind = TriggerEvent::Kind::Insert;
      } else if (parse_keyword("UPDATE")) {
        ev.kind = TriggerEvent::Kind::Update;
        if (parse_keyword("OF")) {
          do {
            ev.columns.push_back(ORV_TRY(parse_identifier()));
          } while (consume_symbol(","));
        }
      } else if (parse_keyword("DELETE")) {
        ev.kind = TriggerEvent::Kind::Delete;
      } else if (parse_keyword("TRUNCATE")) {
        ev.kind = TriggerEvent::Kind::Truncate;
      } else {
        return std::unexpected(expected("INSERT, UPDATE, DELETE or TRUNCATE"));
      }
      tr.events.push_back(std::move(ev));
    } while (parse_keyword("OR"));
  }
  ORV_CHECK(expect_keyword("ON"));
  tr.table = ORV_TRY(parse_object_name());
  if (parse_keyword("FROM")) tr.referenced_table = ORV_TRY(parse_object_name());
  tr.characteristics = parse_characteristics();
  if (parse_keyword("REFERENCING")) {
    // The entries follow one another without commas, each starting with OLD or NEW. The list must
    // hold at least one, which is checked after the loop.
    while (peek_keyword("OLD") || peek_keyword("NEW")) {
      TriggerReferencing ref;
      ref.new_table = advance().is_keyword("NEW");
      ORV_CHECK(expect_keyword("TABLE"));
      ref.as_keyword = parse_keyword("AS");
      ref.name = ORV_TRY(parse_object_name());
      tr.referencing.push_back(std::move(ref));
    }
    if (tr.referencing.empty()) return std::unexpected(expected("OLD TABLE or NEW TABLE"));
  }
  if (parse_keyword("FOR")) {
    // EACH is optional and is recorded, so FOR ROW and FOR EACH ROW can be told apart later.
    tr.each_keyword = parse_keyword("EACH");
    if (parse_keyword("ROW")) tr.for_each = CreateTrigger::ForEach::Row;
    else if (parse_keyword("STATEMENT")) tr.for_each = CreateTrigger::ForEach::Statement;
    else return std::unexpected(expected("ROW or STATEMENT"));
  }
  if (parse_keyword("WHEN")) {
    Expr condition = ORV_TRY(parse_expr());
    // Drops one pair of parentheses around the condition, so WHEN (a > b) stores a > b. WHEN ((a >
    // b)) keeps its inner pair, and a condition without parentheses is stored as it is.
    if (Nested* n = condition.as<Nested>()) {
      // Moved into a local first because the inner expression is owned by condition; assigning it
      // to condition directly could destroy the source during the move.
      Expr inner = std::move(*n->inner);
      condition = std::move(inner);
    }
    tr.condition = std::move(condition);
  }
  if (parse_keyword("EXECUTE")) {
    TriggerExec exec;
    if (parse_keyword("PROCEDURE")) exec.procedure = true;
    else ORV_CHECK(expect_keyword("FUNCTION"));
    exec.function = ORV_TRY(parse_object_name());
    ORV_CHECK(expect_symbol("("));
    if (!peek_symbol(")")) exec.args = ORV_TRY(parse_expr_list());
    ORV_CHECK(expect_symbol(")"));
    tr.exec = std::move(exec);
  } else if (parse_keyword("BEGIN")) {
    tr.begin_end = true;
    while (true) {
      // Skips separators and empty statements, so a semicolon before END and repeated semicolons
      // add nothing to the body.
      while (consume_symbol(";")) {
      }
      // Tested before parse_statement, so that END closes the block and is not taken as the start
      // of another statement.
      if (parse_keyword("END")) break;
      if (at_end()) return std::unexpected(expected("END"));
      tr.body.push_back(ORV_TRY(parse_statement()));
      // The last statement may omit its semicolon before END, but two statements must be
      // separated. The token is only peeked at, as the top of the loop consumes it.
      if (!peek_symbol(";") && !peek_keyword("END")) return std::unexpected(expected("; or END"));
    }
  } else if (!peek_symbol(";") && !at_end()) {
    // A body without BEGIN is exactly one statement. The semicolon after it is left for the
    // caller, as it ends the whole CREATE TRIGGER.
    tr.body.push_back(ORV_TRY(parse_statement()));
  }
  return Statement{std::move(tr)};
}

ParseResult<Statement> Parser::parse_alter_table() {
  advance();  // ALTER
  ORV_CHECK(expect_keyword("TABLE"));
  AlterTable at;
  at.if_exists = parse_keywords({"IF", "EXISTS"});
  at.only = parse_keyword("ONLY");
  at.name = ORV_TRY(parse_object_name());
  // At least one operation is required, and they are kept in written order: ADD a INT, DROP b
  // gives two.
  do {
    at.operations.push_back(ORV_TRY(parse_alter_operation()));
  } while (consume_symbol(","));
  return Statement{std::move(at)};
}

// Has three results: true for CASCADE, false for RESTRICT and empty when neither is written.
// Callers keep the empty state, so an explicit RESTRICT stays distinct from the default.
ParseResult<std::optional<bool>> Parser::parse_cascade_option() {
  if (parse_keyword("CASCADE")) return std::optional<bool>{true};
  if (parse_keyword("RESTRICT")) return std::optional<bool>{false};
  return std::optional<bool>{};
}

// Reads one operation. The first word selects a group and the words after it the exact kind;
// op.names holds whichever identifiers the operation needs.
ParseResult<AlterTableOperation> Parser::parse_alter_operation() {
  using K = AlterTableOperation::Kind;
  AlterTableOperation op;
  if (parse_keyword("ADD")) {
    // These words start a constraint; anything else after ADD is read as a column definition, with
    // or without COLUMN. They are only peeked at, since parse_table_constraint consumes them
    // itself.
    if (peek_keyword("CONSTRAINT") || peek_keyword("PRIMARY") || peek_keyword("UNIQUE") ||
        peek_keyword("FOREIGN") || peek_keyword("CHECK")) {
      op.kind = K::AddConstraint;
      op.constraint = ORV_TRY(parse_table_constraint());
      return op;
    }
    op.kind = K::AddColumn;
    op.column_keyword = parse_keyword("COLUMN");
    op.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
    op.column = ORV_TRY(parse_column_def());
    return op;
  }
  if (parse_keyword("DROP")) {
    if (parse_keyword("CONSTRAINT")) {
      op.kind = K::DropConstraint;
    } else {
      op.kind = K::DropColumn;
      op.column_keyword = parse_keyword("COLUMN");
    }
    op.if_exists = parse_keywords({"IF", "EXISTS"});
    op.names.push_back(ORV_TRY(parse_identifier()));
    op.cascade = ORV_TRY(parse_cascade_option());
    return op;
  }
  if (parse_keyword("RENAME")) {
    // TO directly after RENAME renames the table. Otherwise a column is renamed, and names holds
    // the old name first and the new one second: RENAME a TO b gives a, b.
    if (parse_keyword("TO")) {
      op.kind = K::RenameTable;
      op.new_table_name = ORV_TRY(parse_object_name());
      return op;
    }
    op.kind = K::RenameColumn;
    op.column_keyword = parse_keyword("COLUMN");
    op.names.push_back(ORV_TRY(parse_identifier()));
    ORV_CHECK(expect_keyword("TO"));
    op.names.push_back(ORV_TRY(parse_identifier()));
    return op;
  }
  if (parse_keyword("DISABLE")) {
    ORV_CHECK(expect_keyword("TRIGGER"));
    op.kind = K::DisableTrigger;
    op.names.push_back(ORV_TRY(parse_identifier()));
    return op;
  }
  if (parse_keyword("ENABLE")) {
    // The plain form is set first and replaced if ALWAYS or REPLICA comes before TRIGGER.
    op.kind = K::EnableTrigger;
    if (parse_keyword("ALWAYS")) op.kind = K::EnableAlwaysTrigger;
    else if (parse_keyword("REPLICA")) op.kind = K::EnableReplicaTrigger;
    ORV_CHECK(expect_keyword("TRIGGER"));
    op.names.push_back(ORV_TRY(parse_identifier()));
    return op;
  }
  if (parse_keyword("ALTER")) {
    op.column_keyword = parse_keyword("COLUMN");
    op.names.push_back(ORV_TRY(parse_identifier()));
    // Several forms share the leading SET or DROP. Each attempt matches its whole phrase or
    // consumes nothing, so a failed one leaves the words for the next.
    if (parse_keywords({"SET", "NOT", "NULL"})) {
      op.kind = K::AlterColumnSetNotNull;
    } else if (parse_keywords({"DROP", "NOT", "NULL"})) {
      op.kind = K::AlterColumnDropNotNull;
    } else if (parse_keywords({"SET", "DEFAULT"})) {
      op.kind = K::AlterColumnSetDefault;
      op.expr = ORV_TRY(parse_expr());
    } else if (parse_keywords({"DROP", "DEFAULT"})) {
      op.kind = K::AlterColumnDropDefault;
    } else if (parse_keywords({"SET", "DATA", "TYPE"}) || parse_keyword("TYPE")) {
      op.kind = K::AlterColumnType;
      op.type = ORV_TRY(parse_data_type());
      // op.expr serves two kinds: here it is the USING expression of a type change, and under
      // AlterColumnSetDefault it is the new default. Read it together with op.kind.
      if (parse_keyword("USING")) op.expr = ORV_TRY(parse_expr());
    } else {
      return std::unexpected(expected("SET NOT NULL, DROP NOT NULL, SET DEFAULT, DROP DEFAULT or TYPE"));
    }
    return op;
  }
  return std::unexpected(expected("ADD, DROP, RENAME, ENABLE, DISABLE or ALTER after ALTER TABLE"));
}

}  // namespace orvanta::sql::parser
