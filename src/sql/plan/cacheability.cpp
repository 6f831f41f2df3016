/*
 * Walks a query, with the views and column definitions it reaches, and answers false at the first
 * thing that could make a repeated run differ. Queries, bodies, selects and expressions call one
 * another recursively, and a false result passes straight up to the caller. Table names are
 * resolved against the WITH names in scope first and the catalog second. One Check object holds
 * that scope, the views already seen and the view depth for a whole walk, so each public function
 * starts with a fresh one.
 */
#include "sql/plan/cacheability.h"

#include <set>
#include <string>
#include <utility>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_placement.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/plan/access_path.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::plan {
namespace {

using frontend::BinaryOperator;
using frontend::SelectQuery;
using frontend::SelectStmt;

// Views nest at most this deep before the walk gives up (answers false); the
// visited set already stops cycles.
constexpr std::size_t kMaxViewDepth = 64;

// Changes only a to z, whatever the locale, so function names reach the frontend's lookups in one
// spelling.
std::string upper_ascii(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An operand whose type cannot be inferred counts as a possible match. The caller then applies the
// stricter jsonpath test to it.
bool is_json_or_unknown(const std::optional<DataType>& type) {
  return !type || type->tag() == TypeTag::Json || type->tag() == TypeTag::Jsonb;
}

bool is_text_or_unknown(const std::optional<DataType>& type) { return !type || type->tag() == TypeTag::Text; }

bool operator_is_cacheable(const Expr::BinaryOp& op) {
  switch (op.op) {
    case BinaryOperator::VectorL2:
    case BinaryOperator::VectorInner:
    case BinaryOperator::VectorCosine:
    case BinaryOperator::JsonPathExistsTz:
    case BinaryOperator::JsonPathMatchTz: return false;
    case BinaryOperator::JsonPathExists: return !frontend::jsonpath_uses_session_tz(op.right.get());
    // The result is false only when the left side may be JSON, the right side may be text and the
    // path uses the session time zone. If either type is known to be something else, the path is
    // not examined.
    case BinaryOperator::JsonPathMatch:
      // Between a TSVECTOR and a TSQUERY this is the text-search match.
      return !(is_json_or_unknown(op.left->infer_type()) && is_text_or_unknown(op.right->infer_type()) &&
               frontend::jsonpath_uses_session_tz(op.right.get()));
    default: return true;
  }
}

bool function_call_is_cacheable(const Expr::Function& call) {
  return frontend::is_deterministic_call(upper_ascii(call.name), call.args);
}

// Holds the state of one walk. The methods leave the scope as they found it, while the set of
// visited views only grows.
class Check {
 public:
  explicit Check(const catalog::Catalog& catalog) : catalog_(catalog) {}

  bool query(const SelectQuery& query) {
    // Only names that this query really inserted are recorded. A name already in scope from an
    // outer query is therefore not erased at the end, and the outer query can still use it.
    std::vector<std::string> added;
    bool ok = true;
    for (const frontend::CteDefinition& cte : query.ctes) {
      // A recursive entry sees its own name while its body is checked.
      if (query.recursive && scope_.insert(cte.name).second) added.push_back(cte.name);
      ok = this->query(cte.body);
      if (!ok) break;
      // Without RECURSIVE the name enters the scope only after its body has passed. In `WITH t AS
      // (SELECT * FROM t)` the inner t is therefore looked up in the catalog, and later entries
      // see the WITH name.
      if (scope_.insert(cte.name).second) added.push_back(cte.name);
    }
    if (ok) ok = body(query.body);
    // Runs on failure as well, since the loop breaks instead of returning.
    for (const std::string& name : added) scope_.erase(name);
    return ok;
  }

  bool body(const frontend::QueryBody& body) {
    if (const SelectStmt* select = body.as_select()) return this->select(*select);
    const frontend::CompoundSelect* compound = body.as_compound();
    if (compound == nullptr) return false;
    if (!this->body(*compound->left) || !this->body(*compound->right)) return false;
    for (const frontend::OrderByItem& item : compound->order_by) {
      if (!expr(item.expr)) return false;
    }
    return optional_expr(compound->limit) && optional_expr(compound->offset);
  }

  bool select(const SelectStmt& select) {
    // A table function or JSON_TABLE in FROM is refused outright, without a look at its arguments.
    if (select.from_args || select.from_json_table) return false;
    if (select.from_subquery) {
      if (!query(*select.from_subquery->query)) return false;
    } else if (select.from && !table_ref(*select.from)) {
      return false;
    }
    for (const frontend::JoinClause& join : select.joins) {
      if (join.table.args) return false;
      if (join.subquery) {
        if (!query(*join.subquery->query)) return false;
      } else if (!table_ref(join.table.name)) {
        return false;
      }
      if (!optional_expr(join.on_clause)) return false;
    }
    for (const frontend::SelectItem& item : select.columns) {
      // Items that hold no expression pass, as the tables behind them are checked through FROM and
      // the joins.
      const auto* expression = std::get_if<frontend::SelectItem::Expression>(&item.item);
      if (expression != nullptr && !expr(expression->expr)) return false;
    }
    if (!optional_expr(select.where_clause)) return false;
    for (const Expr& e : select.group_by) {
      if (!expr(e)) return false;
    }
    if (!optional_expr(select.having)) return false;
    for (const frontend::OrderByItem& item : select.order_by) {
      if (!expr(item.expr)) return false;
    }
    return optional_expr(select.limit) && optional_expr(select.offset);
  }

  bool expr(const Expr& e) {
    // Each expression gets its own visitor, so nested checks do not share the `ok` flag. They do
    // share the Check, and with it the scope.
    Visitor visitor(*this);
    frontend::walk(e, visitor);
    return visitor.ok;
  }

  bool columns(std::span<const TableColumn> columns) {
    for (const TableColumn& column : columns) {
      for (const ExprPtr* definition : {&column.default_expr, &column.generated_expr}) {
        if (!*definition) continue;
        const Expr& e = **definition;
        // The subquery test comes before the walk, so no table name is resolved from a column
        // definition. The WITH names in scope at that moment can therefore not affect the answer.
        if (frontend::contains_subquery(e) || expr_has_parameter(e) || !expr(e)) return false;
      }
    }
    return true;
  }

 private:
  // Expression rules; subqueries go through `select` (their table names and
  // WITH scopes matter) and are not walked again by the visitor.
  struct Visitor final : frontend::ExprVisitor {
    Check& check;
    bool ok = true;
    explicit Visitor(Check& c) : check(c) {}

    frontend::WalkStep fail() {
      ok = false;
      return frontend::WalkStep::Stop;
    }
    // A passed subquery returns SkipChildren because its parts have just been checked. Letting the
    // walker go on into them would bypass the scope handling.
    frontend::WalkStep verdict(bool passed) { return passed ? frontend::WalkStep::SkipChildren : fail(); }

    frontend::WalkStep visit(const Expr& e) override {
      if (e.is<Expr::InputRef>()) return fail();
      if (const auto* op = e.as<Expr::BinaryOp>()) {
        if (!operator_is_cacheable(*op)) return fail();
      } else if (const auto* call = e.as<Expr::Function>()) {
        if (!function_call_is_cacheable(*call)) return fail();
      } else if (const auto* window = e.as<Expr::WindowFunction>()) {
        if (frontend::is_volatile_function_name(upper_ascii(window->name), window->args.size())) return fail();
      } else if (const auto* in = e.as<Expr::InSubquery>()) {
        // The left operand is checked by hand, since SkipChildren keeps the walker from reaching
        // it.
        return verdict(check.expr(*in->expr) && check.select(*in->subquery));
      } else if (const auto* exists = e.as<Expr::Exists>()) {
        return verdict(check.select(*exists->subquery));
      } else if (const auto* scalar = e.as<Expr::ScalarSubquery>()) {
        return verdict(check.select(*scalar->subquery));
      } else if (const auto* quantified = e.as<Expr::Quantified>()) {
        // Only the subquery form is handled here. Any other right side falls through to Continue,
        // and the walker visits both operands.
        if (const auto* sub = std::get_if<Expr::Quantified::Subquery>(&quantified->right)) {
          return verdict(check.expr(*quantified->left) && check.select(*sub->query));
        }
      }
      return frontend::WalkStep::Continue;
    }
  };

  bool optional_expr(const std::optional<Expr>& e) { return !e || expr(*e); }

  bool table_ref(std::string_view written) {
    const std::string name(ascii_lowercase(written).view());
    // This has to come first, because a WITH name hides a table or view of the same name.
    if (scope_.contains(name)) return true;
    if (catalog_.lookup_system_table(name) != nullptr) return false;
    if (const TableSchema* table = catalog_.lookup_table(name)) return columns(table->columns);
    if (const catalog::ViewDef* view = catalog_.lookup_view(name)) return view_ref(name, *view);
    // A materialized view passes on its name alone, and its defining query is not walked. A name
    // found nowhere gives false.
    return catalog_.lookup_matview(name) != nullptr;
  }

  // The first visit of a view decides; its text does not see the WITH names
  // of the statement that refers to it.
  bool view_ref(const std::string& name, const catalog::ViewDef& view) {
    // Returning true for a repeat is sound because a view that fails ends the whole walk with
    // false. For two views that refer to each other, the second arrival at the first one stops
    // here.
    if (!visited_views_.insert(name).second) return true;
    if (view_depth_ >= kMaxViewDepth) return false;
    auto parsed = frontend::parse_statement(view.sql, false);
    if (!parsed || parsed->kind() != frontend::StatementKind::Select) return false;
    // The outer names are set aside and put back after the walk. Otherwise a table inside the view
    // could be mistaken for a WITH name of the calling statement.
    std::set<std::string, std::less<>> outer = std::exchange(scope_, {});
    ++view_depth_;
    const bool ok = query(*parsed->as<SelectQuery>());
    --view_depth_;
    scope_ = std::move(outer);
    return ok;
  }

  const catalog::Catalog& catalog_;
  std::set<std::string, std::less<>> visited_views_;
  std::set<std::string, std::less<>> scope_;  // lower-cased WITH names in scope
  std::size_t view_depth_ = 0;
};

}  // namespace

bool query_is_cacheable(const catalog::Catalog& catalog, const SelectQuery& query) {
  return Check(catalog).query(query);
}

bool columns_allow_direct_read(const catalog::Catalog& catalog, std::span<const TableColumn> columns) {
  return Check(catalog).columns(columns);
}

}  // namespace orvanta::sql::plan
