#include "sql/fts/text_form_read.h"

#include "sql/fts/tsquery.h"
#include "sql/fts/tsquery_parser.h"

namespace orvanta::sql::fts {

namespace {

// The cancellation is a storage error; every other failure of the parser
// means the text is not the form.
Result<std::optional<Value>, SqlError> none_unless_cancelled(SqlError error) {
  if (error.is<SqlError::Storage>()) return std::unexpected(std::move(error));
  return std::optional<Value>{};
}

}  // namespace

Result<std::optional<Value>, SqlError> read_tsquery_text(std::string_view text, const CancelFlag* cancel) {
  auto tree = tsquery_parse(text, cancel);
  if (!tree) return none_unless_cancelled(std::move(tree).error());
  auto value = tsquery_value(**tree, cancel);
  if (!value) return none_unless_cancelled(std::move(value).error());
  return std::optional<Value>(std::move(*value));
}

}  // namespace orvanta::sql::fts
