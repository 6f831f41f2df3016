// Debug renderings of Expr, the query records and Statement.
#include "sql/frontend/tree_debug.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "sql/frontend/expr.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/value/value.h"
#include "sql/value/value_debug.h"

namespace orvanta::sql::frontend {
namespace {

const char* collation_name(Collation c) {
  switch (c) {
    case Collation::Binary: return "Binary";
    case Collation::NoCase: return "NoCase";
    case Collation::Rtrim: return "Rtrim";
    case Collation::IntervalLength: return "IntervalLength";
  }
  return "?";
}

// Appends the rendering of a tree; records open with `record` and close with
// `close`, each field announced by `field`.
class Writer {
 public:
  std::string out;

  void text(std::string_view s) { append_debug_quoted(out, s); }

  void record(std::string_view name) {
    out += name;
    first_.push_back(true);
  }
  void field(std::string_view name) {
    out += first_.back() ? " { " : ", ";
    first_.back() = false;
    out += name;
    out += ": ";
  }
  void close() {
    if (!first_.back()) out += " }";
    first_.pop_back();
  }

  // Name(...) around one rendered value.
  template <class F>
  void tuple(std::string_view name, F&& inner) {
    out += name;
    out += '(';
    inner();
    out += ')';
  }

  void put(bool b) { out += b ? "true" : "false"; }
  void put(std::size_t n) { fmt::format_to(std::back_inserter(out), "{}", n); }
  void put(std::int32_t n) { fmt::format_to(std::back_inserter(out), "{}", n); }
  void put(const std::string& s) { text(s); }
  void put(Collation c) { out += collation_name(c); }
  void put(DataType t) { out += t.to_string(); }
  void put(BinaryOperator op) { out += binary_operator_name(op); }
  void put(UnaryOperator op) { out += unary_operator_name(op); }
  void put(Quantifier q) { out += q == Quantifier::Any ? "Any" : "All"; }
  void put(const Value& v) { out += value_debug_string(v); }
  void put(const Expr& e);
  void put(const OrderByItem& item);
  void put(const WindowSpec& spec);
  void put(const WindowFrame& frame);
  void put(const FrameBound& bound);
  void put(const SelectItem& item);
  void put(const SelectStmt& s);
  void put(const DerivedTable& d);
  void put(const JsonTableSpec& j);
  void put(const JsonTableColumn& c);
  void put(const TableRef& t);
  void put(const JoinClause& j);
  void put(const CompoundSelect& c);
  void put(const QueryBody& b);
  void put(const SelectQuery& q);
  void put(const CteDefinition& c);
  void put(const Statement& s);
  void put(const ColumnSpec& c);
  void put(const ForeignKeyDef& f);
  void put(ForeignKeyAction a);
  void put(const UniqueIndexDef& u);
  void put(const TableCheckConstraint& c);
  void put(const IndexKind& k);
  void put(const TriggerEvent& e);
  void put(const TransitionTables& t);
  void put(const AlterTableOp& op);
  void put(const InsertStmt& s);
  void put(const InsertSource& s);
  void put(const OnConflictClause& c);
  void put(const ConflictTarget& t);
  void put(const ConflictAction& a);
  void put(const UpdateStmt& s);
  void put(const DeleteStmt& s);
  void put(const TimeZoneSetting& z);
  void put(const CreateTableStmt& s);
  void put(const DropTableStmt& s);
  void put(const CreateIndexStmt& s);
  void put(const DropIndexStmt& s);
  void put(const CreateViewStmt& s);
  void put(const DropViewStmt& s);
  void put(const CreateMatviewStmt& s);
  void put(const RefreshMatviewStmt& s);
  void put(const DropMatviewStmt& s);
  void put(const CreateTriggerStmt& s);
  void put(const DropTriggerStmt& s);
  void put(const AlterTableStmt& s);
  void put(const TruncateStmt& s);
  template <class T>
  void put(const Boxed<T>& b) {
    put_boxed(b);
  }
  template <class T>
  void put_payload(const T& p) {
    put(p);
  }
  void put(const Assignment& a) {
    out += '(';
    put(a.first);
    out += ", ";
    put(a.second);
    out += ')';
  }
  void put(const std::pair<Expr, Expr>& p) {
    out += '(';
    put(p.first);
    out += ", ";
    put(p.second);
    out += ')';
  }

