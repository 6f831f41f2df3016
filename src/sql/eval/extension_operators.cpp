// The JSON and full-text operators. The access, containment, path-deletion
// and key-existence operators run their bodies (json_operators.cpp holds `||`
// with a JSON operand too; text_search_operators.cpp the full-text ones); an
// operator outside the family is refused with an "unsupported" error naming
// it.
#include "sql/eval/extension_operators.h"

#include <string>

#include "sql/eval/json_keys.h"
#include "sql/eval/json_operators.h"
#include "sql/eval/json_path_functions.h"

namespace orvanta::sql::eval {

Result<Value, SqlError> eval_json_builtin(const Value& left, frontend::BinaryOperator op, const Value& right,
                                          const CancelFlag* interrupt) {
  using Op = frontend::BinaryOperator;
  switch (op) {
    case Op::JsonGet:
    case Op::JsonGetText:
    case Op::JsonPath:
    case Op::JsonPathText:
    case Op::JsonContains:
    case Op::JsonContainedBy:
    case Op::JsonDeletePath: return eval_json_access_operator(left, op, right, interrupt);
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

}  // namespace orvanta::sql::eval
