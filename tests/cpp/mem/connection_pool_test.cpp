// The memory engine's connection pool: a script of memory calls with schema
// changes, a table dropped and re-made, and a region dropped and re-created
// between them gives the same outcomes and stored rows with the pool as on
// a fresh connection per call; only connections in a fresh connection's
// state go back, and a leased one sees the latest commit's catalog; threads
// writing through one engine lose nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mem/atom_fixture.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/connection_pool.h"
#include "mem/edges/edge_kind.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/memory_schema.h"
#include "mem/remember_fixture.h"
#include "sql/json/json_text.h"

namespace orvanta::mem::test {
namespace {

// An atom with a fixed creation time, so that two runs store the same rows.
AtomInput pool_script_atom(int i) {
  AtomInput input = atom("note " + std::to_string(i), "{\"n\": " + std::to_string(i) + "}");
  input.created_at = 1'700'000'000'000'000 + i;
  return input;
}

std::string pool_script_json(const sql::JsonValue& value) {
  std::string out;
  EXPECT_TRUE(write_json_text(value, out));
  return out;
}

// Runs the script on `memory` and returns one line per step, with what is
// stored before the region is dropped and at the end.
std::vector<std::string> run_pool_script(Memory& memory, const std::shared_ptr<DatabaseCore>& core,
                                         bool encrypted) {
  std::vector<std::string> log;
  const auto create = [&] {
    auto made = encrypted ? memory.create_encrypted_region("notes", mock(4))
                          : memory.create_region("notes", mock(4));
    log.push_back("create " + (made ? std::to_string(*made) : made.error().message()));
  };
  const auto remember = [&](int i) {
    auto id = memory.remember("notes", pool_script_atom(i));
    log.push_back("remember " + (id ? std::to_string(*id) : id.error().message()));
  };
  const auto link = [&](std::int64_t src, std::int64_t dst, EdgeKind kind) {
    log.push_back("link " + outcome(memory.link("notes", src, dst, 0.5f, kind, std::nullopt)));
  };
  const auto sql = [&](std::string_view text) {
    auto connection = connect(core);
    auto done = connection.execute_script(text);
    log.push_back(std::string(text.substr(0, 24)) + " " +
                  (done.error ? done.error->message() : std::string("ok")));
  };

  // The stored atoms (through the engine: sealed bodies differ between
  // runs) and edges.
  const auto dump = [&] {
    const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8};
    auto atoms = memory.fetch_by_ids("notes", ids);
    EXPECT_TRUE(atoms) << atoms.error().message();
    if (atoms) {
      for (const auto& found : *atoms) {
        log.push_back(found ? std::to_string(found->id) + " " + found->text + " " +
                                  pool_script_json(found->payload)
                            : "none");
      }
    }
    for (std::string& row :
         rows_of(core, "SELECT src_id, dst_id, kind, weight FROM memory_edges ORDER BY src_id, "
                       "dst_id, kind"))
      log.push_back("edge " + row);
  };

  create();
  for (int i = 1; i <= 4; ++i) remember(i);
  link(2, 1, EdgeKind::DependsOn);
  link(3, 2, EdgeKind::DependsOn);
  link(1, 3, EdgeKind::DependsOn);
  link(4, 1, EdgeKind::Refines);
  sql("CREATE INDEX memory_edges_by_kind ON memory_edges (kind)");
  link(4, 2, EdgeKind::Causes);
  auto unlinked = memory.unlink("notes", 4, 1, EdgeKind::Refines);
  log.push_back("unlink " + (unlinked ? std::to_string(*unlinked) : unlinked.error().message()));
  auto updated = memory.update_atom_payload("notes", 2, parse_json("{\"v\": 2}"));
  log.push_back("update " + (updated ? std::to_string(*updated) : updated.error().message()));
  sql("DROP TABLE memory_edges");
  link(3, 4, EdgeKind::Causes);
  sql(memory_schema_script());
  link(3, 4, EdgeKind::Causes);
  auto forgotten = memory.forget("notes", std::vector<std::int64_t>{1}, false);
  log.push_back("forget " + (forgotten ? std::to_string(forgotten->rows_deleted)
                                       : forgotten.error().message()));
  auto kind = memory.fetch_kind("notes", "fact", nullptr, 10);
  log.push_back("fetch_kind " + (kind ? std::to_string(kind->size()) : kind.error().message()));
  dump();
  log.push_back("drop " + outcome(memory.drop_region("notes")));
  remember(5);
  create();
  remember(6);