  template <class T>
  void put(const std::optional<T>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    put(*o);
    out += ')';
  }
  template <class T>
  void put(const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      put(v[i]);
    }
    out += ']';
  }
  template <class T>
  void put_boxed(const Boxed<T>& b) {
    if (!b) {
      out += "None";
      return;
    }
    put(*b);
  }
  // An optional child held in a Box prints as an optional.
  template <class T>
  void put_optional_box(const Boxed<T>& b) {
    if (!b) {
      out += "None";
      return;
    }
    out += "Some(";
    put(*b);
    out += ')';
  }

  template <class T>
  void f(std::string_view name, const T& value) {
    field(name);
    put(value);
  }
  template <class T>
  void f_opt(std::string_view name, const Boxed<T>& value) {
    field(name);
    put_optional_box(value);
  }

 private:
  std::vector<bool> first_;
};

void Writer::put(const Expr& e) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Literal>) {
          tuple("Literal", [&] { put(n.value); });
        } else if constexpr (std::is_same_v<T, Expr::BoundColumn>) {
          record("BoundColumn");
          f("value", n.value);
          f("collation", n.collation);
          close();
        } else if constexpr (std::is_same_v<T, Expr::InputRef>) {
          record("InputRef");
          f("index", n.index);
          f("collation", n.collation);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Column>) {
          tuple("Column", [&] { put(n.name); });
        } else if constexpr (std::is_same_v<T, Expr::QualifiedColumn>) {
          record("QualifiedColumn");
          f("table", n.table);
          f("column", n.column);
          close();
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          record("BinaryOp");
          f("left", n.left);
          f("op", n.op);
          f("right", n.right);
          close();
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp>) {
          record("UnaryOp");
          f("op", n.op);
          f("expr", n.expr);
          close();
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          tuple("IsNull", [&] { put(n.expr); });
        } else if constexpr (std::is_same_v<T, Expr::IsNotNull>) {
          tuple("IsNotNull", [&] { put(n.expr); });
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          record("Function");
          f("name", n.name);
          f("args", n.args);
          f("distinct", n.distinct);
          f_opt("filter", n.filter);
          close();
        } else if constexpr (std::is_same_v<T, Expr::CountStar>) {
          out += "CountStar";
        } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
          record("InSubquery");
          f("expr", n.expr);
          f("subquery", n.subquery);
          f("negated", n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          record("InList");
          f("expr", n.expr);
          f("list", n.list);
          f("negated", n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Exists>) {
          record("Exists");
          f("subquery", n.subquery);
          f("negated", n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::ScalarSubquery>) {
          tuple("ScalarSubquery", [&] { put(n.subquery); });
        } else if constexpr (std::is_same_v<T, Expr::InSet>) {
          record("InSet");
          f("expr", n.expr);
          field("values");
          // Hash order is arbitrary: print the members sorted by their rendering.
          std::vector<std::string> members;
          for (const Value& v : n.values) members.push_back(value_debug_string(v));
          std::sort(members.begin(), members.end());
          out += '{';
          for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + members[i];
          out += '}';
          field("families");
          fmt::format_to(std::back_inserter(out), "ConversionFamilies({})", n.families.bits);
          f("has_null", n.has_null);
          f("negated", n.negated);
          f("collation", n.collation);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          record("Between");
          f("expr", n.expr);
          f("low", n.low);
          f("high", n.high);
          f("negated", n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
          record("IsDistinctFrom");
          f("left", n.left);
          f("right", n.right);
          f("negated", n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          record("Like");
          f("expr", n.expr);
          f("pattern", n.pattern);
          f_opt("escape", n.escape);
          f("negated", n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          record("Case");
          f_opt("operand", n.operand);
          f("conditions", n.conditions);
          f_opt("else_result", n.else_result);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          tuple("Coalesce", [&] { put(n.args); });
        } else if constexpr (std::is_same_v<T, Expr::Cast>) {
          record("Cast");
          f("expr", n.expr);
          f("data_type", n.data_type);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Parameter>) {
          tuple("Parameter", [&] { put(n.index); });
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          record("WindowFunction");
          f("name", n.name);
          f("args", n.args);
          f("spec", n.spec);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Collate>) {
          record("Collate");
          f("expr", n.expr);
          f("collation", n.collation);
          close();
        } else if constexpr (std::is_same_v<T, Expr::TypedNullRecord>) {
          tuple("TypedNullRecord", [&] { put(n.type_name); });
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          tuple("ArrayLiteral", [&] { put(n.elements); });
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          record("Quantified");
          f("left", n.left);
          f("op", n.op);
          f("quantifier", n.quantifier);
          field("right");
          if (const auto* sub = std::get_if<Expr::Quantified::Subquery>(&n.right)) {
            tuple("Subquery", [&] { put(sub->query); });
          } else {
            tuple("Array", [&] { put(std::get<Expr::Quantified::Array>(n.right).expr); });
          }
          close();
        }
      },
      e.node);
}

void Writer::put(const OrderByItem& item) {
  record("OrderByItem");
  f("expr", item.expr);
  f("descending", item.descending);
  f("nulls_first", item.nulls_first);
  f("output_ordinal", item.output_ordinal);
  f("output_name", item.output_name);
  close();
}

void Writer::put(const WindowSpec& spec) {
  record("WindowSpec");
  f("partition_by", spec.partition_by);
  f("order_by", spec.order_by);
  f("frame", spec.frame);
  close();
}

void Writer::put(const WindowFrame& frame) {
  record("WindowFrame");
  field("units");
  switch (frame.units) {
    case WindowFrameUnits::Rows: out += "Rows"; break;
    case WindowFrameUnits::Range: out += "Range"; break;
    case WindowFrameUnits::Groups: out += "Groups"; break;
  }
  f("start", frame.start);
  f("end", frame.end);
  close();
}

void Writer::put(const FrameBound& bound) {
  switch (bound.kind) {
    case FrameBound::Kind::UnboundedPreceding: out += "UnboundedPreceding"; return;
    case FrameBound::Kind::Preceding: tuple("Preceding", [&] { put(bound.offset); }); return;
    case FrameBound::Kind::CurrentRow: out += "CurrentRow"; return;
    case FrameBound::Kind::Following: tuple("Following", [&] { put(bound.offset); }); return;
    case FrameBound::Kind::UnboundedFollowing: out += "UnboundedFollowing"; return;
  }
}

void Writer::put(const SelectItem& item) {
  if (const auto* e = item.expression()) {
    record("Expr");
    f("expr", e->expr);
    f("alias", e->alias);
    close();
  } else if (std::holds_alternative<SelectItem::AllColumns>(item.item)) {
    out += "AllColumns";
  } else if (std::holds_alternative<SelectItem::AllFromNew>(item.item)) {
    out += "AllFromNew";
  } else {
    out += "AllFromOld";
  }
}

void Writer::put(const SelectStmt& s) {
  record("SelectStmt");
  f("columns", s.columns);
  f("from", s.from);
  f("from_alias", s.from_alias);
  f("from_subquery", s.from_subquery);
  f("from_args", s.from_args);
  f("from_json_table", s.from_json_table);
  f("joins", s.joins);
  f("distinct", s.distinct);
  f("where_clause", s.where_clause);
  f("order_by", s.order_by);
  f("limit", s.limit);
  f("offset", s.offset);
  f("group_by", s.group_by);
  f("having", s.having);
  close();
}

void Writer::put(const DerivedTable& d) {
  record("DerivedTable");
  f("query", d.query);
  f("lateral", d.lateral);
  f("alias", d.alias);
  close();
}

void Writer::put(const JsonTableSpec& j) {
  record("JsonTableSpec");
  f("source", j.source);
  f("root_path", j.root_path);
  f("columns", j.columns);
  close();
}

void Writer::put(const JsonTableColumn& c) {
  if (const auto* n = std::get_if<JsonTableColumn::Named>(&c.column)) {
    record("Named");
    f("name", n->name);
    f("ty", n->ty);
    f("path", n->path);
    f("exists", n->exists);
    close();
  } else if (const auto* o = std::get_if<JsonTableColumn::Ordinality>(&c.column)) {
    record("Ordinality");
    f("name", o->name);
    close();
  } else {
    const auto& nested = std::get<JsonTableColumn::Nested>(c.column);
    record("Nested");
    f("path", nested.path);
    f("columns", nested.columns);
    close();
  }
}

void Writer::put(const TableRef& t) {
  record("TableRef");
  f("name", t.name);
  f("alias", t.alias);
  f("args", t.args);
  close();
}

void Writer::put(const JoinClause& j) {
  record("JoinClause");
  field("join_type");
  out += join_type_name(j.join_type);
  f("table", j.table);
  f("subquery", j.subquery);
  f("on_clause", j.on_clause);
  close();
}

void Writer::put(const CompoundSelect& c) {
  record("CompoundSelect");
  field("op");
  out += compound_operator_name(c.op);
  f("all", c.all);
  f("left", c.left);
  f("right", c.right);
  f("order_by", c.order_by);
  f("limit", c.limit);
  f("offset", c.offset);
  close();
}

void Writer::put(const QueryBody& b) {
  if (const auto* s = b.as_select()) {
    tuple("Select", [&] { put(*s); });
  } else if (const auto* c = b.as_compound()) {
    tuple("Compound", [&] { put(*c); });
  } else if (const auto* i = b.as_insert()) {
    tuple("Insert", [&] { put(*i); });
  } else if (const auto* u = b.as_update()) {
    tuple("Update", [&] { put(*u); });
  } else if (const auto* d = b.as_delete()) {
    tuple("Delete", [&] { put(*d); });
  }
}

void Writer::put(const SelectQuery& q) {
  record("SelectQuery");
  f("ctes", q.ctes);
  f("recursive", q.recursive);
  f("body", q.body);
  close();
}

void Writer::put(const CteDefinition& c) {
  record("CteDefinition");
  f("name", c.name);
  f("column_aliases", c.column_aliases);
  f("body", c.body);
  close();
}

void Writer::put(const ColumnSpec& c) {
  record("ColumnSpec");
  f("name", c.name);
  f("data_type", c.data_type);
  f("nullable", c.nullable);
  f("is_primary_key", c.is_primary_key);
  f("default_expr", c.default_expr);
  f("default_sql", c.default_sql);
  f("check_expr", c.check_expr);
  f("check_sql", c.check_sql);
  f("check_name", c.check_name);
  f("generated_expr", c.generated_expr);
  f("generated_sql", c.generated_sql);
  field("generated_kind");
  if (!c.generated_kind) {
    out += "None";
  } else {
    out += *c.generated_kind == GeneratedKind::Stored ? "Some(Stored)" : "Some(Virtual)";
  }
  f("collation", c.collation);
  close();
}

void Writer::put(ForeignKeyAction a) {
  switch (a) {
    case ForeignKeyAction::NoAction: out += "NoAction"; return;
    case ForeignKeyAction::Restrict: out += "Restrict"; return;
    case ForeignKeyAction::Cascade: out += "Cascade"; return;
    case ForeignKeyAction::SetNull: out += "SetNull"; return;
    case ForeignKeyAction::SetDefault: out += "SetDefault"; return;
  }
}

void Writer::put(const ForeignKeyDef& fk) {
  record("ForeignKeyDef");
  f("name", fk.name);
  f("columns", fk.columns);
  f("foreign_table", fk.foreign_table);
  f("referred_columns", fk.referred_columns);
  f("on_delete", fk.on_delete);
  f("on_update", fk.on_update);
  f("deferrable", fk.deferrable);
  f("initially_deferred", fk.initially_deferred);
  close();
}

void Writer::put(const UniqueIndexDef& u) {
  record("UniqueIndexDef");
  f("name", u.name);
  f("columns", u.columns);
  close();
}

void Writer::put(const TableCheckConstraint& c) {
  record("TableCheckConstraint");
  f("name", c.name);
  f("expr", c.expr);
  f("sql", c.sql);
  close();
}

void Writer::put(const IndexKind& k) {
  switch (k.tag) {
    case IndexKind::Tag::BTree: out += "BTree"; return;
    case IndexKind::Tag::Gin:
      out += k.parameter == static_cast<std::uint8_t>(GinOpclass::JsonbPathOps) ? "Gin(JsonbPathOps)"
                                                                                 : "Gin(JsonbOps)";
      return;
    case IndexKind::Tag::Fts:
      out += "Fts { config_id: ";
      put(static_cast<std::size_t>(k.parameter));
      out += " }";
      return;
    case IndexKind::Tag::Ann: {
      static constexpr const char* kMetrics[] = {"L2", "Inner", "Cosine"};
      out += "Ann { metric: ";
      out += k.parameter < 3 ? kMetrics[k.parameter] : "?";
      out += " }";
      return;
    }
  }
}

void Writer::put(const TriggerEvent& e) {
  switch (e.kind) {
    case TriggerEvent::Kind::Insert: out += "Insert"; return;
    case TriggerEvent::Kind::Update: tuple("Update", [&] { put(e.columns); }); return;
    case TriggerEvent::Kind::Delete: out += "Delete"; return;
  }
}

void Writer::put(const TransitionTables& t) {
  record("TransitionTables");
  f("new_table_alias", t.new_table_alias);
  f("old_table_alias", t.old_table_alias);
  close();
}

void Writer::put(const AlterTableOp& op) {
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
          record("AddColumn");
          f("column", o.column);
          f("foreign_key", o.foreign_key);
          f("if_not_exists", o.if_not_exists);
          close();
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
          record("DropColumn");
          f("name", o.name);
          f("if_exists", o.if_exists);
          close();
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>) {
          record("RenameColumn");
          f("old_name", o.old_name);
          f("new_name", o.new_name);
          close();
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
          record("RenameTable");
          f("new_name", o.new_name);
          close();
        } else if constexpr (std::is_same_v<T, AlterTableOp::DisableTrigger>) {
          record("DisableTrigger");
          f("name", o.name);
          close();
        } else if constexpr (std::is_same_v<T, AlterTableOp::EnableTrigger>) {
          record("EnableTrigger");
          f("name", o.name);
          close();
        } else if constexpr (std::is_same_v<T, AlterTableOp::DisableAllTriggers>) {
          out += "DisableAllTriggers";
        } else {
          out += "EnableAllTriggers";
        }
      },
      op.op);
}

