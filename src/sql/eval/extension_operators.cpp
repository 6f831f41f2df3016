// Placeholders for the JSON and full-text operator bodies: each refuses with
// an "unsupported" error naming its operator.
#include "sql/eval/extension_operators.h"

#include <string>

namespace orvanta::sql::eval {

Result<Value, SqlError> eval_json_builtin(const Value&, frontend::BinaryOperator op, const Value&,
                                          const CancelFlag* interrupt) {
  if (is_cancelled(interrupt)) return std::unexpected(cancelled_error());
  // `@@` is both the JSON path match and the text-search match.
  const char* family = op == frontend::BinaryOperator::JsonPathMatch ? "operator " : "JSON operator ";
  return std::unexpected(SqlError::Unsupported{family + std::string(frontend::binary_operator_sql(op))});
}

Result<Value, SqlError> json_concat(const Value&, const Value&, const CancelFlag* interrupt) {
  if (is_cancelled(interrupt)) return std::unexpected(cancelled_error());
  return std::unexpected(SqlError::Unsupported{"JSON operator ||"});
}

Result<Value, SqlError> tsvector_concat(const Value&, const Value&, const CancelFlag* interrupt) {
  if (is_cancelled(interrupt)) return std::unexpected(cancelled_error());
  return std::unexpected(SqlError::Unsupported{"text search operator ||"});
}

}  // namespace orvanta::sql::eval