  dump();
  return log;
}

class PoolDifferential : public ::testing::TestWithParam<bool> {};

TEST_P(PoolDifferential, PooledCallsMatchAFreshConnectionPerCall) {
  EngineOnFile pooled;
  EngineOnFile fresh;
  fresh.memory().connection_pool().set_idle_limit(0);
  const std::vector<std::string> expected = run_pool_script(fresh.memory(), fresh.core(), GetParam());
  EXPECT_EQ(fresh.memory().connection_pool().idle_count(), 0u);
  EXPECT_EQ(run_pool_script(pooled.memory(), pooled.core(), GetParam()), expected);
  EXPECT_GT(pooled.memory().connection_pool().idle_count(), 0u);
  // The script reaches every kind of outcome it is meant to compare.
  const auto has = [&](std::string_view text) {
    return std::any_of(expected.begin(), expected.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("would create a cycle"));
  EXPECT_TRUE(has("not found"));
  EXPECT_TRUE(has("DROP TABLE memory_edges ok"));
  EXPECT_TRUE(has("edge Integer(3)|Integer(4)|Text(\"causes\")"));
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, PoolDifferential, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST(ConnectionPool, OnlyAConnectionInAFreshConnectionsStateGoesBack) {
  auto core = memory_db();
  auto pool = std::make_shared<ConnectionPool>();
  struct Case {
    const char* left_behind;  // run on the leased connection before it is dropped
    std::size_t idle_after;
  };
  const Case cases[] = {
      {"SELECT 1", 1},
      {"BEGIN", 0},
      {"BEGIN READ ONLY", 0},
      {"CREATE TEMP TABLE scratch (x INTEGER PRIMARY KEY)", 0},
  };
  for (const Case& c : cases) {
    {
      auto leased = pool->lease(core);
      ASSERT_TRUE(leased) << leased.error().message();
      auto done = (**leased).execute(c.left_behind);
      ASSERT_TRUE(done) << c.left_behind << ": " << done.error().message();
    }
    EXPECT_EQ(pool->idle_count(), c.idle_after) << c.left_behind;
    pool->set_idle_limit(0);
    pool->set_idle_limit(ConnectionPool::kMaxIdle);
  }
  // The open transaction was rolled back when its connection was dropped:
  // a writer gets through.
  run(core, "CREATE TABLE after_drop (x INTEGER PRIMARY KEY)");
}

TEST(ConnectionPool, ALeasedConnectionSeesTheLatestCommitAndClosingDropsTheIdleOnes) {
  auto core = memory_db();
  auto pool = std::make_shared<ConnectionPool>();
  {
    auto leased = pool->lease(core);
    ASSERT_TRUE(leased);
    EXPECT_FALSE((**leased).table_schema("made_meanwhile"));
  }
  ASSERT_EQ(pool->idle_count(), 1u);
  run(core, "CREATE TABLE made_meanwhile (x INTEGER PRIMARY KEY)");
  {
    auto leased = pool->lease(core);
    ASSERT_TRUE(leased);
    EXPECT_TRUE((**leased).table_schema("made_meanwhile"));
    pool->close();
  }
  // Given back after the close: dropped, and the core has its one holder.
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(core.use_count(), 1);
}

TEST(ConnectionPool, ThreadsWritingThroughOneEngineLoseNothing) {
  EngineOnFile engine;
  Memory& memory = engine.memory();
  ASSERT_TRUE(memory.create_region("notes", mock(4)));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto id = memory.remember("notes", pool_script_atom(t * kPerThread + i));
        if (!id) {
          failures[t] = id.error().message();
          return;
        }
        if (!ids[t].empty()) {
          auto linked =
              memory.link("notes", *id, ids[t].back(), 1.0f, EdgeKind::DependsOn, std::nullopt);
          if (!linked) {
            failures[t] = linked.error().message();
            return;
          }
        }
        ids[t].push_back(*id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::int64_t> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    distinct.insert(ids[t].begin(), ids[t].end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(rows_of(engine.core(), "SELECT COUNT(*) FROM memory_edges WHERE kind = 'depends_on'"),
            std::vector<std::string>{"Integer(" + std::to_string(kThreads * (kPerThread - 1)) + ")"});
  EXPECT_LE(memory.connection_pool().idle_count(), ConnectionPool::kMaxIdle);
}

}  // namespace
}  // namespace orvanta::mem::test