void Writer::put(const InsertSource& s) {
  if (const auto* v = std::get_if<InsertSource::Values>(&s.source)) {
    tuple("Values", [&] { put(v->rows); });
  } else {
    tuple("Select", [&] { put(std::get<InsertSource::Select>(s.source).query); });
  }
}

void Writer::put(const ConflictTarget& t) {
  if (const auto* c = std::get_if<ConflictTarget::Constraint>(&t.target)) {
    tuple("Constraint", [&] { put(c->name); });
  } else {
    tuple("Columns", [&] { put(std::get<ConflictTarget::Columns>(t.target).names); });
  }
}

void Writer::put(const ConflictAction& a) {
  if (std::holds_alternative<ConflictAction::DoNothing>(a.action)) {
    out += "DoNothing";
    return;
  }
  const auto& u = std::get<ConflictAction::DoUpdate>(a.action);
  record("DoUpdate");
  f("assignments", u.assignments);
  f("where_clause", u.where_clause);
  close();
}

void Writer::put(const OnConflictClause& c) {
  record("OnConflictClause");
  f("target", c.target);
  f("action", c.action);
  close();
}

void Writer::put(const InsertStmt& s) {
  record("InsertStmt");
  f("table", s.table);
  f("columns", s.columns);
  f("source", s.source);
  f("on_conflict", s.on_conflict);
  f("returning", s.returning);
  close();
}

