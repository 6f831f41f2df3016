// Window frame planning and per-row frame bounds.
#include "sql/select/window/window_frame.h"

#include <algorithm>

#include "common/internal_error.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {

using frontend::FrameBound;
using BoundKind = frontend::FrameBound::Kind;

namespace {

// Reduces a window call's frame clause to a plan once, then derives the frame of each row from
// that plan. plan_window_frame supplies the default frame, checks the bounds and has
// rows_frame_offset evaluate ROWS offsets, after expr_depends_on_rows has ruled out expressions
// tied to rows. frame_bounds works from the plan, the position and the partition size alone, plus
// the peer ranges when needs_peers asks for them, so no expression is evaluated per row.
SqlError offset_value_error() { return invalid_value("ROWS frame offset must be a nonnegative integer"); }

frontend::WindowFrame default_frame(const frontend::WindowSpec& spec) {
  frontend::WindowFrame frame;
  frame.units = frontend::WindowFrameUnits::Range;
  frame.start.kind = BoundKind::UnboundedPreceding;
  frame.end.kind = spec.order_by.empty() ? BoundKind::UnboundedFollowing : BoundKind::CurrentRow;
  return frame;
}

// Limits the position while it is still 128 bits wide; narrowing first would turn a negative one
// into a huge index. With n = 5, -2 becomes 0 and 9 becomes 5.
std::size_t clamp_position(__int128 at, std::size_t n) {
  if (at < 0) return 0;
  if (at > static_cast<__int128>(n)) return n;
  return static_cast<std::size_t>(at);
}

}  // namespace

bool WindowFramePlan::whole_partition() const noexcept {
  switch (kind) {
    // An empty offset means unbounded on the bound's own side, because plan_window_frame refuses
    // the two opposite cases. CURRENT ROW holds 0, which is a set offset and so limits the frame.
    case Kind::Rows: return !start_offset && !end_offset;
    case Kind::Range: return start_unbounded && end_unbounded;
    case Kind::NotConsumed: return true;
  }
  return true;
}

bool WindowFramePlan::needs_peers() const noexcept { return kind == Kind::Range && !whole_partition(); }

bool window_function_uses_frame(std::string_view name) noexcept {
  return name == "SUM" || name == "AVG" || name == "MIN" || name == "MAX" || name == "COUNT" ||
         name == "FIRST_VALUE" || name == "LAST_VALUE";
}

bool expr_depends_on_rows(const Expr& expr) {
  struct Finder final : frontend::ExprVisitor {
    bool found = false;
    frontend::WalkStep visit(const Expr& e) override {
      bool depends = e.is<Expr::InputRef>() || e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>() ||
                     e.is<Expr::CountStar>() || e.is<Expr::InSubquery>() || e.is<Expr::Exists>() ||
                     e.is<Expr::ScalarSubquery>() || e.is<Expr::WindowFunction>();
      // Quantified and Function are absent from the list above, so these two lines replace a
      // false. A quantified comparison counts only over a subquery, a function only when its name
      // and argument count make it an aggregate.
      if (const auto* q = e.as<Expr::Quantified>()) depends = std::holds_alternative<Expr::Quantified::Subquery>(q->right);
      if (const auto* f = e.as<Expr::Function>()) depends = frontend::is_aggregate_function_name(f->name, f->args.size());
      if (!depends) return frontend::WalkStep::Continue;
      found = true;
      return frontend::WalkStep::Stop;
    }
  } finder;
  frontend::walk(expr, finder);
  return finder.found;
}

Result<FrameOffset, SqlError> rows_frame_offset(const FrameBound& bound, const SelectContext& context) {
  switch (bound.kind) {
    case BoundKind::UnboundedPreceding:
    case BoundKind::UnboundedFollowing: return FrameOffset();
    case BoundKind::CurrentRow: return FrameOffset(0);
    case BoundKind::Preceding:
    case BoundKind::Following: break;
  }
  if (!bound.offset) return std::unexpected(offset_value_error());
  if (expr_depends_on_rows(*bound.offset)) {
    return std::unexpected(invalid_value("ROWS frame offset must not depend on rows or aggregates"));
  }
  // The scope gets no column map and no row, which is why offsets that depend on rows must be
  // refused before this point.
  const eval::EvalScope scope = make_eval_scope(context, nullptr);
  const Value v = ORV_TRY(eval::eval_expr_in_context(*bound.offset, eval::EvalEnv{scope, nullptr}));
  if (!v.is(TypeTag::Integer) || v.as_integer() < 0) return std::unexpected(offset_value_error());
  const __int128 n = v.as_integer();
  return FrameOffset(bound.kind == BoundKind::Preceding ? -n : n);
}

