// eval_function_call before any built-in function exists: arguments are
// evaluated (the first error ends the call), then the name is refused.
#include "sql/eval/function_dispatch.h"

#include <string>
#include <vector>

#include "sql/frontend/expr.h"

namespace orvanta::sql::eval {

Result<Value, SqlError> eval_function_call(std::string_view name, std::span<const Expr> args,
                                           const EvalEnv& env) {
  std::vector<Value> values;
  values.reserve(args.size());
  for (const Expr& arg : args) values.push_back(ORV_TRY(eval_expr_in_context(arg, env)));
  return std::unexpected(SqlError::Unsupported{"scalar function: " + std::string(name)});
}

}  // namespace orvanta::sql::eval