void Writer::put(const UpdateStmt& s) {
  record("UpdateStmt");
  f("table", s.table);
  f("assignments", s.assignments);
  f("where_clause", s.where_clause);
  f("returning", s.returning);
  close();
}

void Writer::put(const DeleteStmt& s) {
  record("DeleteStmt");
  f("table", s.table);
  f("where_clause", s.where_clause);
  f("returning", s.returning);
  close();
}

void Writer::put(const TimeZoneSetting& z) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TimeZoneSetting::Default>) {
          out += "Default";
        } else if constexpr (std::is_same_v<T, TimeZoneSetting::Local>) {
          out += "Local";
        } else if constexpr (std::is_same_v<T, TimeZoneSetting::Named>) {
          tuple("Named", [&] { put(s.text); });
        } else {
          tuple("OffsetSeconds", [&] { put(s.seconds); });
        }
      },
      z.setting);
}

void Writer::put(const Statement& st) {
  const char* name = statement_kind_name(st.kind());
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Statement::Begin>) {
          record(name);
          field("access_mode");
          static constexpr const char* kModes[] = {"Default", "ReadWrite", "ReadOnly"};
          out += kModes[static_cast<int>(p.access_mode)];
          close();
        } else if constexpr (std::is_same_v<T, Statement::Commit> || std::is_same_v<T, Statement::Rollback>) {
          out += name;
        } else if constexpr (std::is_same_v<T, Statement::Savepoint> ||
                             std::is_same_v<T, Statement::ReleaseSavepoint> ||
                             std::is_same_v<T, Statement::RollbackTo>) {
          tuple(name, [&] { put(p.name); });
        } else if constexpr (std::is_same_v<T, Statement::SetTimezone>) {
          record(name);
          f("zone", p.zone);
          f("local", p.local);
          close();
        } else if constexpr (std::is_same_v<T, Statement::Explain>) {
          record(name);
          f("inner", p.inner);
          f("analyze", p.analyze);
          close();
        } else if constexpr (std::is_same_v<T, ReindexTarget>) {
          tuple(name, [&] {
            switch (p.kind) {
              case ReindexTarget::Kind::All: out += "All"; break;
              case ReindexTarget::Kind::Table: tuple("Table", [&] { put(p.name); }); break;
              case ReindexTarget::Kind::Index: tuple("Index", [&] { put(p.name); }); break;
              case ReindexTarget::Kind::TableOrIndex: tuple("TableOrIndex", [&] { put(p.name); }); break;
            }
          });
        } else {
          tuple(name, [&] { put_payload(p); });
        }
      },
      st.node);
}

