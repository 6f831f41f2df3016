// Keyed remembering, edge listing and payload updates beside SQLite doing
// the same rows, both on files in temporary directories:
// - remember_replacing_keyed_batch of 10k entries (half new keys, a quarter
//   replays, a quarter changed requests) against one SQLite transaction
//   that inserts the rows, upserts a keyed table (INSERT ... ON CONFLICT DO
//   UPDATE) and deletes the superseded rows;
// - fetch_edges paging through 100k edges of one region in pages of 1000
//   against SQLite's same join with keyset paging;
// - update_atom_payload of 1000 atoms one by one against UPDATE + COMMIT
//   each (synchronous=FULL), plaintext.
// Ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cpp/io/temp_dir.h"
#include "bench_peer.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "peers/memory_atoms.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using orvanta::testing::TempDir;

constexpr std::int64_t kBatch = 10000;
// Also the number of atoms stored for the edge benchmarks, as the edges wrap round within the
// sources.
constexpr std::int64_t kSources = 1000;  // edge sources; 100 edges each
constexpr std::int64_t kEdgesPerSource = 100;
// 100000 edges fill exactly 100 pages, so a listing takes 101 queries: the last one comes back
// empty and ends the loop.
constexpr std::uint64_t kEdgePage = 1000;
constexpr std::int64_t kUpdates = 1000;

