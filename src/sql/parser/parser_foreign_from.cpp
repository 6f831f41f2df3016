// FROM sources the engine does not run but names in its refusal: PIVOT,
// UNPIVOT and MATCH_RECOGNIZE after a FROM item, OPENJSON and the path after
// a table name (generic dialect), and XMLTABLE (both dialects, as PostgreSQL
// reads it).
#include <limits>

#include "sql/parser/parser.h"
#include "sql/parser/parser_keywords.h"

namespace orvanta::sql::parser {

namespace {

// Keeps the parser in column-definition state for its lifetime, where NOT
// NULL, NULL and COLLATE after an expression belong to the enclosing clause.
class ColumnOptionScope {
 public:
  // The old value is read in the initializer list, before the body sets the flag, so a scope
  // opened inside another one saves true and leaves the outer state intact when it ends.
  explicit ColumnOptionScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  // Restoring in the destructor also covers the early returns that ORV_TRY makes on a syntax
  // error, so the flag cannot stay set after a failed parse.
  ~ColumnOptionScope() { flag_ = saved_; }
  // A copy would write the saved value back a second time when it is destroyed, possibly after the
  // flag has changed again.
  ColumnOptionScope(const ColumnOptionScope&) = delete;
  ColumnOptionScope& operator=(const ColumnOptionScope&) = delete;

