// The JSON operators. The key-existence operators run the
// bodies of the key functions; the others refuse with an "unsupported" error
// naming the operator until their bodies are built.
#include "sql/eval/extension_operators.h"

#include <string>

#include "sql/eval/json_keys.h"
#include "sql/eval/json_path_functions.h"

namespace orvanta::sql::eval {

Result<Value, SqlError> eval_json_builtin(const Value& left, frontend::BinaryOperator op, const Value& right,
                                          const CancelFlag* interrupt) {
  using Op = frontend::BinaryOperator;
  switch (op) {
    case Op::JsonHasKey: return json_has_key(left, right, interrupt);
    case Op::JsonHasAnyKey: return json_has_any_key(left, right, interrupt);
    case Op::JsonHasAllKeys: return json_has_all_keys(left, right, interrupt);
    case Op::JsonPathExists: return json_path_operator(left, right, false, false, interrupt);
    case Op::JsonPathMatch: return json_path_operator(left, right, true, false, interrupt);
    case Op::JsonPathExistsTz: return json_path_operator(left, right, false, true, interrupt);
    case Op::JsonPathMatchTz: return json_path_operator(left, right, true, true, interrupt);
    default: break;
  }
  if (is_cancelled(interrupt)) return std::unexpected(cancelled_error());
  // `@@` is both the JSON path match and the text-search match.
  const char* family = op == frontend::BinaryOperator::JsonPathMatch ? "operator " : "JSON operator ";
  return std::unexpected(SqlError::Unsupported{family + std::string(frontend::binary_operator_sql(op))});
}

Result<Value, SqlError> json_concat(const Value&, const Value&, const CancelFlag* interrupt) {
  if (is_cancelled(interrupt)) return std::unexpected(cancelled_error());
  return std::unexpected(SqlError::Unsupported{"JSON operator ||"});
}

}  // namespace orvanta::sql::eval
