// Persisted ANN segments through a connection: persist_ann_index and its
// refusals, ann_cache_status, and the loader's use and refusal of a stored
// segment (a cold cache is simulated by removing the cached entries).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/background_builds.h"
#include "core/database_core.h"
#include "core/extension_registry.h"
#include "sql/plan/entry_source.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/select/vector/ann_index_build.h"
#include "sql/select/vector/ann_segment_format.h"
#include "sql/select/vector/ann_segment_loader.h"
#include "sql/session/ann_persist.h"
#include "sql_e2e_support.h"
#include "txn/scan_counter.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session::test {
namespace {

class AnnPersist : public SqlE2e {
 protected:
  void make_table(int rows = 300) {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(4), c TEXT);"
        "CREATE INDEX ai ON t USING ann (v) WITH (filters = 'c')");
    run("BEGIN");
    for (int id = 1; id <= rows; ++id) {
      const Value params[] = {Value::integer(id),
                              Value::vector({static_cast<float>(id % 7), static_cast<float>(id % 11),
                                             static_cast<float>(id % 13), 1.0f}),
                              Value::text(id % 2 ? "odd" : "even")};
      ASSERT_TRUE(connection_.execute_params("INSERT INTO t VALUES ($1, $2, $3)", params));
    }
    run("INSERT INTO t VALUES (100000, NULL, 'odd')");
    run("COMMIT");
  }

  SegmentManifest persist() {
    auto m = connection_.persist_ann_index("t", "v");
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : SegmentManifest{};
  }

  std::string status() {
    auto s = connection_.ann_cache_status("t", "v");
    if (!s) return s.error().message();
    if (!*s) return "none";
    if ((*s)->loaded) return "loaded";
    return "built: " + (*s)->refusal.value_or("no refusal");
  }

  void forget_cache() {
    db_->extensions()->with_lock([](ExtensionRegistry::Locked& r) { r.erase_prefix("ann:"); });
  }

  std::uint64_t generation() { return db_->txn_manager().begin_read()->generation(); }

  // Changes trees behind the session's back, committed.
  template <class F>
  void raw_write(F f) {
    auto txn = db_->txn_manager().begin_write();
    ASSERT_TRUE(txn);
    f(**txn);
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }

  std::vector<std::uint8_t> stored(std::uint32_t index) {
    auto read = db_->txn_manager().begin_read();
    const auto key = select::ann_segment_key(index);
    auto value = read->table_get("__annseg_t", key);
    EXPECT_TRUE(value && *value);
    return std::vector<std::uint8_t>((*value)->span().begin(), (*value)->span().end());
  }

  void put(std::uint32_t index, std::span<const std::uint8_t> value) {
    raw_write([&](WriteTxn& w) {
      const auto key = select::ann_segment_key(index);
      ASSERT_TRUE(w.table_insert("__annseg_t", key, value));
    });
  }

  // An ANN query against the exact answer, then the index build it started
  // waited for; returns what went to stderr.
  std::string query_checked() {
    ::testing::internal::CaptureStderr();
    const std::string approx = rows("SELECT id FROM t ORDER BY v <-> '[1,2,3,1]'::VECTOR(4) LIMIT 6");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(approx, rows("SELECT id FROM t WHERE v IS NOT NULL ORDER BY (v <-> '[1,2,3,1]'::VECTOR(4)) + 0, id LIMIT 6"));
    db_->background_builds().wait_idle();
    return printed;
  }
};

