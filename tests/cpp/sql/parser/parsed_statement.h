// Test helper: a statement parsed as the front end gets it (engine dialect,
// then the generic fallback), and the query and SELECT inside it. A text that
// does not give exactly one statement fails the test and yields an empty tree.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/parse_entry.h"

namespace orvanta::sql::parser::testing {

// Kept alive for the rest of the test program, so that tests can hold
// references into the tree.
inline const Statement& one(std::string_view sql) {
  static std::deque<Statement> kept;
  ParseResult<std::vector<Statement>> r = parse_with_dialect_fallback(sql);
  EXPECT_TRUE(r && r->size() == 1) << sql << ": " << (r ? "" : r.error().message);
  kept.push_back(r && r->size() == 1 ? std::move((*r)[0]) : Statement{});
  return kept.back();
}

inline const Query& query_of(const Statement& s) {
  static const Query empty;
  const QueryStatement* q = s.as<QueryStatement>();
  return q ? *q->query : empty;
}

inline const Select& select_of(const Statement& s) {
  static const Select empty;
  const Query& q = query_of(s);
  const Box<Select>* sel = q.body ? std::get_if<Box<Select>>(&q.body->body) : nullptr;
  return sel ? **sel : empty;
}

}  // namespace orvanta::sql::parser::testing