// Entry i of the timed batch: keys 0..2499 replay the preloaded request,
// 2500..4999 change it, 5000..9999 are new keys.
std::vector<KeyedAtom> keyed_entries(const std::vector<AtomInput>& atoms, bool timed) {
  std::vector<KeyedAtom> entries;
  // The preload is the first half only, keys key-0 to key-4999 with unchanged text. Run against
  // it, the timed batch yields 2500 replays, 2500 changes and 5000 new keys.
  const std::int64_t count = timed ? kBatch : kBatch / 2;
  for (std::int64_t i = 0; i < count; ++i) {
    // The entry holds its own copy of the atom, so the text change below leaves the shared atoms,
    // and therefore the preload, as they were.
    KeyedAtom entry{atoms[static_cast<std::size_t>(i)], "key-" + std::to_string(i)};
    // Only the text differs. It is also what the SQLite side stores and compares as the request.
    if (timed && i >= kBatch / 4 && i < kBatch / 2) entry.atom.text += " (changed)";
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Both entry lists are built before the loop, so generating atoms and keys is not timed.
void BM_KeyedBatch_Orvanta(benchmark::State& state) {
  const std::vector<AtomInput> atoms = bench_driver::memory_atoms(kBatch);
  const std::vector<KeyedAtom> preload = keyed_entries(atoms, false);
  const std::vector<KeyedAtom> batch = keyed_entries(atoms, true);
  for (auto _ : state) {
    state.PauseTiming();
    {
      // A new store for each iteration: after one run all 10000 keys exist, and a second run would
      // be nothing but replays. dir is declared before memory so that the engine is destroyed
      // first.
      TempDir dir;
      std::unique_ptr<Memory> memory = bench_driver::memory_engine(dir.file("mem.db"), false);
      // Loads the 5000 keys that the timed batch will partly replay and partly replace.
      if (!memory || !memory->remember_replacing_keyed_batch("notes", preload))
        return state.SkipWithError("set-up failed");
      state.ResumeTiming();
      auto outcomes = memory->remember_replacing_keyed_batch("notes", batch);
      // Paused before the block ends, which keeps the teardown of the engine and its directory out
      // of the time.
      state.PauseTiming();
      if (!outcomes) return state.SkipWithError(outcomes.error().message().c_str());
    }
    state.ResumeTiming();
  }
}

sqlite3* sqlite_keyed(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The primary key of keyed is the conflict target named by the upsert in sqlite_keyed_batch;
  // without a matching unique key that statement would not compile. The caller closes the returned
  // handle.
  sqlite3_exec(db,
               "PRAGMA synchronous = FULL;"
               "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind "
               "TEXT NOT NULL, embedding BLOB NOT NULL, payload TEXT NOT NULL, text_content TEXT, "
               "created_at INTEGER);"
               "CREATE TABLE keyed (region_id INTEGER NOT NULL, kind TEXT NOT NULL, key TEXT NOT "
               "NULL, request TEXT NOT NULL, atom_id INTEGER NOT NULL, PRIMARY KEY (region_id, "
               "kind, key));",
               nullptr, nullptr, nullptr);
  return db;
}

// One entry the SQLite way: the row, the key upserted, the row it replaced
// (if any) deleted.
void sqlite_keyed_entry(sqlite3* db, sqlite3_stmt* insert, sqlite3_stmt* lookup,
                        sqlite3_stmt* upsert, sqlite3_stmt* remove, std::int64_t id,
                        const KeyedAtom& entry) {
  const std::vector<float>& vector = *entry.atom.embedding;
  std::string payload;
  (void)sql::write_json_text(entry.atom.payload, payload);
  sqlite3_bind_text(lookup, 1, entry.key.data(), static_cast<int>(entry.key.size()), SQLITE_STATIC);
  // Zero means that the key was not found. It cannot clash with a real row, because ids are handed
  // out from 1.
  std::int64_t old_id = 0;
  std::string old_request;
  if (sqlite3_step(lookup) == SQLITE_ROW) {
    // The old id has to be read before the upsert, which overwrites atom_id. The text is copied
    // into a string because SQLite's pointer stops being valid once the statement is reset.
    old_id = sqlite3_column_int64(lookup, 0);
    old_request = reinterpret_cast<const char*>(sqlite3_column_text(lookup, 1));
  }
  sqlite3_reset(lookup);
  // Same key and same text: nothing is written, and the id passed in stays unused.
  if (old_id != 0 && old_request == entry.atom.text) return;  // a replay
  sqlite3_bind_int64(insert, 1, id);
  sqlite3_bind_text(insert, 2, entry.atom.kind.data(), static_cast<int>(entry.atom.kind.size()),
                    SQLITE_STATIC);
  sqlite3_bind_blob(insert, 3, vector.data(), static_cast<int>(vector.size() * sizeof(float)),
                    SQLITE_STATIC);
  // payload is local to this call while the binding outlasts it, so SQLite takes a copy. The kind,
  // embedding and text belong to the caller's entry, which is still there when the insert runs.
  sqlite3_bind_text(insert, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 5, entry.atom.text.data(), static_cast<int>(entry.atom.text.size()),
                    SQLITE_STATIC);
  sqlite3_step(insert);
  sqlite3_reset(insert);
  // A new key gets a row here; a known key has its request and atom_id pointed at the row just
  // inserted.
  sqlite3_bind_text(upsert, 1, entry.key.data(), static_cast<int>(entry.key.size()), SQLITE_STATIC);
  sqlite3_bind_text(upsert, 2, entry.atom.text.data(), static_cast<int>(entry.atom.text.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(upsert, 3, id);
  sqlite3_step(upsert);
  sqlite3_reset(upsert);
  // Reached with an old id only for a changed request, so the timed batch deletes 2500 rows.
  if (old_id != 0) {
    sqlite3_bind_int64(remove, 1, old_id);
    sqlite3_step(remove);
    sqlite3_reset(remove);
  }
  (void)db;
}

// next_id carries on from one call to the next, so ids do not collide. The preload takes 1 to
// 5000. In the timed batch, replays use up 5001 to 7500 without writing, changed entries get 7501
// to 10000 and new keys 10001 to 15000. The atoms table ends with 5000 - 2500 + 7500 = 10000 rows.
void sqlite_keyed_batch(sqlite3* db, const std::vector<KeyedAtom>& entries, std::int64_t& next_id) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* remove = nullptr;
  // The statements are prepared inside this function, so for the timed batch their compilation
  // counts towards the measured time.
  sqlite3_prepare_v2(db, "INSERT INTO atoms VALUES (?1, 1, ?2, ?3, ?4, ?5, 0)", -1, &insert,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT atom_id, request FROM keyed WHERE region_id = 1 AND kind = 'note' "
                     "AND key = ?1",
                     -1, &lookup, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO keyed VALUES (1, 'note', ?1, ?2, ?3) ON CONFLICT (region_id, "
                     "kind, key) DO UPDATE SET request = excluded.request, atom_id = "
                     "excluded.atom_id",
                     -1, &upsert, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM atoms WHERE id = ?1", -1, &remove, nullptr);
  // All entries share one transaction, so the batch pays for a single commit.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const KeyedAtom& entry : entries)
    sqlite_keyed_entry(db, insert, lookup, upsert, remove, next_id++, entry);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so they are
  // released here.
  for (sqlite3_stmt* stmt : {insert, lookup, upsert, remove}) sqlite3_finalize(stmt);
}

void BM_KeyedBatch_SQLite(benchmark::State& state) {
  const std::vector<AtomInput> atoms = bench_driver::memory_atoms(kBatch);
  const std::vector<KeyedAtom> preload = keyed_entries(atoms, false);
  const std::vector<KeyedAtom> batch = keyed_entries(atoms, true);
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempDir dir;
      sqlite3* db = sqlite_keyed(dir.file("peer.db"));
      std::int64_t next_id = 1;
      // Untimed preload. It leaves next_id at 5001 for the timed call.
      sqlite_keyed_batch(db, preload, next_id);
      state.ResumeTiming();
      sqlite_keyed_batch(db, batch, next_id);
      state.PauseTiming();
      sqlite3_close(db);
    }
    state.ResumeTiming();
  }
}

// The 100k edges: source s (1..1000) to the 100 atoms after it (wrapping).
std::vector<std::pair<std::int64_t, std::int64_t>> edge_pairs() {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  // The modulo wraps targets back into 1..1000: source 1 goes to 2..101, source 950 to 951..1000
  // and then 1..50, source 1000 to 1..100. As 100 is less than 1000, no source links to itself or
  // repeats a target, so the edge primary key is not violated.
  for (std::int64_t s = 1; s <= kSources; ++s)
    for (std::int64_t d = 1; d <= kEdgesPerSource; ++d)
      pairs.emplace_back(s, (s + d - 1) % kSources + 1);
  return pairs;
}

void BM_FetchEdges_Orvanta(benchmark::State& state) {
  TempDir dir;
  std::unique_ptr<Memory> memory = bench_driver::memory_engine(dir.file("mem.db"), false);
  // The edges below refer to ids 1 to 1000, so this relies on a new store numbering its atoms from
  // 1.
  if (!memory || !memory->remember_batch("notes", bench_driver::memory_atoms(kSources)))
    return state.SkipWithError("set-up failed");
  {
    // The edges are inserted through SQL on the same engine core, in one transaction rather than
    // 100000 commits. The enclosing block destroys the connection before the timed loop starts.
    auto connection = sql::session::Connection::open(memory->core_ref());
    if (!connection || !connection->execute("BEGIN")) return state.SkipWithError("set-up failed");
    for (const auto& [src, dst] : edge_pairs()) {
      const sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst)};
      if (!connection->execute_params(
              "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ($1, $2, 'causes')", params))
        return state.SkipWithError("set-up failed");
    }
    if (!connection->execute("COMMIT")) return state.SkipWithError("set-up failed");
  }
  for (auto _ : state) {
    std::size_t listed = 0;
    // A new query for each iteration has no cursor set, so the listing starts again from the first
    // edge.
    EdgeQuery query;
    query.limit = kEdgePage;
    while (true) {
      auto page = memory->fetch_edges("notes", query);
      if (!page) return state.SkipWithError(page.error().message().c_str());
      listed += page->size();
      // A page that is not full is the last one. Leaving here also means that back() below is not
      // called on an empty page.
      if (page->size() < kEdgePage) break;
      // Paging goes on after the last edge seen. All three fields are needed, because source and
      // target alone may not identify an edge.
      query.after = EdgeCursor{page->back().src, page->back().dst, page->back().kind};
    }
    // Catches a cursor that skips or repeats edges, either of which would make the time
    // meaningless.
    if (listed != static_cast<std::size_t>(kSources * kEdgesPerSource))
      return state.SkipWithError("wrong edge count");
  }
}

void BM_FetchEdges_SQLite(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open(dir.file("peer.db").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, "
               "expires_at INTEGER);"
               "CREATE TABLE edges (src_id INTEGER NOT NULL, dst_id INTEGER NOT NULL, kind TEXT "
               "NOT NULL, weight REAL DEFAULT 1.0, evidence_ref TEXT, PRIMARY KEY (src_id, "
               "dst_id, kind));"
               "BEGIN;",
               nullptr, nullptr, nullptr);
  for (std::int64_t id = 1; id <= kSources; ++id)
    sqlite3_exec(db, ("INSERT INTO atoms VALUES (" + std::to_string(id) + ", 1, NULL)").c_str(),
                 nullptr, nullptr, nullptr);
  // Each insert is compiled from its own text, which is slow but happens before the timed loop.
  for (const auto& [src, dst] : edge_pairs())
    sqlite3_exec(db,
                 ("INSERT INTO edges (src_id, dst_id, kind) VALUES (" + std::to_string(src) + ", " +
                  std::to_string(dst) + ", 'causes')")
                     .c_str(),
                 nullptr, nullptr, nullptr);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* page = nullptr;
  // The three-part OR spells out that (src_id, dst_id, kind) comes after the cursor, in the same
  // order as ORDER BY. With 100 edges a source, the first page covers sources 1 to 10 and ends at
  // (10, 110, 'causes'); the second page starts at (11, 12, 'causes').
  sqlite3_prepare_v2(
      db,
      "SELECT e.src_id, e.dst_id, e.kind, e.weight, e.evidence_ref FROM edges e JOIN atoms s ON "
      "s.id = e.src_id JOIN atoms d ON d.id = e.dst_id WHERE s.region_id = 1 AND d.region_id = 1 "
      "AND (s.expires_at IS NULL OR s.expires_at > ?1) AND (d.expires_at IS NULL OR d.expires_at "
      "> ?1) AND (e.src_id > ?2 OR (e.src_id = ?2 AND e.dst_id > ?3) OR (e.src_id = ?2 AND "
      "e.dst_id = ?3 AND e.kind > ?4)) ORDER BY e.src_id, e.dst_id, e.kind LIMIT ?5",
      -1, &page, nullptr);
  for (auto _ : state) {
    std::size_t listed = 0;
    // Ids start at 1, so a cursor of 0, 0 and an empty kind lies before all edges.
    std::int64_t src = 0;
    std::int64_t dst = 0;
    std::string kind;
    while (true) {
      // Compared with expires_at, which is NULL for every atom here, so the value does not change
      // which rows come back.
      sqlite3_bind_int64(page, 1, 1'700'000'000);
      sqlite3_bind_int64(page, 2, src);
      sqlite3_bind_int64(page, 3, dst);
      // The copy is essential: kind is overwritten in the row loop while the statement is still
      // running, and a static binding would let the cursor change under the query.
      sqlite3_bind_text(page, 4, kind.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(page, 5, static_cast<std::int64_t>(kEdgePage));
      std::size_t rows = 0;
      while (sqlite3_step(page) == SQLITE_ROW) {
        // Overwritten by each row, so after the loop these hold the last row of the page, which is
        // the cursor for the next one.
        src = sqlite3_column_int64(page, 0);
        dst = sqlite3_column_int64(page, 1);
        kind = reinterpret_cast<const char*>(sqlite3_column_text(page, 2));
        ++rows;
      }
      sqlite3_reset(page);
      listed += rows;
      // An exactly full last page is followed by one more query that finds no rows, as in the
      // Orvanta loop.
      if (rows < kEdgePage) break;
    }
    benchmark::DoNotOptimize(listed);
  }
  sqlite3_finalize(page);
  sqlite3_close(db);
}

void BM_UpdatePayload_Orvanta(benchmark::State& state) {
  TempDir dir;
  std::unique_ptr<Memory> memory = bench_driver::memory_engine(dir.file("mem.db"), false);
  if (!memory || !memory->remember_batch("notes", bench_driver::memory_atoms(kUpdates)))
    return state.SkipWithError("set-up failed");
  // Counts passes so that each pass writes a payload different from the one before.
  std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (std::int64_t id = 1; id <= kUpdates; ++id) {
      // The payload is built anew for each atom, so making this small JSON object is part of the
      // measured time. The SQLite side builds its text once a pass.
      sql::JsonObject members;
      members.insert_or_assign("round", sql::JsonValue::number(std::to_string(round)));
      auto updated = memory->update_atom_payload("notes", id, sql::JsonValue::object(members));
      if (!updated) return state.SkipWithError(updated.error().message().c_str());
    }
  }
}

void BM_UpdatePayload_SQLite(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open(dir.file("peer.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA synchronous = FULL; CREATE TABLE atoms (id INTEGER PRIMARY KEY, payload "
               "TEXT NOT NULL, immutable INTEGER, expires_at INTEGER); BEGIN;",
               nullptr, nullptr, nullptr);
  for (std::int64_t id = 1; id <= kUpdates; ++id)
    sqlite3_exec(db,
                 ("INSERT INTO atoms VALUES (" + std::to_string(id) + ", '{}', 0, NULL)").c_str(),
                 nullptr, nullptr, nullptr);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* update = nullptr;
  // Every row is inserted with immutable 0 and no expiry, so both conditions hold and each run of
  // the statement updates exactly one row.
  sqlite3_prepare_v2(db,
                     "UPDATE atoms SET payload = ?1 WHERE id = ?2 AND immutable = 0 AND "
                     "(expires_at IS NULL OR expires_at > 0)",
                     -1, &update, nullptr);
  std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    // Built outside the inner loop and alive throughout it, so the static binding below stays
    // valid. The first pass writes {"round":1}.
    const std::string payload = "{\"round\":" + std::to_string(round) + "}";
    for (std::int64_t id = 1; id <= kUpdates; ++id) {
      // Each row has its own transaction, so a pass makes 1000 commits, each synced under
      // synchronous = FULL.
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_bind_text(update, 1, payload.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(update, 2, id);
      sqlite3_step(update);
      sqlite3_reset(update);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_finalize(update);
  sqlite3_close(db);
}

// The fixed single iteration puts "/iterations:1" into the reported names. The edge benchmarks
// leave the count to the library, which can repeat them freely because they only read.
BENCHMARK(BM_KeyedBatch_Orvanta)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyedBatch_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchEdges_Orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchEdges_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdatePayload_Orvanta)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdatePayload_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta::mem

int main(int argc, char** argv) {
  using namespace orvanta::mem;
  using orvanta::bench::print_sqlite_ratio;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  // The reporter must see the runs before the ratios are printed, since those look up its recorded
  // times by benchmark name.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_sqlite_ratio(reporter, "remember_replacing_keyed_batch of 10k entries",
                     "BM_KeyedBatch_Orvanta/iterations:1", "BM_KeyedBatch_SQLite/iterations:1",
                     3.0);
  // No suffix in these two names, because the edge benchmarks are registered without a fixed
  // count.
  print_sqlite_ratio(reporter, "fetch_edges through 100k edges in pages of 1000",
                     "BM_FetchEdges_Orvanta", "BM_FetchEdges_SQLite", 2.0);
  print_sqlite_ratio(reporter, "update_atom_payload of 1000 atoms, each committed",
                     "BM_UpdatePayload_Orvanta/iterations:1",
                     "BM_UpdatePayload_SQLite/iterations:1", 1.5);
  benchmark::Shutdown();
  return 0;
}
