// Shared by the compiled-plan suites (whose general road is
// `general_road_executors`): the rendering both roads are compared by.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "sql/session/executors.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {

struct Query {
  std::string sql;
  std::vector<Value> params;
};

// Columns, then rows, or the error message. A `road` ends the text as a
// comment, so that each road runs its own statement and no kept result of one
// answers for the other.
inline std::string render_result(const Result<QueryResult, SqlError>& result) {
  if (!result) return "error: " + result.error().message();
  std::string text;
  for (const std::string& column : result->columns) text += column + ",";
  text += " ->";
  for (const Row& row : result->rows) text += " [" + row_text(row) + "]";
  return text;
}

inline std::string render(Connection& connection, const Query& q, std::string_view road = {}) {
  const std::string sql = road.empty() ? q.sql : q.sql + " -- " + std::string(road);
  return render_result(connection.query(sql, q.params));
}

// Each shape (its text and how many $n it takes) six times, with parameters
// drawn by `param_of` from `rng`.
template <class ParamOf>
std::vector<Query> seeded_shapes(const std::vector<std::pair<const char*, int>>& shapes, std::mt19937& rng,
                                 ParamOf param_of) {
  std::vector<Query> out;
  for (const auto& [sql, count] : shapes) {
    for (int i = 0; i < 6; ++i) {
      Query q{sql, {}};
      for (int n = 0; n < count; ++n) q.params.push_back(param_of(rng));
      out.push_back(std::move(q));
    }
  }
  return out;
}

}  // namespace orvanta::sql::session::test
