// Statements parsed per second over a mixed corpus of typical statements, and
// the cost of the pieces around parsing (splitting, pre-scan, rendering).
// Long inputs: a script of many statements in one text against the same
// statements parsed one by one, and long operator runs; the per-statement and
// per-character costs stay flat as the input grows (linear time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sql/frontend/parse_sql.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/prescan.h"
#include "sql/parser/render_sql.h"
#include "sql/parser/statement_splitter.h"
#include "sql/parser/tokenizer.h"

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
    for (std::string_view piece : split_statements(pre.text(script))) {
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One text of N statements (the typical ones, repeated), then the same N
// statements parsed one at a time; both keep every tree. Each runs in its own
// benchmark so that neither inherits memory the other released; the second
// reports the ratio of the two per-statement costs.
std::string typical_script(size_t n) {
  const auto& typical = typical_statements();
  std::string script;
  for (size_t i = 0; i < n; ++i) script.append(typical[i % typical.size()]).append(";\n");
  return script;
}

double& script_ns_per_statement(size_t n) {
  static double by_size[3] = {0, 0, 0};
  return by_size[n <= 1024 ? 0 : n <= 8192 ? 1 : 2];
}

void BM_ParseScript(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string script = typical_script(n);
  benchmark::DoNotOptimize(parse_sql_text(script, orvanta_dialect()));  // warm-up: first-touch memory
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      ParseResult<std::vector<Statement>> all = parse_sql_text(script, orvanta_dialect());
      if (!all || all->size() != n) state.SkipWithError("script did not parse");
      benchmark::DoNotOptimize(all);
    }
    seconds += seconds_since(start);
  }
  const double per_statement = seconds * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(n));
  state.counters["ns_per_stmt"] = per_statement;
  script_ns_per_statement(n) = per_statement;
}
BENCHMARK(BM_ParseScript)->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseOneByOne(benchmark::State& state) {
  const auto& typical = typical_statements();
  const size_t n = static_cast<size_t>(state.range(0));
  const auto parse_all = [&] {
    std::vector<Statement> kept;
    for (size_t i = 0; i < n; ++i) {
      ParseResult<std::vector<Statement>> r = parse_sql_text(typical[i % typical.size()], orvanta_dialect());
      if (r) kept.push_back(std::move((*r)[0]));
    }
    return kept;
  };
  benchmark::DoNotOptimize(parse_all());  // warm-up: first-touch memory
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(parse_all());
    seconds += seconds_since(start);
  }
  const double per_statement = seconds * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(n));
  state.counters["ns_per_stmt"] = per_statement;
  // BM_ParseScript of the same size runs first (when not filtered out).
  if (const double script = script_ns_per_statement(n); script > 0)
    state.counters["script_over_one_by_one"] = script / per_statement;
}
BENCHMARK(BM_ParseOneByOne)->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(3);

// SELECT a followed by a run of N "?": tokenizing and parsing costs per character.
void BM_QuestionMarkRun(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string sql = "SELECT a " + std::string(n, '?');
  for (auto _ : state) {
    TokenizeResult tokens = tokenize(sql, orvanta_dialect());
    benchmark::DoNotOptimize(tokens);
    ParseResult<std::vector<Statement>> r = parse_sql_text(sql, orvanta_dialect());
    benchmark::DoNotOptimize(r);
  }
  state.counters["ns_per_char"] = benchmark::Counter(
      static_cast<double>(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QuestionMarkRun)->Arg(4000)->Arg(32000)->Arg(256000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// One statement of `mib` MiB through the whole front end (splitting, pre-scan,
// tokens, parse, lowering): a string literal, a block comment or a line
// comment carries the bulk. Bytes per second must stay flat from 4 to 64 MiB.
// glibc serves blocks above 32 MiB from fresh mappings each time, and their
// first-touch page faults (very costly on paravirtual machines) then dominate
// the 64 MiB runs; to see the front end's own scaling, run with
//   GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4294967295
// and --benchmark_min_time=4, so every size reuses warm heap pages.
void BM_HugeStatement(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(1)) << 20;
  std::string sql;
  switch (state.range(0)) {
    case 0: sql = "SELECT length('" + std::string(bytes, 'x') + "')"; break;
    case 1: sql = "SELECT 1 /*" + std::string(bytes, 'x') + "*/"; break;
    default: sql = "SELECT 1 --" + std::string(bytes, 'x') + "\n"; break;
  }
  for (auto _ : state) {
    auto parsed = orvanta::sql::frontend::parse_statement(sql, false);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
  state.SetLabel(state.range(0) == 0 ? "literal" : state.range(0) == 1 ? "block comment" : "line comment");
}
BENCHMARK(BM_HugeStatement)->ArgsProduct({{0, 1, 2}, {4, 16, 64}})->Unit(benchmark::kMillisecond);

}  // namespace
