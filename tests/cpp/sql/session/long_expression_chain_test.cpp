// Long chains of binary operators (1 + 1 + ... + 1, AND, ||) through a
// connection on a thread with a small stack: every statement ends in an
// answer or a clear error, never in a crash.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Instrumented frames are several times larger, and the engine keeps a
// larger reserve there (common/stack_reserve.h): the same room in frames
// takes a larger stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = 1024 * 1024;
#else
constexpr std::size_t kSmallStack = 256 * 1024;
#endif

// Runs `work` on a thread of its own with a small stack.
void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string chain(std::size_t terms, const std::string& term, const std::string& op) {
  std::string sql = "SELECT " + term;
  for (std::size_t i = 1; i < terms; ++i) sql += " " + op + " " + term;
  return sql;
}

// The clear errors of a tree deeper than the parser, the lowering or the
// evaluator (which also look at the room left on the stack) accept.
bool too_deep(const std::string& got) {
  return got == "parse error: sql parser error: recursion limit exceeded" ||
         got == "invalid value: recursion limit exceeded";
}

class LongChains : public SqlE2e {};

TEST_F(LongChains, AnswerOrClearErrorOnASmallStack) {
  const struct {
    const char* term;
    const char* op;
    std::string (*answer)(std::size_t terms);
  } cases[] = {
      {"1", "+", [](std::size_t n) { return std::to_string(n); }},
      {"true", "AND", [](std::size_t) { return std::string("TRUE"); }},
      {"'a'", "||", [](std::size_t n) { return std::string(n, 'a'); }},
  };
  for (const auto& c : cases) {
    // A 300-term chain answers on the test's own (default) stack.
    EXPECT_EQ(rows(chain(300, c.term, c.op)), c.answer(300)) << c.op;
    for (std::size_t terms : {std::size_t{300}, std::size_t{1000}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(c.op) + " x " + std::to_string(terms));
      const std::string sql = chain(terms, c.term, c.op);
      std::string got;
      on_small_stack([&] { got = rows(sql); });
      if (!too_deep(got)) {
        EXPECT_EQ(got, c.answer(terms));
      }
    }
  }
}

// A run of AND or OR is a shallow tree: it answers at any length, on a small
// stack too, with the meaning of folding it from the left (NULL, an error
// only where a term left of every deciding one fails).
TEST_F(LongChains, AndOrRunsAnswerAtAnyLength) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, fk INTEGER); CREATE INDEX t_fk ON t (fk);"
      "INSERT INTO t VALUES (1, 5), (2, 999), (3, NULL), (4, -1)");
  for (std::size_t terms : {std::size_t{1000}, std::size_t{100000}}) {
    SCOPED_TRACE(terms);
    std::string any = "SELECT id FROM t WHERE fk = 0";
    std::string none = "SELECT count(*) FROM t WHERE fk <> 0";
    for (std::size_t i = 1; i < terms; ++i) {
      any += " OR fk = " + std::to_string(i);
      none += " AND fk <> " + std::to_string(i);
    }
    std::string got_any, got_none, got_null, got_error;
    on_small_stack([&] {
      got_any = rows(any + " ORDER BY id");
      got_none = rows(none);
      got_null = rows(chain(terms, "NULL", "OR") + " OR true") + "|" + rows(chain(terms, "NULL", "AND") + " AND false");
      got_error = rows(chain(terms, "false", "OR") + " OR 1 / 0 = 1 OR true");
    });
    EXPECT_EQ(got_any, "1, 2");
    EXPECT_EQ(got_none, "1");
    EXPECT_EQ(got_null, "TRUE|FALSE");
    EXPECT_EQ(got_error, "division by zero");
  }
}

// A chain of || keeps the meaning of folding it pair by pair from the left:
// NULL anywhere gives NULL, JSON and non-text operands join as before.
TEST_F(LongChains, ConcatenationChainsFoldFromTheLeft) {
  expect_rows({
      {"SELECT 'a' || 'b' || 'c' || 'd'", "abcd"},
      {"SELECT 'a' || 1 || 2.5 || true", "a12.5TRUE"},
      {"SELECT 'a' || NULL || 'c'", "NULL"},
      {"SELECT NULL || 'b' || 'c'", "NULL"},
      {"SELECT 'a' || 'b' || '[1]'::jsonb", "type mismatch: expected JSON or JSONB, got TEXT"},
      {"SELECT 1 || 2 || 3", "123"},
  });
  // 48 values of 1 MiB: one growing string, not 48 copies of the prefix.
  std::string sql = "SELECT length(";
  std::vector<Value> params;
  for (int i = 1; i <= 48; ++i) {
    sql += (i > 1 ? " || $" : "$") + std::to_string(i);
    params.push_back(Value::text(std::string(1 << 20, 'x')));
  }
  EXPECT_EQ(rows(sql + ")", params), std::to_string(48 << 20));
}

}  // namespace
}  // namespace orvanta::sql::session::test
