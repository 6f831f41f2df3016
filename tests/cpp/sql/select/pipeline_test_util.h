// Small fixtures for the SELECT pipeline tests: a table as scope columns and
// rows, SELECT texts through the front end, and one-line renderings of rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_result.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select::pipeline_test {

inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value R(double v) { return Value::real(v); }
inline Value T(std::string_view v) { return Value::text(v); }
inline Value N() { return Value(); }

inline TableColumn column(std::string name, Collation collation = Collation::Binary,
                          DataType type = TypeTag::Null) {
  TableColumn c;
  c.name = std::move(name);
  c.collation = collation;
  c.data_type = type;
  return c;
}

inline std::vector<TableColumn> columns(std::initializer_list<const char*> names) {
  std::vector<TableColumn> out;
  for (const char* n : names) {
    out.push_back(column(n));
    out.back().position = static_cast<std::uint16_t>(out.size() - 1);
  }
  return out;
}

// The lowered SELECT of a statement text; a text that does not lower is a
// fault of the test.
inline frontend::SelectStmt parse_select(std::string_view sql) {
  auto statement = frontend::parse_statement(sql, true);
  if (!statement) ADD_FAILURE() << sql << ": " << statement.error().message();
  if (!statement) return {};
  const auto* query = statement->as<frontend::SelectQuery>();
  const frontend::SelectStmt* select = query ? query->body.as_select() : nullptr;
  if (select == nullptr) ADD_FAILURE() << sql << ": not a plain SELECT";
  return select ? *select : frontend::SelectStmt{};
}

// Rows as "a|b; c|d", values by their display text.
inline std::string render_rows(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += "|";
      out += row[i].to_display();
    }
  }
  return out;
}

inline std::string render_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Answers every subquery slot with a small key (its call count modulo 4)
// and trips the flag at its n-th call (never for 0).
class TrippingResolver final : public eval::SubqueryResolver {
 public:
  TrippingResolver(CancelFlag& flag, std::size_t at) : flag_(flag), at_(at) {}
  void rearm() {
    flag_.store(false);
    calls_ = 0;
  }
  Result<std::optional<Value>, SqlError> value_at(std::size_t, const eval::EvalScope&) override {
    if (++calls_ == at_) flag_.store(true);
    return std::optional<Value>(I(static_cast<std::int64_t>(calls_ % 4)));
  }

 private:
  CancelFlag& flag_;
  const std::size_t at_;
  std::size_t calls_ = 0;
};

// The pipeline's answer as rendered rows, or the error's message.
inline std::string run_pipeline(std::string_view sql, std::span<const TableColumn> scope,
                                std::vector<Row> rows, SelectContext context = {}) {
  const frontend::SelectStmt select = parse_select(sql);
  PipelineInput input;
  input.input_columns = scope;
  input.select = &select;
  input.row_width = scope.size();
  input.context = std::move(context);
  auto result = run_select_pipeline(std::move(rows), input);
  if (!result) return result.error().message();
  return render_rows(result->rows);
}

}  // namespace orvanta::sql::select::pipeline_test
