// The recursive-descent SQL parser.
//
// A Parser reads one token list under one dialect. Nesting of statements,
// queries and expressions is limited to kDefaultRecursionLimit levels, and the
// height of every tree it builds to kMaxTreeDepth (loops such as a long chain
// of + count as well); both fail with the recursion-limit error. A long run of
// one AND or OR operator is built as a balanced tree, whose height grows with
// the logarithm of its terms: the operators are associative, and the terms
// still stand (and are evaluated) left to right.
//
// Not thread-safe; create one per parse. The dialect must outlive the parser.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/parser_error.h"
#include "sql/parser/token.h"

namespace orvanta::sql::parser {

class Dialect;
class TokenStream;

class Parser {
 public:
  static constexpr uint32_t kDefaultRecursionLimit = 50;

  // `tokens` must end with an Eof token and hold no trivia.
  Parser(const Dialect& dialect, std::vector<Token> tokens, uint32_t recursion_limit = kDefaultRecursionLimit);
  // Takes tokens from `source` as it needs them; parse_statements releases
  // those of each finished statement, so a script of any length is parsed
  // holding the tokens of about one statement. `source` must outlive the
  // parser.
  Parser(const Dialect& dialect, TokenStream& source, uint32_t recursion_limit = kDefaultRecursionLimit);

  const Dialect& dialect() const noexcept { return dialect_; }

  // --- token navigation (also used by dialect hooks) -----------------------
  const Token& peek(size_t ahead = 0) const noexcept;
  const Token& advance() noexcept;
  size_t index() const noexcept { return pos_; }
  void reset(size_t index) noexcept { pos_ = index; }
  bool at_end() const noexcept { return peek().kind == TokenKind::Eof; }
  bool peek_keyword(const char* kw, size_t ahead = 0) const noexcept { return peek(ahead).is_keyword(kw); }
  bool peek_symbol(const char* s, size_t ahead = 0) const noexcept { return peek(ahead).is_symbol(s); }
  bool parse_keyword(const char* kw) noexcept;
  // Consumes all of `kws` in order, or nothing.
  bool parse_keywords(std::initializer_list<const char*> kws) noexcept;
  bool consume_symbol(const char* s) noexcept;
  ParseResult<void> expect_keyword(const char* kw);
  ParseResult<void> expect_symbol(const char* s);
  // "Expected: <what>, found: <token>" at the next token.
  ParserError expected(std::string_view what) const;
  bool in_column_definition() const noexcept { return column_definition_; }
  // Under the generic dialect, which reads the foreign clauses and forms the
  // engine refuses by name.
  bool generic() const noexcept;
  // Two tokens are written without white space between them.
  bool adjacent(size_t ahead) const noexcept { return peek(ahead).end == peek(ahead + 1).offset; }

  // --- grammar entry points -------------------------------------------------
  ParseResult<std::vector<Statement>> parse_statements();
  ParseResult<Statement> parse_statement();
  ParseResult<Query> parse_query();
  ParseResult<Expr> parse_expr();
  ParseResult<Expr> parse_subexpr(uint8_t precedence);
  ParseResult<Ident> parse_identifier();
  ParseResult<ObjectName> parse_object_name();
  ParseResult<DataType> parse_data_type();

  // Wraps a node into an Expr, setting its height and enforcing kMaxTreeDepth.
  ParseResult<Expr> make_expr(ExprNode node);
  // Binding power of the next token: the dialect's answer or the default.
  uint8_t next_precedence() const;
  uint8_t default_next_precedence() const;
  // "|>" under the generic dialect, whose tokenizer yields "|" and ">".
  bool peek_pipe() const noexcept;

 private:
  friend class RecursionScope;
  friend class DepthFrame;

