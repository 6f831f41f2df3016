// Full-text indexes through SQL on the licence corpus taken as 50,752 rows
// (id INTEGER key, doc TSVECTOR under "english"): the index build in rows/s,
// then three reads the fused scans answer from the index alone: an AND of two
// lexemes, a two-word phrase and a ranked top-10. For comparison, PostgreSQL 15
// with a GIN index on a tsvector column of the same rows takes 0.58 s to build
// the index, then 4.6 ms, 5.7 ms and 3.4 ms for the three reads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_database.h"
#include "bench_tables.h"
#include "index_build_loop.h"
#include "license_corpus.h"
#include "sql/fts/text_search.h"
#include "sql/session/connection.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

constexpr std::int64_t kRows = 50'752;

struct Loaded {
  std::shared_ptr<DatabaseCore> db = bench::memory_database();
  std::optional<sql::session::Connection> connection;
  bool ok = false;

  Loaded() {
    auto opened = sql::session::Connection::open(db);
    if (!opened) return;
    connection.emplace(std::move(*opened));
    if (!connection->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, doc TSVECTOR)")) return;
    const std::vector<std::string> paragraphs = bench::license_paragraphs();
    if (paragraphs.empty()) return;
    std::vector<sql::Value> docs;
    for (const std::string& p : paragraphs) {
      auto doc = sql::fts::to_tsvector(sql::fts::TextSearchConfig::English, p, nullptr);
      if (!doc) return;
      docs.push_back(std::move(*doc));
    }
    const std::optional<sql::TableSchema> schema = connection->table_schema("t");
    auto txn = db->txn_manager().begin_write();
    if (!schema || !txn) return;
    const bool filled = bench::fill_table(**txn, *schema, 0, kRows, [&](std::int64_t i) {
      return sql::Row{sql::Value::integer(i), docs[static_cast<std::size_t>(i) % docs.size()]};
    });
    // The index the reads use; the build benchmark makes and drops its own.
    ok = filled && WriteTxn::commit(std::move(*txn)).has_value() &&
         connection->execute("CREATE INDEX fx ON t USING fts (doc)").has_value();
  }
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

void BM_FtsIndexBuild(benchmark::State& state) {
  Loaded& l = loaded();
  if (!l.ok) {
    state.SkipWithError("database setup failed");
    return;
  }
  bench::time_index_builds(state, *l.connection, "CREATE INDEX fb ON t USING fts (doc)", "DROP INDEX fb", kRows);
}
BENCHMARK(BM_FtsIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FtsRead(benchmark::State& state, const char* sql) {
  Loaded& l = loaded();
  if (!l.ok) {
    state.SkipWithError("database setup failed");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = l.connection->query(sql);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    rows = result->rows.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_FtsRead, and_two_lexemes, "SELECT id FROM t WHERE doc @@ to_tsquery('software & license')")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FtsRead, phrase, "SELECT id FROM t WHERE doc @@ to_tsquery('free <-> software')")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FtsRead, ranked_top10,
                  "SELECT id, ts_rank(doc, to_tsquery('warranty & merchantability')) AS r FROM t "
                  "WHERE doc @@ to_tsquery('warranty & merchantability') ORDER BY r DESC LIMIT 10")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta
