// The window step: lifts the window calls out of the select list, computes
// each over its partitions, appends one column per call and re-enters the
// pipeline once.
//
// Order of the checks: every call is planned (name, argument count, frame)
// before any row is read, so planning errors show even over no rows; then the
// arguments of all calls are evaluated; then the calls are computed in the
// order they were found. Over no rows the select list's names come back
// without rows and nothing is computed.
#include "sql/eval/collation.h"
#include "sql/frontend/query.h"
#include "sql/rows/column_map.h"
#include "sql/rows/table_schema.h"
#include "sql/select/output_columns.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/window/window_computation.h"
#include "sql/select/window/window_road.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectItem;
using frontend::SelectStmt;

std::optional<Collation> call_collation(const std::vector<Expr>& args, const ColumnMap& columns) {
  for (const Expr& a : args) {
    if (auto c = eval::expr_explicit_collation(a)) return c;
  }
  for (const Expr& a : args) {
    if (auto c = eval::expr_column_collation(a, columns)) return c;
  }
  return Collation::Binary;
}

// Replaces each window call reachable through the kinds the pipeline's window
// test looks through by a reference to column `next`, `next + 1`, ...
class CallExtractor {
 public:
  CallExtractor(std::size_t first_column, std::vector<WindowCall>& calls, const ColumnMap& columns)
      : next_(first_column), calls_(calls), columns_(columns) {}

  void visit(Expr& e) {
    if (auto* w = e.as<Expr::WindowFunction>()) {
      WindowCall call{std::move(w->name), std::move(w->args), std::move(w->spec), std::nullopt, {}};
      call.collation = call_collation(call.args, columns_);
      e = Expr::InputRef{next_++, call.collation};
      calls_.push_back(std::move(call));
      return;
    }
    std::visit([this](auto& n) { children(n); }, e.node);
  }

 private:
  void boxed(frontend::Boxed<Expr>& b) {
    if (b) visit(*b);
  }
  void list(std::vector<Expr>& items) {
    for (Expr& e : items) visit(e);
  }
  void children(Expr::BinaryOp& n) { boxed(n.left), boxed(n.right); }
  void children(Expr::IsDistinctFrom& n) { boxed(n.left), boxed(n.right); }
  void children(Expr::UnaryOp& n) { boxed(n.expr); }
  void children(Expr::IsNull& n) { boxed(n.expr); }
  void children(Expr::IsNotNull& n) { boxed(n.expr); }
  void children(Expr::Cast& n) { boxed(n.expr); }
  void children(Expr::Function& n) { list(n.args); }
  void children(Expr::Coalesce& n) { list(n.args); }
  void children(Expr::ArrayLiteral& n) { list(n.elements); }
  void children(Expr::Case& n) {
    boxed(n.operand);
    for (auto& [when, then] : n.conditions) visit(when), visit(then);
    boxed(n.else_result);
  }
  void children(Expr::Quantified& n) {
    boxed(n.left);
    if (auto* array = std::get_if<Expr::Quantified::Array>(&n.right)) boxed(array->expr);
  }
  // Everything else is kept as it is, window calls below it included: the
  // evaluator refuses those when it meets them.
  template <class T>
  void children(T&) {}

  std::size_t next_;
  std::vector<WindowCall>& calls_;
  const ColumnMap& columns_;
};


Result<void, SqlError> check_argument_count(const WindowCall& call) {
  const std::string& name = call.name;
  const std::size_t n = call.args.size();
  bool ok = false;
  if (name == "SUM" || name == "AVG" || name == "MIN" || name == "MAX" || name == "NTILE" || name == "FIRST_VALUE" ||
      name == "LAST_VALUE") {
    ok = n == 1;
  } else if (name == "ROW_NUMBER" || name == "RANK" || name == "DENSE_RANK") {
    ok = n == 0;
  } else if (name == "COUNT") {
    ok = n <= 1;
  } else if (name == "LAG" || name == "LEAD") {
    ok = n >= 1 && n <= 3;
  } else {
    return std::unexpected(SqlError(SqlError::Unsupported{"window function: " + name}));
  }
  if (!ok) return std::unexpected(SqlError(SqlError::Parse{"invalid number of arguments for " + name}));
  return {};
}

// Computes call k into column `column` of the rows.
Result<void, SqlError> compute_call(const WindowCall& call, std::size_t k, std::size_t column, WindowGrouping& grouping,
                                    const RowValues& args, std::span<Row> rows, const ColumnMap& columns,
                                    const SelectContext& context) {
  const PreparedWindowGroup& group =
      *ORV_TRY(prepare_window_group(grouping, k, call.spec, rows, columns, context));
  const bool peers_needed = window_function_uses_frame(call.name) && call.plan.needs_peers();
  const WindowResults out{rows, column};
  for (std::size_t p = 0; p < group.partitions.size(); ++p) {
    ORV_CHECK(poll_cancel(context.cancel, p));
    const auto [start, end] = group.partitions[p];
    const std::span<const std::size_t> partition = std::span(group.permutation).subspan(start, end - start);
    std::vector<PeerRange> peers;
    if (peers_needed) peers = ORV_TRY(peer_ranges(partition, group, context.cancel));
    const PartitionView view{partition, group, args, call.plan, peers, call.collation,
                             !call.spec.order_by.empty(), context.cancel};
    if (is_windowed_aggregate(call.name)) {
      ORV_CHECK(compute_windowed_aggregate(call.name, view, out));
    } else {
      ORV_CHECK(compute_ranking_or_value(call.name, view, out));
    }
  }
  release_window_group(grouping, k);
  return {};
}

}  // namespace

