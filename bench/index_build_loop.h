// One index build per benchmark iteration: CREATE INDEX timed, its DROP INDEX
// not, over `rows` rows already in the table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "sql/session/connection.h"

namespace orvanta::bench {

inline void time_index_builds(benchmark::State& state, sql::session::Connection& connection, const char* create,
                              const char* drop, std::int64_t rows) {
  for (auto _ : state) {
    if (!connection.execute(create)) state.SkipWithError("CREATE INDEX failed");
    state.PauseTiming();
    if (!connection.execute(drop)) state.SkipWithError("DROP INDEX failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace orvanta::bench
