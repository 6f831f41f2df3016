// Internal: the SQL text writer shared by the rendering files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/ast.h"

namespace orvanta::sql::parser {

// Builds SQL text piece by piece in one string. Both stream operators append at the end of `out`
// and return the writer, so calls chain and the order of calls is the order of the text. The node
// methods return nothing and take their nodes by const reference, so a caller gets its text from
// `out` once the last call is done.
class SqlWriter {
 public:
  // Starts empty and is not cleared by the stream operators, so a second text written through the
  // same writer lands after the first.
  std::string out;

  // Copies the bytes as they are, with no quoting, escaping or separating space; a view of a
  // temporary is fine, since nothing keeps it after the call.
  SqlWriter& operator<<(std::string_view s) {
    out.append(s);
    return *this;
  }
  // An integer argument converts to char and picks this overload: `w << 65` appends "A", not "65".
  // Turn numbers into text first.
  SqlWriter& operator<<(char c) {
    out.push_back(c);
    return *this;
  }

  void ident(const Ident& id);
  void object_name(const ObjectName& name);
  void idents(const std::vector<Ident>& ids);  // a, b, c
  void literal(const Literal& lit);
  void quoted(std::string_view text, char quote);
  void data_type(const DataType& type);
  void datetime_field(const DateTimeField& field);
  void expr(const Expr& e);
  void exprs(const std::vector<Expr>& list);  // a, b, c
  void order_by_expr(const OrderByExpr& o);
  void order_by_list(const std::vector<OrderByExpr>& list);
  void function(const Function& f);
  void function_arguments(const FunctionArguments& args);
  void function_arg(const FunctionArg& arg);
  void window_spec(const WindowSpec& spec);
  void frame_bound(const WindowFrameBound& bound);
  void query(const Query& q);
  void set_expr(const SetExpr& s);
  void select(const Select& s);
  void select_head(const Select& s);
  void select_into(const SelectInto& into);
  void select_tail(const Select& s);
  void select_item(const SelectItem& item);
  void select_items(const std::vector<SelectItem>& items);
  void table_with_joins(const TableWithJoins& twj);
  void table_factor(const TableFactor& f);
  // Takes the optional itself, so an absent alias is a valid argument.
  void table_alias(const std::optional<TableAlias>& alias);
  void json_table_columns(const std::vector<JsonTableColumn>& columns);
  void table_json_path(const std::vector<TableJsonPathElement>& path);
  void expr_with_alias(const ExprWithAlias& item);
  void pivot(const Pivot& p);
  void unpivot(const Unpivot& u);
  void match_recognize(const MatchRecognize& m);
  void row_pattern(const RowPattern& p);
  void xml_table(const XmlTable& x);
  void open_json(const OpenJsonTable& o);
  void statement(const Statement& s);
  void assignment(const Assignment& a);
  void assignments(const std::vector<Assignment>& list);
  void settings(const std::vector<Setting>& list);
  void pipe_operator(const PipeOperator& p);
  void for_clause(const ForClause& f);
  void hints(const std::vector<std::string>& list);
  void column_def(const ColumnDef& c);
  void column_option(const ColumnOptionDef& o);
  void characteristics(const ConstraintCharacteristics& c);
  void table_constraint(const TableConstraint& c);
  // The two actions share one type, so swapping them still compiles; keep delete before update.
  void references(const ObjectName& table, const std::vector<Ident>& columns,
                  const std::optional<ReferentialAction>& on_delete,
                  const std::optional<ReferentialAction>& on_update);
  void alter_operation(const AlterTableOperation& op);
  void grant(const Grant& g);
  void copy(const Copy& c);
  void merge(const Merge& m);
  void transaction_modes(const std::vector<TransactionMode>& modes);
  void index_method(const IndexMethod& m);
  void join_constraint(const JoinConstraint& c);
};

std::string_view datetime_field_keyword(DateTimeFieldKind kind);

}  // namespace orvanta::sql::parser