TEST_F(AnnPersist, persist_then_load_without_a_scan) {
  make_table();
  EXPECT_EQ(status(), "none");
  const SegmentManifest m = persist();
  EXPECT_EQ(m.n, 300u);
  EXPECT_EQ(m.dim, 4);
  EXPECT_EQ(m.metric_tag, 0);
  EXPECT_EQ(m.chunk_count, 1u);
  EXPECT_EQ(tree_entries(*db_, "__annseg_t"), 2u);
  auto built = connection_.ann_cache_status("t", "v");
  ASSERT_TRUE(built && *built);
  EXPECT_FALSE((*built)->loaded);
  EXPECT_EQ((*built)->refusal, std::nullopt);
  EXPECT_EQ((*built)->generation, generation());  // the persist's commit

  forget_cache();
  auto [counter, manager] = register_scan_counter(db_->txn_manager());
  const std::string approx = rows("SELECT id FROM t ORDER BY v <-> '[1,2,3,1]'::VECTOR(4) LIMIT 6");
  unregister_scan_counter(counter, manager);
  EXPECT_LT(counter->value.load(), 10u);  // the tail past the index, no table scan
  EXPECT_EQ(approx, rows("SELECT id FROM t WHERE v IS NOT NULL ORDER BY (v <-> '[1,2,3,1]'::VECTOR(4)) + 0, id LIMIT 6"));
  auto loaded = connection_.ann_cache_status("t", "v");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->loaded);
  EXPECT_EQ((*loaded)->segment_b3, m.segment_b3);
}

TEST_F(AnnPersist, a_changed_table_makes_the_segment_stale) {
  make_table();
  persist();
  forget_cache();
  // A row written below the index's highest id without the SQL writers (which
  // drop the segment): only the root stamp tells.
  const std::vector<std::uint8_t> row = [&] {
    auto read = db_->txn_manager().begin_read();
    KeyBuffer key;
    encode_key_integer(4, 5, key);
    auto value = read->table_get("t", key);
    return std::vector<std::uint8_t>((*value)->span().begin(), (*value)->span().end());
  }();
  raw_write([&](WriteTxn& w) {
    KeyBuffer key;
    encode_key_integer(4, 0, key);
    ASSERT_TRUE(w.table_insert("t", key, row));
  });
  EXPECT_EQ(query_checked(), "");
  EXPECT_EQ(status(), "built: stale: table root stamp changed since the segment was persisted");
}

TEST_F(AnnPersist, damaged_segments_are_refused_and_rebuilt) {
  make_table(50);
  persist();
  const std::vector<std::uint8_t> header = stored(0);
  const std::vector<std::uint8_t> body = stored(1);
  auto edited = [&](auto change) {
    auto s = select::parse_sql_ann_segment(header);
    EXPECT_TRUE(s);
    change(*s);
    return select::encode_sql_ann_segment(*s);
  };
  const std::vector<std::uint8_t> mib(select::kAnnSegmentChunkSize, 0);
  const std::vector<std::uint8_t> short_chunk(select::kAnnSegmentChunkSize - 1, 0);
  auto flipped = header;
  flipped.back() ^= 1;
  struct Case {
    std::vector<std::uint8_t> header;
    std::vector<std::vector<std::uint8_t>> chunks;  // keys 1.. (empty: as stored)
    const char* refusal;
    bool corrupt;
  };
  const Case cases[] = {
      {flipped, {}, "header: invalid value: ANN segment header: self-hash mismatch (corrupt)", true},
      {edited([](auto& s) { s.format_version = 3; }), {}, "format v3 (this binary reads v4)", false},
      {edited([](auto& s) { s.config_fingerprint[0] ^= 1; }), {},
       "PALIX config drift (segment built by another geometry)", false},
      {edited([](auto& s) { s.filter_columns.clear(); s.dictionaries.clear(); }), {},
       "index identity mismatch (column/metric/filter set)", false},
      {edited([](auto& s) { s.chunk_count = 0; }), {}, "segment has no body chunks", true},
      {edited([](auto& s) { s.chunk_count = 2; }), {short_chunk, body}, "invalid chunk 1 length", true},
      {edited([](auto& s) { s.chunk_count = 2; }), {mib}, "missing chunk 2", true},
      {edited([](auto& s) { s.segment_b3[0] ^= 1; }), {}, "segment body BLAKE3 mismatch (corrupt)", true},
  };
  for (const Case& c : cases) {
    raw_write([&](WriteTxn& w) {
      ASSERT_TRUE(w.drop_table("__annseg_t"));
      ASSERT_TRUE(w.create_table("__annseg_t"));
    });
    put(0, c.header);
    if (c.chunks.empty()) put(1, body);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) put(static_cast<std::uint32_t>(i + 1), c.chunks[i]);
    forget_cache();
    const std::string printed = query_checked();
    EXPECT_EQ(status(), std::string("built: ") + c.refusal);
    const std::string line = std::string("orvanta-sql: ANN segment for `t` REFUSED as corrupt (") + c.refusal +
                             "); rebuilding from scan - investigate before re-persisting\n";
    EXPECT_EQ(printed, c.corrupt ? line : "") << c.refusal;
  }
}