  // statements
  ParseResult<Statement> parse_statement_inner();
  ParseResult<Statement> parse_create();
  ParseResult<Statement> parse_insert();
  ParseResult<Statement> parse_update();
  ParseResult<Statement> parse_delete();
  ParseResult<Statement> parse_create_table(bool or_replace, bool temporary);
  ParseResult<Statement> parse_create_index(bool unique);
  ParseResult<Statement> parse_create_view(bool or_replace, bool temporary, bool materialized);
  ParseResult<Statement> parse_create_trigger(bool or_replace, bool temporary, bool is_constraint);
  ParseResult<Statement> parse_alter_table();
  ParseResult<Statement> parse_drop();
  ParseResult<Statement> parse_truncate();
  ParseResult<Statement> parse_begin();
  ParseResult<Statement> parse_commit(bool end_spelling);
  ParseResult<Statement> parse_rollback();
  ParseResult<Statement> parse_set();
  ParseResult<Statement> parse_show();
  ParseResult<Statement> parse_explain(bool describe);
  ParseResult<std::vector<TransactionMode>> parse_transaction_modes();
  TransactionKeyword parse_transaction_keyword();
  ParseResult<ColumnDef> parse_column_def();
  ParseResult<std::optional<ColumnOptionDef>> parse_column_option();
  ParseResult<TableConstraint> parse_table_constraint();
  bool peek_table_constraint() const noexcept;
  ParseResult<std::optional<ReferentialAction>> parse_referential_action();
  ParseResult<void> parse_references(ObjectName& table, std::vector<Ident>& columns,
                                     std::optional<ReferentialAction>& on_delete,
                                     std::optional<ReferentialAction>& on_update);
  ConstraintCharacteristics parse_characteristics();
  ParseResult<AlterTableOperation> parse_alter_operation();
  ParseResult<Assignment> parse_assignment();
  ParseResult<std::vector<SelectItem>> parse_returning();
  ParseResult<std::vector<Ident>> parse_parenthesized_idents();
  ParseResult<std::optional<bool>> parse_cascade_option();
  ParseResult<Expr> parse_word_or_expr();

  // queries
  ParseResult<With> parse_with();
  ParseResult<SetExpr> parse_query_body(uint8_t precedence);
  ParseResult<SetExpr> parse_query_primary();
  ParseResult<Select> parse_select();
  ParseResult<Values> parse_values();
  ParseResult<void> parse_query_tail(Query& query);
  ParseResult<SelectItem> parse_select_item();
  ParseResult<WildcardOptions> parse_wildcard_options();
  ParseResult<TableWithJoins> parse_table_with_joins();
  ParseResult<TableFactor> parse_table_factor();
  ParseResult<TableFactor> parse_table_primary();
  ParseResult<std::optional<TableAlias>> parse_optional_table_alias();
  ParseResult<std::optional<TableSample>> parse_optional_sample();
  ParseResult<JsonTable> parse_json_table();
  ParseResult<std::vector<JsonTableColumn>> parse_json_table_columns();
  ParseResult<std::optional<JsonTableOnClause>> parse_json_table_on(const char* what);
  ParseResult<OrderByExpr> parse_order_by_expr();
  ParseResult<std::vector<OrderByExpr>> parse_order_by_list();
  ParseResult<std::vector<Expr>> parse_expr_list();
  bool peek_query_start(size_t ahead = 0) const noexcept;
  bool peek_top_level_keyword(const char* keyword) const noexcept;

  // expressions
  ParseResult<Expr> parse_prefix();
  ParseResult<Expr> parse_infix(Expr left, uint8_t precedence);
  // The AND or OR at the cursor when it joins a chain of that operator (not
  // one followed by a quantifier such as ANY (...)); none otherwise.
  std::optional<BinOp> logical_chain_operator() const;
  // One run of terms joined by one AND / OR operator, as one tree.
  ParseResult<Expr> fold_logical_run(std::vector<Expr> terms, BinOp op);
  ParseResult<Expr> parse_word_prefix();
  ParseResult<Expr> parse_identifier_chain();
  ParseResult<Expr> parse_parenthesized_prefix();
  ParseResult<Expr> parse_function_call(ObjectName name);
  ParseResult<FunctionArguments> parse_function_arguments();
  ParseResult<FunctionArg> parse_function_arg();
  ParseResult<WindowSpec> parse_window_spec();
  ParseResult<WindowFrameBound> parse_frame_bound();
  ParseResult<Expr> parse_case();
  ParseResult<Expr> parse_cast(CastKind kind);
  ParseResult<Expr> parse_extract();
  ParseResult<Expr> parse_ceil_floor(bool floor);
  ParseResult<Expr> parse_substring();
  ParseResult<Expr> parse_trim();
  ParseResult<Expr> parse_overlay();
  ParseResult<Expr> parse_interval();
  ParseResult<Expr> parse_typed_string();
  ParseResult<DateTimeField> parse_datetime_field();
  bool peek_datetime_field() const noexcept;
  ParseResult<Expr> parse_is(Expr left);
  ParseResult<Expr> parse_in(Expr left, bool negated);
  ParseResult<Expr> parse_between(Expr left, bool negated);
  ParseResult<Expr> parse_like(Expr left, bool negated);
  ParseResult<Expr> parse_binary(Expr left, BinaryOperator op, uint8_t precedence);
  ParseResult<Literal> parse_literal();
  ParseResult<Expr> parse_grouping_element();

  // types
  ParseResult<std::optional<uint64_t>> parse_optional_precision();
  ParseResult<uint64_t> parse_unsigned();