std::optional<LoneRankingCall> lone_ranking_call(const PipelineInput& input) {
  const ColumnMap columns(input.input_columns);
  std::vector<WindowCall> calls;
  LoneRankingCall out;
  out.items = input.select->columns;
  CallExtractor extractor(input.row_width, calls, columns);
  for (std::size_t i = 0; i < out.items.size(); ++i) {
    SelectItem::Expression* e = out.items[i].expression();
    if (e == nullptr) continue;
    extractor.visit(e->expr);
    const SelectItem::Expression& written = *input.select->columns[i].expression();
    frontend::keep_output_name(*e, frontend::output_name(written), frontend::output_answer_from(written));
  }
  if (calls.size() != 1 || !calls[0].args.empty() || calls[0].spec.frame) return std::nullopt;
  if (calls[0].name != "ROW_NUMBER" && calls[0].name != "RANK" && calls[0].name != "DENSE_RANK") return std::nullopt;
  // A window the road refuses is the road's to report: RANK and DENSE_RANK
  // need an ORDER BY.
  if (calls[0].name != "ROW_NUMBER" && calls[0].spec.order_by.empty()) return std::nullopt;
  if (!plan_window_frame(calls[0].spec, calls[0].name, input.context)) return std::nullopt;
  out.name = std::move(calls[0].name);
  out.spec = std::move(calls[0].spec);
  return out;
}

Result<WindowCalls, SqlError> WindowCalls::lift(const PipelineInput& input) {
  const SelectContext& context = input.context;
  const ColumnMap columns(input.input_columns);
  const SelectStmt& select = *input.select;
  WindowCalls out;
  out.items_ = select.columns;
  CallExtractor extractor(input.row_width, out.calls_, columns);
  for (std::size_t i = 0; i < out.items_.size(); ++i) {
    SelectItem::Expression* e = out.items_[i].expression();
    if (e == nullptr) continue;
    extractor.visit(e->expr);
    // A rewritten item keeps the name it was written with.
    const SelectItem::Expression& written = *select.columns[i].expression();
    frontend::keep_output_name(*e, frontend::output_name(written), frontend::output_answer_from(written));
  }
  for (std::size_t k = 0; k < out.calls_.size(); ++k) {
    ORV_CHECK(poll_cancel(context.cancel, k));
    ORV_CHECK(check_argument_count(out.calls_[k]));
    out.calls_[k].plan = ORV_TRY(plan_window_frame(out.calls_[k].spec, out.calls_[k].name, context));
  }
  return out;
}

Result<void, SqlError> WindowCalls::compute(std::vector<Row>& rows, const PipelineInput& input) const {
  const SelectContext& context = input.context;
  const ColumnMap columns(input.input_columns);
  std::vector<RowValues> args;
  args.reserve(calls_.size());
  for (std::size_t k = 0; k < calls_.size(); ++k) {
    ORV_CHECK(poll_cancel(context.cancel, k));
    std::vector<const Expr*> exprs;
    for (const Expr& a : calls_[k].args) exprs.push_back(&a);
    args.push_back(ORV_TRY(RowValues::evaluate(exprs, rows, columns, context)));
  }

  // One NULL column per call; the calls write their values there. Argument
  // and key values read in place come from the columns before them.
  std::size_t cells = 0;
  if (__builtin_mul_overflow(rows.size(), calls_.size(), &cells)) return std::unexpected(window_size_overflow_error());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ORV_CHECK(poll_cancel(context.cancel, r));
    rows[r].resize(input.row_width + calls_.size());
  }

  std::vector<const frontend::WindowSpec*> specs;
  for (const WindowCall& call : calls_) specs.push_back(&call.spec);
  WindowGrouping grouping = ORV_TRY(group_window_calls(specs, columns, context.cancel));
  for (std::size_t k = 0; k < calls_.size(); ++k) {
    ORV_CHECK(poll_cancel(context.cancel, k));
    ORV_CHECK(compute_call(calls_[k], k, input.row_width + k, grouping, args[k], rows, columns, context));
  }
  return check_cancel(context.cancel);
}

Result<QueryResult, SqlError> window_functions(std::vector<Row> rows, const PipelineInput& input) {
  const SelectContext& context = input.context;
  ORV_CHECK(check_cancel(context.cancel));
  const SelectStmt& select = *input.select;
  const WindowCalls lifted = ORV_TRY(WindowCalls::lift(input));
  const std::span<const WindowCall> calls = lifted.calls();
  if (calls.empty()) {
    // The pipeline sends only selects with window calls here; the rows have
    // passed WHERE already.
    PipelineInput again = input;
    again.where_applied = true;
    return run_select_pipeline(std::move(rows), again);
  }
  if (rows.empty()) {
    // Nothing is computed; a misspelt name in a call is still an error.
    std::vector<const Expr*> exprs;
    for (const WindowCall& call : calls) {
      for (const Expr& e : call.args) exprs.push_back(&e);
      for (const Expr& e : call.spec.partition_by) exprs.push_back(&e);
      for (const frontend::OrderByItem& item : call.spec.order_by) exprs.push_back(&item.expr);
    }
    ORV_CHECK(check_names_without_rows(exprs, input));
    QueryResult result;
    for (const TableColumn& c : describe_select_output(select.columns, input.input_columns)) {
      result.columns.push_back(c.name);
    }
    return result;
  }
  ORV_CHECK(lifted.compute(rows, input));

  SelectStmt rewritten = select;
  rewritten.columns = lifted.items();
  rewritten.where_clause.reset();
  rewritten.having.reset();
  rewritten.group_by.clear();
  PipelineInput next = input;
  next.select = &rewritten;
  next.row_width = input.row_width + calls.size();
  next.where_applied = true;
  return run_select_pipeline(std::move(rows), next);
}

}  // namespace orvanta::sql::select