// A cached index built from exactly the rows a persist reads (same content
// fingerprint, same configuration) is persisted as it is, with no second
// build; the stored header and body are byte for byte what a build from the
// rows gives. A row outside the cached index makes the persist build.
TEST_F(AnnPersist, a_fresh_cached_index_is_persisted_without_a_build) {
  make_table();
  query_checked();  // the index built beside the query, now cached
  AnnPersistTrace trace;
  {
    ScopedAnnPersistTrace scope(trace);
    persist();
  }
  EXPECT_EQ(trace.builds, 0u);
  const std::vector<std::uint8_t> header = stored(0);
  const std::vector<std::uint8_t> body = stored(1);
  forget_cache();
  {
    ScopedAnnPersistTrace scope(trace);
    persist();
  }
  EXPECT_EQ(trace.builds, 1u);
  EXPECT_EQ(stored(0), header);
  EXPECT_EQ(stored(1), body);
  run("INSERT INTO t VALUES (300001, '[1,1,1,1]'::VECTOR(4), 'odd')");
  query_checked();  // the cached index serves, the new row scored exactly
  {
    ScopedAnnPersistTrace scope(trace);
    EXPECT_EQ(persist().n, 301u);
  }
  EXPECT_EQ(trace.builds, 2u);
}

// A persist that finds the index being built beside it (a query found it
// missing) waits for that build and persists its index, instead of holding
// a second build's working set at the same time.
TEST_F(AnnPersist, a_persist_waits_for_the_build_running_beside_it) {
  make_table();
  auto schema = connection_.table_schema("t");
  ASSERT_TRUE(schema);
  const auto ann = std::find_if(schema->indexes.begin(), schema->indexes.end(),
                                [](const IndexSchema& i) { return i.name == "ai"; });
  ASSERT_NE(ann, schema->indexes.end());
  const select::SqlAnnIndexSpec spec = select::ann_index_spec(*ann, *schema);
  const std::string key = select::ann_cache_key("t", 1, 0);
  auto held = std::make_shared<std::atomic<bool>>(true);
  // The engine's own build of the index, held until released.
  ASSERT_TRUE(db_->background_builds().start(key, [this, held, table = *schema, spec, key](BackgroundBuilds::Lease& lease) {
    while (held->load() && !cancel_requested(lease.cancel())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto read = db_->txn_manager().begin_read();
    plan::ReadSource source(*read);
    auto entry = select::rebuild_sql_ann_index(source, table, spec, std::nullopt, read->generation(), nullptr);
    ASSERT_TRUE(entry && *entry);
    (*entry)->table_stamp = *select::read_table_root_stamp(*read, "t");
    ASSERT_TRUE(select::publish_ann_cache(*db_->extensions(), key, "t", std::move(*entry)));
  }));
  AnnPersistTrace trace;
  auto persisted = std::async(std::launch::async, [&] {
    ScopedAnnPersistTrace scope(trace);
    return persist();
  });
  // Released once the persist has most likely reached the running build;
  // one that comes later finds its index cached.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  held->store(false);
  EXPECT_EQ(persisted.get().n, 300u);
  EXPECT_EQ(trace.builds, 0u);
  db_->background_builds().wait_idle();
}

// Every write to the table drops its segment, once per transaction: a
// savepoint rolled back to brings the segment back, and the next write of the
// same transaction must drop it again.
TEST_F(AnnPersist, a_write_after_a_rolled_back_savepoint_drops_the_segment_again) {
  const char* const writes[] = {
      "INSERT INTO t VALUES (900, '[1,1,1,1]'::VECTOR(4), 'odd')",
      "UPDATE t SET c = 'even' WHERE id = 3",
      "DELETE FROM t WHERE id = 4",
  };
  for (const char* first : writes) {
    for (const char* second : writes) {
      SCOPED_TRACE(std::string(first) + " then " + second);
      run("DROP TABLE IF EXISTS t");
      make_table(20);
      persist();
      run("BEGIN");
      run("SAVEPOINT s");
      run(first);
      EXPECT_EQ(tree_entries(*db_, "__annseg_t"), 2u);  // readers keep it until the commit
      run("ROLLBACK TO s");
      run(second);
      run("COMMIT");
      EXPECT_EQ(tree_entries(*db_, "__annseg_t"), std::nullopt);
    }
  }
}

TEST_F(AnnPersist, refusals) {
  run("CREATE TABLE tk (k TEXT PRIMARY KEY, v VECTOR(2)); CREATE INDEX a1 ON tk USING ann (v);"
      "CREATE TABLE t2 (a INTEGER, b INTEGER, v VECTOR(2), PRIMARY KEY (a, b)); CREATE INDEX a2 ON t2 USING ann (v);"
      "CREATE TABLE tn (id INTEGER PRIMARY KEY, v VECTOR(2), a INTEGER); CREATE INDEX a3 ON tn USING ann (v);"
      "INSERT INTO tn VALUES (1, NULL, 1);"
      "CREATE TABLE plain (id INTEGER PRIMARY KEY, v VECTOR(2));"
      "CREATE TEMP TABLE tt (id INTEGER PRIMARY KEY, v VECTOR(2))");
  struct Case {
    const char* table;
    const char* column;
    const char* error;
  };
  const Case cases[] = {
      {"tk", "v", "invalid value: ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)"},
      {"t2", "v", "invalid value: ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)"},
      {"tn", "v", "invalid value: nothing to persist: the table has no indexable (non-NULL) vectors"},
      {"tn", "a", "invalid value: column `a` is not VECTOR(N)"},
      {"plain", "v", "invalid value: no ANN index declared on `v`"},
      {"tt", "v", "invalid value: persist_ann_index: TEMP tables are not persistable"},
      {"x", "v", "table 'x' not found"},
  };
  for (const Case& c : cases) {
    auto m = connection_.persist_ann_index(c.table, c.column);
    ASSERT_FALSE(m) << c.table;
    EXPECT_EQ(m.error().message(), c.error);
  }
  run("BEGIN");
  auto inside = connection_.persist_ann_index("tn", "v");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "invalid value: persist_ann_index: not allowed inside an explicit transaction");
  run("ROLLBACK");
}