  // foreign clauses and forms (generic dialect)
  std::vector<std::string> take_hints();
  bool peek_foreign_clause_word() const noexcept;
  ParseResult<std::vector<Setting>> parse_settings();
  ParseResult<void> parse_foreign_query_tail(Query& query);
  ParseResult<ForClause> parse_for_clause();
  ParseResult<PipeOperator> parse_pipe_operator();
  ParseResult<std::optional<WithFill>> parse_with_fill();
  ParseResult<Interpolate> parse_interpolate();
  ParseResult<std::vector<Expr>> parse_limit_by();
  void parse_select_modifiers(Select& select);
  ParseResult<void> parse_select_head(Select& select);
  ParseResult<SelectInto> parse_select_into();
  ParseResult<void> parse_from_list(Select& select);
  ParseResult<void> parse_select_tail(Select& select);
  ParseResult<void> parse_lateral_views(Select& select);
  ParseResult<void> parse_connect_by(Select& select);
  ParseResult<void> parse_table_version_and_partitions(NamedTable& table);
  ParseResult<void> parse_table_hints(NamedTable& table);
  ParseResult<void> parse_index_hints(NamedTable& table);
  ParseResult<std::optional<Expr>> parse_foreign_word_prefix();

  // FROM sources beyond tables and subqueries
  bool peek_xml_table() const noexcept;
  ParseResult<TableFactor> parse_table_suffixes(TableFactor table);
  ParseResult<void> parse_table_json_path(NamedTable& table);
  ParseResult<ExprWithAlias> parse_expr_with_alias();
  ParseResult<Pivot> parse_pivot(TableFactor table);
  ParseResult<Unpivot> parse_unpivot(TableFactor table);
  ParseResult<MatchRecognize> parse_match_recognize(TableFactor table);
  ParseResult<void> parse_match_recognize_rows(MatchRecognize& m);
  ParseResult<RowPattern> parse_row_pattern();
  ParseResult<RowPattern> parse_pattern_concat();
  ParseResult<RowPattern> parse_pattern_primary();
  ParseResult<std::optional<PatternQuantifier>> parse_pattern_quantifier();
  ParseResult<PatternSymbol> parse_pattern_symbol();
  ParseResult<XmlTable> parse_xml_table();
  ParseResult<XmlTableColumn> parse_xml_table_column();
  ParseResult<OpenJsonTable> parse_open_json();
  bool peek_convert_form() const noexcept;
  ParseResult<Expr> parse_dictionary();
  ParseResult<std::optional<Expr>> parse_lambda();
  ParseResult<bool> parse_foreign_arg_clause(FunctionArgClause& clause);
  ParseResult<void> parse_foreign_insert_clauses(Insert& insert);
  ParseResult<Statement> parse_grant(bool revoke);
  ParseResult<Statement> parse_copy();
  ParseResult<Statement> parse_merge();
  ParseResult<MergeClause> parse_merge_clause();

  // depth bookkeeping
  ParseResult<void> note_depth(uint32_t depth);

  // Pulls tokens from the source until token `index` is held or the source
  // is done.
  void fill_to(size_t index) const;
  // Drops the tokens before the current one (between statements only: no
  // reference into tokens_ and no saved index may reach before it).
  void release_consumed();

  const Dialect& dialect_;
  // Tokens [base_, base_ + size) of the text; a deque, so that pulling more
  // keeps references to held tokens valid.
  mutable std::deque<Token> tokens_;
  size_t base_ = 0;
  TokenStream* source_ = nullptr;
  mutable bool source_done_ = true;
  size_t pos_ = 0;
  uint32_t remaining_depth_;
  bool column_definition_ = false;
  bool connect_by_ = false;  // inside CONNECT BY / START WITH: PRIOR is an operator
  // Optimizer hints removed from the token list, each with the index of the
  // token it was written before.
  mutable std::vector<std::pair<size_t, std::string>> hints_;
  std::vector<uint32_t> frames_;  // max height seen per open query / SELECT
};

// Consumes one recursion level for its lifetime. `ok()` is false when the
// limit was already reached (nothing is consumed then).
class RecursionScope {
 public:
  explicit RecursionScope(Parser& parser) noexcept;
  ~RecursionScope();
  RecursionScope(const RecursionScope&) = delete;
  RecursionScope& operator=(const RecursionScope&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  Parser& parser_;
  bool ok_;
};

// Collects the height of every node built while it is open.
class DepthFrame {
 public:
  explicit DepthFrame(Parser& parser);
  ~DepthFrame();
  DepthFrame(const DepthFrame&) = delete;
  DepthFrame& operator=(const DepthFrame&) = delete;
  uint32_t max() const noexcept;

 private:
  Parser& parser_;
};

}  // namespace orvanta::sql::parser