 private:
  // Refers to the parser's own flag, so the parser has to outlive the scope.
  bool& flag_;
  bool saved_;
};

}  // namespace

// PIVOT, UNPIVOT and MATCH_RECOGNIZE wrap the item before them, any number of
// times; each wrapper takes one recursion level.
ParseResult<TableFactor> Parser::parse_table_suffixes(TableFactor table) {
  // These are lookaheads only. A word such as PIVOT with no parenthesis after it is left unread
  // for the caller. The three clause parsers depend on this check, because they skip their opening
  // tokens without testing them.
  const bool pivot = peek_keyword("PIVOT") && peek_symbol("(", 1);
  // UNPIVOT may have a nulls option between the word and the parenthesis, so parse_unpivot skips
  // just the keyword and checks for the parenthesis itself.
  const bool unpivot = peek_keyword("UNPIVOT") &&
                       (peek_symbol("(", 1) || peek_keyword("INCLUDE", 1) || peek_keyword("EXCLUDE", 1));
  const bool match = peek_keyword("MATCH_RECOGNIZE") && peek_symbol("(", 1);
  if (!pivot && !unpivot && !match) return table;
  // Opened only once a wrapper is known to follow, so a plain table costs no level. It stays open
  // through the recursive call below, so a chain of three wrappers holds three levels at once.
  RecursionScope scope(*this);
  if (!scope.ok()) return std::unexpected(recursion_limit_error());
  TableFactor wrapped;
  if (pivot) wrapped.factor = ORV_TRY(parse_pivot(std::move(table)));
  else if (unpivot) wrapped.factor = ORV_TRY(parse_unpivot(std::move(table)));
  else wrapped.factor = ORV_TRY(parse_match_recognize(std::move(table)));
  // The wrapped result is the input for the next suffix, so the last one written ends up
  // outermost: t PIVOT (...) UNPIVOT (...) gives an unpivot that holds a pivot that holds t.
  return parse_table_suffixes(std::move(wrapped));
}

// t[0].a: a bracket starts the path, dotted keys may follow.
ParseResult<void> Parser::parse_table_json_path(NamedTable& table) {
  // For t[0].a the first pass stores the bracket with index 0, the second stores the key a, and
  // the third finds neither form and returns. With no bracket at all the path stays empty and
  // nothing is consumed.
  while (true) {
    TableJsonPathElement element;
    if (consume_symbol("[")) {
      element.bracket = true;
      element.index = ORV_TRY(parse_expr());
      ORV_CHECK(expect_symbol("]"));
    } else if (!table.json_path.empty() && peek_symbol(".") && peek(1).kind == TokenKind::Word) {
      // Reached only when the path already has an element. A dot before the first bracket is left
      // unread, since it is not part of a path.
      advance();
      element.key = ORV_TRY(parse_identifier());
    } else {
      return {};
    }
    table.json_path.push_back(std::move(element));
  }
}

// Shared by the PIVOT aggregates, the PIVOT value list and the UNPIVOT column list.
ParseResult<ExprWithAlias> Parser::parse_expr_with_alias() {
  ExprWithAlias item;
  item.expr = ORV_TRY(parse_expr());
  // After AS the next token goes straight to parse_identifier. Without AS a word counts as an
  // alias only if it is not reserved, which is how FOR ends the aggregate list in SUM(x) FOR m
  // instead of naming the sum.
  if (parse_keyword("AS") || (peek().kind == TokenKind::Word && !is_reserved_for_column_alias(peek())))
    item.alias = ORV_TRY(parse_identifier());
  return item;
}

// Takes ownership of the table it wraps. The caller must have seen PIVOT and the parenthesis,
// because both are skipped unchecked.
ParseResult<Pivot> Parser::parse_pivot(TableFactor table) {
  advance();  // PIVOT
  advance();  // (
  Pivot p;
  p.table = std::move(table);
  do {
    p.aggregates.push_back(ORV_TRY(parse_expr_with_alias()));
  } while (consume_symbol(","));
  ORV_CHECK(expect_keyword("FOR"));
  // Only the name parts are kept, so a qualified column such as t.m is stored as its separate
  // parts.
  p.value_column = ORV_TRY(parse_object_name()).parts;
  ORV_CHECK(expect_keyword("IN"));
  ORV_CHECK(expect_symbol("("));
  // IN takes three forms, tried in this order: ANY with an optional sort, a subquery, or a list of
  // values. The list form does not touch p.source, so it relies on that field's initial value.
  if (parse_keyword("ANY")) {
    p.source = Pivot::Source::Any;
    if (parse_keywords({"ORDER", "BY"})) p.any_order = ORV_TRY(parse_order_by_list());
  } else if (peek_query_start()) {
    p.source = Pivot::Source::Subquery;
    p.subquery = ORV_TRY(parse_query());
  } else {
    do {
      p.values.push_back(ORV_TRY(parse_expr_with_alias()));
    } while (consume_symbol(","));
  }
  ORV_CHECK(expect_symbol(")"));
  // This clause sits between the parenthesis that closes the IN list and the one that closes PIVOT
  // itself, as in IN (1, 2) DEFAULT ON NULL (0)).
  if (parse_keywords({"DEFAULT", "ON", "NULL"})) {
    ORV_CHECK(expect_symbol("("));
    p.default_on_null = ORV_TRY(parse_expr());
    ORV_CHECK(expect_symbol(")"));
  }
  ORV_CHECK(expect_symbol(")"));
  // The alias names the pivoted result, so it is read after the outer parenthesis has closed.
  p.alias = ORV_TRY(parse_optional_table_alias());
  return p;
}

ParseResult<Unpivot> Parser::parse_unpivot(TableFactor table) {
  advance();  // UNPIVOT
  Unpivot u;
  u.table = std::move(table);
  // With neither option written, include_nulls keeps its initial value. The lookahead in
  // parse_table_suffixes tests INCLUDE or EXCLUDE alone, so a missing NULLS is caught by the
  // parenthesis check that follows.
  if (parse_keywords({"INCLUDE", "NULLS"})) u.include_nulls = true;
  else if (parse_keywords({"EXCLUDE", "NULLS"})) u.include_nulls = false;
  ORV_CHECK(expect_symbol("("));
  u.value = ORV_TRY(parse_expr());
  ORV_CHECK(expect_keyword("FOR"));
  u.name = ORV_TRY(parse_identifier());
  ORV_CHECK(expect_keyword("IN"));
  ORV_CHECK(expect_symbol("("));
  do {
    u.columns.push_back(ORV_TRY(parse_expr_with_alias()));
  } while (consume_symbol(","));
  // The first parenthesis closes the IN list and the second closes the whole clause.
  ORV_CHECK(expect_symbol(")"));
  ORV_CHECK(expect_symbol(")"));
  u.alias = ORV_TRY(parse_optional_table_alias());
  return u;
}

// --- MATCH_RECOGNIZE -----------------------------------------------------------

ParseResult<MatchRecognize> Parser::parse_match_recognize(TableFactor table) {
  // Both tokens were already matched by parse_table_suffixes.
  advance();  // MATCH_RECOGNIZE
  advance();  // (
  MatchRecognize m;
  m.table = std::move(table);
  // The clauses inside the parentheses have a fixed order. An optional one that comes too late is
  // not picked up and fails at the next required keyword, for example ORDER BY after MEASURES.
  if (parse_keywords({"PARTITION", "BY"})) m.partition_by = ORV_TRY(parse_expr_list());
  if (parse_keywords({"ORDER", "BY"})) m.order_by = ORV_TRY(parse_order_by_list());
  if (parse_keyword("MEASURES")) {
    do {
      Measure measure;
      measure.expr = ORV_TRY(parse_expr());
      // AS may be left out here, so the result is ignored; the alias after it is required.
      parse_keyword("AS");
      measure.alias = ORV_TRY(parse_identifier());
      m.measures.push_back(std::move(measure));
    } while (consume_symbol(","));
  }
  // Takes in both the rows-per-match option and AFTER MATCH SKIP, and consumes nothing when
  // neither is present.
  ORV_CHECK(parse_match_recognize_rows(m));
  ORV_CHECK(expect_keyword("PATTERN"));
  ORV_CHECK(expect_symbol("("));
  m.pattern = ORV_TRY(parse_row_pattern());
  ORV_CHECK(expect_symbol(")"));
  // Each subset gives one name to a group of pattern symbols, as in SUBSET u = (a, b).
  if (parse_keyword("SUBSET")) {
    do {
      SubsetDefinition subset;
      subset.name = ORV_TRY(parse_identifier());
      ORV_CHECK(expect_symbol("="));
      subset.symbols = ORV_TRY(parse_parenthesized_idents());
      m.subsets.push_back(std::move(subset));
    } while (consume_symbol(","));
  }
  // DEFINE is required and needs at least one definition, unlike MEASURES and SUBSET.
  ORV_CHECK(expect_keyword("DEFINE"));
  do {
    SymbolDefinition d;
    d.symbol = ORV_TRY(parse_identifier());
    ORV_CHECK(expect_keyword("AS"));
    d.definition = ORV_TRY(parse_expr());
    m.definitions.push_back(std::move(d));
  } while (consume_symbol(","));
  ORV_CHECK(expect_symbol(")"));
  m.alias = ORV_TRY(parse_optional_table_alias());
  return m;
}

// The rows-per-match and AFTER MATCH SKIP clauses.
ParseResult<void> Parser::parse_match_recognize_rows(MatchRecognize& m) {
  using R = MatchRecognize::RowsPerMatch;
  using S = MatchRecognize::Skip;
  // With neither spelling present, rows_per_match keeps its initial value.
  if (parse_keywords({"ONE", "ROW", "PER", "MATCH"})) {
    m.rows_per_match = R::OneRow;
  } else if (parse_keywords({"ALL", "ROWS", "PER", "MATCH"})) {
    // Set first as the plain form, then replaced if one of the three options for empty or
    // unmatched rows follows.
    m.rows_per_match = R::AllRows;
    if (parse_keywords({"SHOW", "EMPTY", "MATCHES"})) m.rows_per_match = R::AllRowsShowEmpty;
    else if (parse_keywords({"OMIT", "EMPTY", "MATCHES"})) m.rows_per_match = R::AllRowsOmitEmpty;
    else if (parse_keywords({"WITH", "UNMATCHED", "ROWS"})) m.rows_per_match = R::AllRowsWithUnmatched;
  }
  // Returning here leaves m.skip and m.skip_symbol as they were, so a missing clause looks the
  // same as the initial state.
  if (!parse_keywords({"AFTER", "MATCH", "SKIP"})) return {};
  if (parse_keywords({"PAST", "LAST", "ROW"})) {
    m.skip = S::PastLastRow;
    return {};
  }
  ORV_CHECK(expect_keyword("TO"));
  // Tried before any symbol name, because NEXT would otherwise be read as the symbol to skip to.
  if (parse_keywords({"NEXT", "ROW"})) {
    m.skip = S::ToNextRow;
    return {};
  }
  // SKIP TO b keeps this value, while SKIP TO LAST b changes it to ToLast. In both cases b is
  // stored in skip_symbol.
  m.skip = S::To;
  if (peek(1).kind == TokenKind::Word) {
    if (parse_keyword("FIRST")) m.skip = S::ToFirst;
    else if (parse_keyword("LAST")) m.skip = S::ToLast;
  }
  m.skip_symbol = ORV_TRY(parse_identifier());
  return {};
}

// pattern := concat { "|" concat }; each group nests one recursion level.
ParseResult<RowPattern> Parser::parse_row_pattern() {
  // Each parenthesised group comes back through this function, so the limit on nesting is enforced
  // here and nowhere else in the pattern grammar.
  RecursionScope scope(*this);
  if (!scope.ok()) return std::unexpected(recursion_limit_error());
  RowPattern first = ORV_TRY(parse_pattern_concat());
  // A pattern without | is returned as it is, with no one-item alternation around it. So a b | c
  // becomes an alternation of the concatenation a b and the symbol c.
  if (!peek_symbol("|")) return first;
  RowPattern alternation;
  alternation.kind = RowPattern::Kind::Alternation;
  alternation.items.push_back(std::move(first));
  while (consume_symbol("|")) alternation.items.push_back(ORV_TRY(parse_pattern_concat()));
  return alternation;
}

// Reads primaries with their quantifiers until a closing parenthesis, a | or the end of input. At
// least one primary is required, so an empty pattern or an empty branch such as (a | ) is an
// error.
ParseResult<RowPattern> Parser::parse_pattern_concat() {
  std::vector<RowPattern> items;
  do {
    RowPattern primary = ORV_TRY(parse_pattern_primary());
    // A quantifier binds to the single primary before it: in a b+ only b is wrapped in a
    // repetition.
    if (std::optional<PatternQuantifier> q = ORV_TRY(parse_pattern_quantifier())) {
      RowPattern repetition;
      repetition.kind = RowPattern::Kind::Repetition;
      repetition.items.push_back(std::move(primary));
      repetition.quantifier = *q;
      primary = std::move(repetition);
    }
    items.push_back(std::move(primary));
  } while (!peek_symbol(")") && !peek_symbol("|") && !at_end());
  // One element needs no concatenation node and is returned bare.
  if (items.size() == 1) return std::move(items[0]);
  RowPattern concat;
  concat.kind = RowPattern::Kind::Concat;
  concat.items = std::move(items);
  return concat;
}

ParseResult<PatternSymbol> Parser::parse_pattern_symbol() {
  PatternSymbol symbol;
  symbol.name = ORV_TRY(parse_identifier());
  return symbol;
}

// Plain symbols and the two anchors leave p.kind at its initial value and are told apart by the
// symbol's own kind. The other forms set p.kind.
ParseResult<RowPattern> Parser::parse_pattern_primary() {
  RowPattern p;
  const Token& t = peek();
  // The dollar sign arrives as a placeholder token rather than a symbol, so it is tested by token
  // kind and text.
  if (t.is_symbol("^") || (t.kind == TokenKind::Placeholder && t.text == "$")) {
    PatternSymbol anchor;
    // Decided before advance(), while t is still the current token.
    anchor.kind = t.is_symbol("^") ? PatternSymbol::Kind::Start : PatternSymbol::Kind::End;
    advance();
    p.symbols.push_back(anchor);
    return p;
  }
  // An exclusion opens with two separate tokens, { and -, and holds exactly one symbol here, as in
  // {- a -}.
  if (t.is_symbol("{") && peek_symbol("-", 1)) {
    advance();
    advance();
    p.kind = RowPattern::Kind::Exclude;
    p.symbols.push_back(ORV_TRY(parse_pattern_symbol()));
    ORV_CHECK(expect_symbol("-"));
    ORV_CHECK(expect_symbol("}"));
    return p;
  }
  // Without the parenthesis, PERMUTE falls through to the end of the function and is read as an
  // ordinary symbol name.
  if (t.is_keyword("PERMUTE") && peek_symbol("(", 1)) {
    advance();
    advance();
    p.kind = RowPattern::Kind::Permute;
    do {
      p.symbols.push_back(ORV_TRY(parse_pattern_symbol()));
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol(")"));
    return p;
  }
  if (consume_symbol("(")) {
    p.kind = RowPattern::Kind::Group;
    p.items.push_back(ORV_TRY(parse_row_pattern()));
    ORV_CHECK(expect_symbol(")"));
    return p;
  }
  // An empty group or branch ends up here, because a closing parenthesis or a | cannot start a
  // primary.
  if (t.kind != TokenKind::Word) return std::unexpected(expected("a row pattern"));
  p.symbols.push_back(ORV_TRY(parse_pattern_symbol()));
  return p;
}

// Returns an empty optional, with nothing consumed, when no quantifier follows. That is a normal
// result, separate from a syntax error.
ParseResult<std::optional<PatternQuantifier>> Parser::parse_pattern_quantifier() {
  using K = PatternQuantifier::Kind;
  using Out = std::optional<PatternQuantifier>;
  PatternQuantifier q;
  // parse_unsigned yields 64 bits, so a bound over 4294967295 is refused here before the cast
  // could cut it down to a different count.
  const auto bound = [this]() -> ParseResult<uint32_t> {
    const uint64_t n = ORV_TRY(parse_unsigned());
    if (n > std::numeric_limits<uint32_t>::max()) return std::unexpected(expected("a repetition count"));
    return static_cast<uint32_t>(n);
  };
  if (consume_symbol("*")) {
    q.kind = K::ZeroOrMore;
  } else if (consume_symbol("+")) {
    q.kind = K::OneOrMore;
  } else if (consume_symbol("?")) {
    q.kind = K::AtMostOne;
  } else if (peek_symbol("{") && (peek(1).kind == TokenKind::Number || peek_symbol(",", 1))) {
    // The forms are {2} for Exactly, {2,} for AtLeast, {2,5} for Range and {,5} for AtMost. The
    // lookahead wants a number or a comma after the brace, so in a {- b -} the brace is left to
    // start the next primary.
    advance();
    if (consume_symbol(",")) {
      q.kind = K::AtMost;
      q.high = ORV_TRY(bound());
    } else {
      q.low = ORV_TRY(bound());
      q.kind = K::Exactly;
      if (consume_symbol(",")) {
        q.kind = K::AtLeast;
        // A closing brace right after the comma means there is no upper bound, so q.high is left
        // alone.
        if (!peek_symbol("}")) {
          q.kind = K::Range;
          q.high = ORV_TRY(bound());
        }
      }
    }
    ORV_CHECK(expect_symbol("}"));
  } else {
    return Out{};
  }
  // A ? after a complete quantifier makes it reluctant, as in a{2,5}?. This has to come after the
  // branches above, where a first ? means at most one.
  q.reluctant = consume_symbol("?");
  return Out{q};
}

// --- XMLTABLE and OPENJSON -----------------------------------------------------

// XMLTABLE( told from a table function of that name by XMLNAMESPACES first
// or a PASSING between its parentheses, without parsing the arguments twice.
bool Parser::peek_xml_table() const noexcept {
  if (!peek_keyword("XMLTABLE") || !peek_symbol("(", 1)) return false;
  // Counting from the current token, 0 is XMLTABLE, 1 the parenthesis and 2 the first word inside.
  // XMLNAMESPACES( in that place settles the question without a search for PASSING.
  if (peek_keyword("XMLNAMESPACES", 2) && peek_symbol("(", 3)) return true;
  return peek_top_level_keyword("PASSING");
}

namespace {

// Consumes nothing when it returns Unspecified. It is called once before and once after the
// argument list, since the mechanism may be written in either place.
XmlPassingMechanism parse_passing_mechanism(Parser& p) {
  if (p.parse_keywords({"BY", "REF"})) return XmlPassingMechanism::ByRef;
  if (p.parse_keywords({"BY", "VALUE"})) return XmlPassingMechanism::ByValue;
  return XmlPassingMechanism::Unspecified;
}

}  // namespace

// Relies on peek_xml_table having matched the first two tokens, which are skipped unchecked.
ParseResult<XmlTable> Parser::parse_xml_table() {
  advance();  // XMLTABLE
  advance();  // (
  XmlTable x;
  if (parse_keyword("XMLNAMESPACES")) {
    ORV_CHECK(expect_symbol("("));
    do {
      XmlNamespace ns;
      // A default namespace has a URI and no name, so ns.name stays empty. The other entries must
      // have AS and a name.
      if (parse_keyword("DEFAULT")) {
        ns.uri = ORV_TRY(parse_expr());
      } else {
        ns.uri = ORV_TRY(parse_expr());
        ORV_CHECK(expect_keyword("AS"));
        ns.name = ORV_TRY(parse_identifier());
      }
      x.namespaces.push_back(std::move(ns));
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol(")"));
    // The comma separates the namespace list from the row expression and is required once
    // XMLNAMESPACES was written.
    ORV_CHECK(expect_symbol(","));
  }
  x.row_expression = ORV_TRY(parse_expr());
  ORV_CHECK(expect_keyword("PASSING"));
  x.passing_before = parse_passing_mechanism(*this);
  do {
    XmlPassingArgument arg;
    arg.expr = ORV_TRY(parse_expr());
    if (parse_keyword("AS")) arg.alias = ORV_TRY(parse_identifier());
    x.passing.push_back(std::move(arg));
  } while (consume_symbol(","));
  x.passing_after = parse_passing_mechanism(*this);
  ORV_CHECK(expect_keyword("COLUMNS"));
  do {
    x.columns.push_back(ORV_TRY(parse_xml_table_column()));
  } while (consume_symbol(","));
  ORV_CHECK(expect_symbol(")"));
  x.alias = ORV_TRY(parse_optional_table_alias());
  return x;
}

// Column options come in any order, each at most once.
ParseResult<XmlTableColumn> Parser::parse_xml_table_column() {
  XmlTableColumn c;
  c.name = ORV_TRY(parse_identifier());
  // An ordinality column has neither type nor options, so it is finished here. The test must come
  // before parse_data_type, which would otherwise be given FOR as a type.
  if (parse_keywords({"FOR", "ORDINALITY"})) {
    c.for_ordinality = true;
    return c;
  }
  c.type = ORV_TRY(parse_data_type());
  // Lasts until the column is returned. In DEFAULT 0 NOT NULL the expression ends after 0, and the
  // next pass of the loop reads NOT NULL as the column's own option.
  ColumnOptionScope options(column_definition_);
  while (true) {
    // Each test first checks that its option is still unset, so a repeated one matches nothing and
    // ends the column; the caller then fails on the leftover word. NULL and NOT NULL share one
    // field, so writing both is refused as well.
    if (!c.path && parse_keyword("PATH")) c.path = ORV_TRY(parse_expr());
    else if (!c.default_value && parse_keyword("DEFAULT")) c.default_value = ORV_TRY(parse_expr());
    else if (!c.nullable && parse_keywords({"NOT", "NULL"})) c.nullable = false;
    else if (!c.nullable && parse_keyword("NULL")) c.nullable = true;
    else return c;
  }
}

// The caller must have seen both the word and the parenthesis, because they are skipped unchecked.
ParseResult<OpenJsonTable> Parser::parse_open_json() {
  advance();  // OPENJSON
  advance();  // (
  OpenJsonTable o;
  o.json_expr = ORV_TRY(parse_expr());
  if (consume_symbol(",")) o.path = ORV_TRY(parse_literal());
  ORV_CHECK(expect_symbol(")"));
  // WITH counts only when a parenthesis follows; otherwise it is left for the enclosing grammar.
  if (peek_keyword("WITH") && peek_symbol("(", 1)) {
    advance();
    advance();
    do {
      OpenJsonColumn c;
      c.name = ORV_TRY(parse_identifier());
      c.type = ORV_TRY(parse_data_type());
      // The column path has no keyword of its own and is recognised by its string token, as in id
      // int '$.id'.
      if (peek().kind == TokenKind::String) c.path = ORV_TRY(parse_literal());
      c.as_json = parse_keywords({"AS", "JSON"});
      o.columns.push_back(std::move(c));
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol(")"));
  }
  // Read after the WITH list, so the alias follows the column definitions when there are any.
  o.alias = ORV_TRY(parse_optional_table_alias());
  return o;
}

}  // namespace orvanta::sql::parser
