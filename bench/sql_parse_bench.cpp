// Statements parsed per second over a mixed corpus of typical statements, and
// the cost of the pieces around parsing (splitting, pre-scan, rendering).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/prescan.h"
#include "sql/parser/render_sql.h"
#include "sql/parser/statement_splitter.h"

namespace {

using namespace orvanta::sql::parser;

const std::vector<std::string_view>& typical_statements() {
  static const std::vector<std::string_view> statements = {
      "SELECT id, name, created_at FROM users WHERE id = $1",
      "SELECT * FROM orders o JOIN customers c ON o.customer_id = c.id WHERE o.total > 100 ORDER BY o.created_at DESC LIMIT 50",
      "INSERT INTO events (region, kind, payload, created_at) VALUES ($1, $2, $3, now())",
      "UPDATE accounts SET balance = balance - $1, updated_at = now() WHERE id = $2 RETURNING balance",
      "DELETE FROM sessions WHERE expires_at < now() - INTERVAL '1 day'",
      "SELECT region, count(*), avg(score) FROM atoms WHERE kind IN ('a', 'b', 'c') GROUP BY region HAVING count(*) > 10",
      "SELECT id, embedding <-> $1 AS d FROM atoms WHERE region = $2 ORDER BY d LIMIT 10",
      "WITH recent AS (SELECT * FROM events WHERE created_at > $1) SELECT kind, count(*) FROM recent GROUP BY kind",
      "INSERT INTO kv (k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = excluded.v",
      "SELECT CASE WHEN score > 0.5 THEN 'high' ELSE 'low' END, payload->>'title' FROM atoms WHERE payload @> '{\"tag\": \"x\"}'",
      "CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL, tags JSONB DEFAULT '[]', v VECTOR(384))",
      "CREATE INDEX IF NOT EXISTS notes_body ON notes USING FTS (body) WITH (config = 'english')",
      "BEGIN",
      "COMMIT",
      "SELECT row_number() OVER (PARTITION BY region ORDER BY score DESC) AS rank, id FROM atoms",
      "SELECT a.id FROM atoms a WHERE EXISTS (SELECT 1 FROM edges e WHERE e.src = a.id AND e.kind = 'causes')",
  };
  return statements;
}

void BM_ParseTypicalStatements(benchmark::State& state) {
  const auto& statements = typical_statements();
  size_t parsed = 0;
  for (auto _ : state) {
    for (std::string_view sql : statements) {
      ParseResult<std::vector<Statement>> r = parse_with_dialect_fallback(sql);
      benchmark::DoNotOptimize(r);
      ++parsed;
    }
  }
  state.counters["statements/s"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseTypicalStatements);

void BM_SplitPrescanAndParseScript(benchmark::State& state) {
  std::string script;
  for (std::string_view sql : typical_statements()) script.append(sql).append(";\n");
  size_t parsed = 0;
  for (auto _ : state) {
    const PrescanResult pre = prescan_sql(script);
    for (std::string_view piece : split_statements(pre.text)) {
      ParseResult<std::vector<Statement>> r = parse_with_dialect_fallback(piece);
      benchmark::DoNotOptimize(r);
      ++parsed;
    }
  }
  state.counters["statements/s"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitPrescanAndParseScript);

void BM_RenderTypicalStatements(benchmark::State& state) {
  std::vector<Statement> trees;
  for (std::string_view sql : typical_statements()) {
    ParseResult<std::vector<Statement>> r = parse_with_dialect_fallback(sql);
    if (r) trees.insert(trees.end(), r->begin(), r->end());
  }
  size_t rendered = 0;
  for (auto _ : state) {
    for (const Statement& s : trees) {
      std::string text = to_sql(s);
      benchmark::DoNotOptimize(text);
      ++rendered;
    }
  }
  state.counters["statements/s"] = benchmark::Counter(static_cast<double>(rendered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderTypicalStatements);

}  // namespace
