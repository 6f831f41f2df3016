// The evaluation scope a SelectContext describes.
#include "sql/select/select_context.h"

#include "sql/eval/eval_context.h"

namespace orvanta::sql::select {

// Fills a scope from the context's zone, flag and parameters; the subquery resolver is not carried
// over, and the row is not set here.
eval::EvalScope make_eval_scope(const SelectContext& context, const ColumnMap* columns) {
  eval::EvalScope scope;
  scope.session_zone = context.session_zone;
  scope.columns = columns;
  scope.params = context.params;
  scope.interrupt = context.cancel;
  return scope;
}

}  // namespace orvanta::sql::select