TEST_F(AnnPersist, a_commit_during_the_build_writes_nothing) {
  make_table(20);
  Connection other = connect(db_);
  set_ann_persist_build_hook([&] { ASSERT_TRUE(other.execute("INSERT INTO t VALUES (500, NULL, 'x')")); });
  auto m = connection_.persist_ann_index("t", "v");
  set_ann_persist_build_hook(nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "invalid value: table changed while the ANN index was being built; retry persistence");
  EXPECT_EQ(tree_entries(*db_, "__annseg_t"), std::nullopt);
  EXPECT_EQ(status(), "none");
}

TEST_F(AnnPersist, a_cancelled_persist_or_load_fails) {
  make_table(20);
  persist();
  forget_cache();
  auto token = std::make_shared<CancelToken>();
  db_->set_cancel_token(token);
  token->trip();
  auto m = connection_.persist_ann_index("t", "v");
  const std::string query = rows("SELECT id FROM t ORDER BY v <-> '[1,2,3,1]'::VECTOR(4) LIMIT 6");
  db_->set_cancel_token(nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "storage error: the operation was cancelled");
  EXPECT_EQ(query, "storage error: the operation was cancelled");
  EXPECT_EQ(status(), "none");  // no refusal recorded
}

}  // namespace
}  // namespace orvanta::sql::session::test