void Writer::put(const CreateTableStmt& s) {
  record("CreateTableStmt");
  f("name", s.name);
  f("columns", s.columns);
  f("primary_key", s.primary_key);
  f("if_not_exists", s.if_not_exists);
  f("check_constraints", s.check_constraints);
  f("foreign_keys", s.foreign_keys);
  f("unique_indices", s.unique_indices);
  f("strict", s.strict);
  f("temporary", s.temporary);
  close();
}

void Writer::put(const DropTableStmt& s) {
  record("DropTableStmt");
  f("name", s.name);
  f("if_exists", s.if_exists);
  close();
}

void Writer::put(const CreateIndexStmt& s) {
  record("CreateIndexStmt");
  f("index_name", s.index_name);
  f("table_name", s.table_name);
  f("columns", s.columns);
  f("key_exprs", s.key_exprs);
  f("unique", s.unique);
  f("if_not_exists", s.if_not_exists);
  f("predicate_sql", s.predicate_sql);
  f("predicate_expr", s.predicate_expr);
  f("collations", s.collations);
  f("kind", s.kind);
  f("ann_filter_cols", s.ann_filter_cols);
  f("concurrently", s.concurrently);
  close();
}

void Writer::put(const DropIndexStmt& s) {
  record("DropIndexStmt");
  f("index_name", s.index_name);
  f("if_exists", s.if_exists);
  close();
}