Result<WindowFramePlan, SqlError> plan_window_frame(const frontend::WindowSpec& spec, std::string_view name,
                                                    const SelectContext& context) {
  const frontend::WindowFrame frame = spec.frame ? *spec.frame : default_frame(spec);
  const BoundKind start = frame.start.kind;
  const BoundKind end = frame.end.kind;
  // Comparing start with end relies on the kinds being declared in bound order. Offsets play no
  // part: 1 PRECEDING to 3 PRECEDING passes here and gives empty frames in frame_bounds.
  if (start == BoundKind::UnboundedFollowing || end == BoundKind::UnboundedPreceding || start > end) {
    return std::unexpected(invalid_value("invalid window frame bounds"));
  }
  WindowFramePlan plan;
  const bool consumed = window_function_uses_frame(name);
  switch (frame.units) {
    case frontend::WindowFrameUnits::Rows:
      plan.kind = consumed ? WindowFramePlan::Kind::Rows : WindowFramePlan::Kind::NotConsumed;
      // Offsets are evaluated even when the function ignores its frame, so a bad ROWS offset is an
      // error there too.
      plan.start_offset = ORV_TRY(rows_frame_offset(frame.start, context));
      plan.end_offset = ORV_TRY(rows_frame_offset(frame.end, context));
      return plan;
    case frontend::WindowFrameUnits::Range:
      // Must come before the offset test below; the untouched plan already says NotConsumed.
      if (!consumed) return plan;
      if (start == BoundKind::Preceding || start == BoundKind::Following || end == BoundKind::Preceding ||
          end == BoundKind::Following) {
        return std::unexpected(SqlError(SqlError::Unsupported{"RANGE with numeric offset"}));
      }
      plan.kind = WindowFramePlan::Kind::Range;
      plan.start_unbounded = start == BoundKind::UnboundedPreceding;
      plan.end_unbounded = end == BoundKind::UnboundedFollowing;
      return plan;
    case frontend::WindowFrameUnits::Groups: break;
  }
  return std::unexpected(SqlError(SqlError::Unsupported{"GROUPS window frame"}));
}

std::pair<std::size_t, std::size_t> frame_bounds(const WindowFramePlan& plan, std::size_t p, std::size_t n,
                                                 std::span<const PeerRange> peers) {
  if (n == 0) return {0, 0};
  std::size_t start = 0;
  std::size_t end = n;
  switch (plan.kind) {
    case WindowFramePlan::Kind::Rows:
      if (plan.start_offset) start = clamp_position(static_cast<__int128>(p) + *plan.start_offset, n);
      // The plan's end is the last row included, so 1 is added for the exclusive end. At p = 4 of
      // n = 5, 1 PRECEDING to 1 FOLLOWING gives start 3 and end 6, cut to 5.
      if (plan.end_offset) end = clamp_position(static_cast<__int128>(p) + *plan.end_offset + 1, n);
      break;
    case WindowFramePlan::Kind::Range:
      if (!plan.start_unbounded || !plan.end_unbounded) {
        if (p >= peers.size()) unreachable("window row index out of bounds");
        if (!plan.start_unbounded) start = peers[p].first;
        if (!plan.end_unbounded) end = peers[p].second + 1;
      }
      break;
    case WindowFramePlan::Kind::NotConsumed: unreachable("this function does not consume its frame");
  }
  // An end before the start becomes an empty frame at start, so callers can subtract the two
  // without wrapping.
  return {start, std::max(end, start)};
}

}  // namespace orvanta::sql::select
