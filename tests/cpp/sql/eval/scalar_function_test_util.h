// Evaluation of SQL expression text over a scope, rendered as one line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_util.h"
#include "sql/frontend/lowering_test_util.h"

namespace orvanta::sql::eval::test {

inline std::string eval_sql(std::string_view sql, const EvalScope& scope = EvalScope{}) {
  auto e = frontend::test::lower_text(sql);
  if (!e) return "lowering: " + e.error().message();
  return eval_text(*e, scope);
}

struct SqlCase {
  const char* sql;
  const char* expected;
};

// For calls the parser reads with special syntax (CEIL, TRIM, SUBSTRING) or
// literals it has no text for (BLOB): the tree is built directly.
struct TreeCase {
  const char* label;
  Expr expr;
  const char* expected;
};

inline Expr blob(std::vector<std::uint8_t> bytes) { return lit(Value::blob(std::move(bytes))); }

inline void expect_tree_cases(const std::vector<TreeCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr), c.expected) << c.label;
}

}  // namespace orvanta::sql::eval::test