void Writer::put(const CreateViewStmt& s) {
  record("CreateViewStmt");
  f("name", s.name);
  f("sql", s.sql);
  f("column_aliases", s.column_aliases);
  f("or_replace", s.or_replace);
  f("if_not_exists", s.if_not_exists);
  close();
}

void Writer::put(const DropViewStmt& s) {
  record("DropViewStmt");
  f("name", s.name);
  f("if_exists", s.if_exists);
  close();
}

void Writer::put(const CreateMatviewStmt& s) {
  record("CreateMatviewStmt");
  f("name", s.name);
  f("select_sql", s.select_sql);
  f("select_parsed", s.select_parsed);
  f("with_data", s.with_data);
  f("if_not_exists", s.if_not_exists);
  close();
}

void Writer::put(const RefreshMatviewStmt& s) {
  record("RefreshMatviewStmt");
  f("name", s.name);
  f("concurrently", s.concurrently);
  close();
}

void Writer::put(const DropMatviewStmt& s) {
  record("DropMatviewStmt");
  f("name", s.name);
  f("if_exists", s.if_exists);
  f("cascade", s.cascade);
  close();
}

void Writer::put(const CreateTriggerStmt& s) {
  record("CreateTriggerStmt");
  f("name", s.name);
  f("target", s.target);
  field("timing");
  static constexpr const char* kTimings[] = {"Before", "After", "InsteadOf"};
  out += kTimings[static_cast<int>(s.timing)];
  f("events", s.events);
  field("granularity");
  out += s.granularity == TriggerGranularity::ForEachRow ? "ForEachRow" : "ForEachStatement";
  f("referencing", s.referencing);
  f("when_sql", s.when_sql);
  f("when_expr", s.when_expr);
  f("body_sql", s.body_sql);
  f("body", s.body);
  f("if_not_exists", s.if_not_exists);
  close();
}

void Writer::put(const DropTriggerStmt& s) {
  record("DropTriggerStmt");
  f("name", s.name);
  f("table", s.table);
  f("if_exists", s.if_exists);
  close();
}

void Writer::put(const AlterTableStmt& s) {
  record("AlterTableStmt");
  f("table", s.table);
  f("op", s.op);
  close();
}

void Writer::put(const TruncateStmt& s) {
  record("TruncateStmt");
  f("tables", s.tables);
  close();
}

template <class T>
std::string render(const T& v) {
  Writer w;
  w.put(v);
  return std::move(w.out);
}

}  // namespace

std::string debug_string(const Expr& expr) { return render(expr); }
std::string debug_string(const OrderByItem& item) { return render(item); }
std::string debug_string(const WindowSpec& spec) { return render(spec); }
std::string debug_string(const SelectItem& item) { return render(item); }
std::string debug_string(const SelectStmt& select) { return render(select); }
std::string debug_string(const QueryBody& body) { return render(body); }
std::string debug_string(const SelectQuery& query) { return render(query); }
std::string debug_string(const Statement& statement) { return render(statement); }

}  // namespace orvanta::sql::frontend
