// The open-time repairs and the similarity web beside what they must at
// least read or write, each on files in temporary directories.
//
// Open: Memory::open of a database holding 100k sealed atoms in 10 regions
// with 1000 similarity policies, beside the plain SQL scan of the atom and
// policy tables plus one read of the atom key store file (target within
// 2x), with SQLite scanning the same columns alongside. Segments:
// store_segment_pages of a 64 MiB sealed image beside SQLite writing the
// same bytes as 1 MiB blobs in one transaction (target within 1.5x). Weave:
// 1000 sources with 8 neighbours each beside SQLite writing the same edge
// and ledger rows (target within 2x). Ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cpp/io/temp_dir.h"
#include "bench_peer.h"
#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "crypto/random.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/pending_atom_keys.h"
#include "mem/edges/similarity_web.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/mock_models.h"
#include "mem/regions/attachment_registry.h"
#include "mem/sealed/sealed_segments.h"
#include "mem/sealed/segment_binding.h"
#include "peers/memory_atoms.h"
#include "sql/json/json_value.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

// The Orvanta benchmarks here are timed against peers doing comparable work, and main prints the
// quotient of their times. A fixture builds its database in a temporary directory and stops at the
// first failed step, leaving a false flag or an empty attachment that the benchmark turns into a
// skipped run before its loop starts. The two open benchmarks share one fixture and so see
// identical data, while the segment and weave benchmarks each build their own. Times reach main by
// benchmark name through the reporter, so the registered iteration counts and the names looked up
// there have to agree.
constexpr int kRegions = 10;
constexpr std::int64_t kAtomsPerRegion = 10000;
constexpr int kPolicies = 1000;
constexpr std::size_t kDim = 8;
constexpr std::size_t kImageBytes = 64u << 20;
constexpr std::int64_t kSources = 1000;
constexpr std::int64_t kNeighbours = 8;
// This has to be the table that the fixture's encrypted regions fill. The name carries the
// dimension and the metric, so a change to kDim or to the embedder's metric needs a matching
// change here.
constexpr const char* kAtomTable = "memory_atoms_d8_cosine_enc";

using orvanta::testing::TempDir;

bool execute(sql::session::Connection& connection, const std::string& sql) {
  return connection.execute(sql).has_value();
}

// Atom i points along axis i % 8 with length 1 + i: atom 10 holds 11 on axis 2 and zeros
// elsewhere. The length is never zero, so the cosine metric has a direction to work with; atoms i
// and i + 8 share a direction and differ only in length.
std::vector<AtomInput> region_atoms() {
  std::vector<AtomInput> atoms(static_cast<std::size_t>(kAtomsPerRegion));
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    atoms[i].kind = "note";
    atoms[i].text = fmt::format("atom {}", i);
    atoms[i].embedding = std::vector<float>(kDim, 0.0f);
    (*atoms[i].embedding)[i % kDim] = 1.0f + static_cast<float>(i);
    atoms[i].score = 0.5f;
  }
  return atoms;
}

// 100k sealed atoms in 10 regions and 1000 similarity policies.
struct OpenFixture {
  // Each failed step returns early and leaves ready false, so a half-built database is never
  // measured. The attached regions, the atoms and the policies must all be in place before the
  // first timed open.
  OpenFixture() {
    core = bench_driver::region_keys_database(dir.file("mem.db"));
    if (!core) return;
    auto memory = Memory::open(core);
    if (!memory) return;
    const std::vector<AtomInput> atoms = region_atoms();
    // The regions all receive the same 10000 atoms under different names, which gives 10 x 10000 =
    // 100000 rows in the one atom table.
    for (int r = 0; r < kRegions; ++r) {
      const std::string name = fmt::format("r{}", r);
      auto embedder = std::make_shared<MockEmbedder>(kDim, EmbeddingMetric::Cosine);
      if (!(*memory)->create_encrypted_region(name, embedder)) return;
      if (!(*memory)->remember_batch(name, atoms)) return;
    }
    auto connection = sql::session::Connection::open(core);
    // One transaction spans the policy inserts, so they share a single commit instead of paying
    // for 1000.
    if (!connection || !execute(*connection, "BEGIN")) return;
    // The source ids step by 97, from 97 to 97000, which spreads the policies over the id range
    // instead of packing them into the first region. INSERT ... SELECT takes the region from the
    // atom's own row; an id without an atom would insert nothing and report no error.
    for (int p = 1; p <= kPolicies; ++p)
      if (!execute(*connection,
                   fmt::format("INSERT INTO memory_similarity_policies (region_id, src_id, "
                               "neighbors, max_distance, kinds) SELECT region_id, id, 8, 0.5, "
                               "CAST('[]' AS JSONB) FROM {} WHERE id = {}",
                               kAtomTable, p * 97)))
        return;
    ready = execute(*connection, "COMMIT");
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the core
  // whose files lie in it.
  TempDir dir;
  std::shared_ptr<DatabaseCore> core;
  bool ready = false;
};

// The static is built on the first call and kept until the program exits, so the costly load
// happens once and both open benchmarks run on it. They call this ahead of their loops, which
// keeps the load out of the times.
OpenFixture& open_fixture() {
  static OpenFixture fixture;
  return fixture;
}

// The core stays open across iterations, so the time covers opening the memory layer on an already
// open database, not opening the database file. The result is destroyed at the end of each pass,
// inside the timed loop.
void BM_Open_Orvanta(benchmark::State& state) {
  OpenFixture& fixture = open_fixture();
  if (!fixture.ready) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    auto memory = Memory::open(fixture.core);
    if (!memory) return state.SkipWithError(memory.error().message().c_str());
    benchmark::DoNotOptimize(memory);
  }
}

// What the open must read at least: every encrypted atom row's key columns,
// every policy, and the atom key store file once.
void BM_OpenBaseline_Orvanta(benchmark::State& state) {
  OpenFixture& fixture = open_fixture();
  if (!fixture.ready) return state.SkipWithError("set-up failed");
  const std::string store_path = fixture.core->atom_store().path();
  for (auto _ : state) {
    // The connection is opened anew in each pass, so its cost counts towards the baseline.
    auto connection = sql::session::Connection::open(fixture.core);
    if (!connection) return state.SkipWithError("connection failed");
    auto atoms = connection->query(
        fmt::format("SELECT id, key_slot, region_id, key_gen FROM {}", kAtomTable));
    auto policies = connection->query("SELECT region_id, src_id FROM memory_similarity_policies");
    if (!atoms || !policies) return state.SkipWithError("scan failed");
    // Opening with ate puts the position at the end, so tellg gives the file size for the buffer;
    // seekg then goes back to the start, without which the read would find nothing.
    std::ifstream file(store_path, std::ios::binary | std::ios::ate);
    std::vector<char> bytes(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Using all three sizes keeps the compiler from dropping the scans or the read as unused.
    benchmark::DoNotOptimize(atoms->rows.size() + policies->rows.size() + bytes.size());
  }
}

void BM_OpenScan_SQLite(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open(dir.file("peer.db").c_str(), &db);
  // The rows are numbered 1 to 100000, the upper bound being exclusive. The sealed blob is never
  // selected; it gives the rows a body that the table scan has to step over.
  bench::sqlite_fill(db,
                     "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, "
                     "kind TEXT NOT NULL, sealed BLOB NOT NULL, key_slot INTEGER NOT NULL, "
                     "key_gen INTEGER NOT NULL)",
                     "INSERT INTO atoms VALUES (?1, ?2, 'note', zeroblob(140), ?3, 1)", 1,
                     kRegions * kAtomsPerRegion + 1, [](sqlite3_stmt* insert, std::int64_t i) {
                       sqlite3_bind_int64(insert, 1, i);
                       // Integer division puts 10000 consecutive ids in each region: ids 1 to
                       // 10000 give region 1, id 10001 gives region 2 and id 100000 gives region
                       // 10.
                       sqlite3_bind_int64(insert, 2, 1 + (i - 1) / kAtomsPerRegion);
                       sqlite3_bind_int64(insert, 3, i - 1);
                     });
  bench::sqlite_fill(db,
                     "CREATE TABLE policies (region_id INTEGER NOT NULL, src_id INTEGER PRIMARY "
                     "KEY, neighbors INTEGER NOT NULL, max_distance REAL NOT NULL, kinds TEXT)",
                     "INSERT INTO policies VALUES (1, ?1, 8, 0.5, '[]')", 1, kPolicies + 1,
                     [](sqlite3_stmt* insert, std::int64_t i) { sqlite3_bind_int64(insert, 1, i * 97); });
  // Both statements are prepared once, ahead of the loop, so the time covers stepping through the
  // rows and not parsing the SQL.
  sqlite3_stmt* atoms = nullptr;
  sqlite3_stmt* policies = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, key_slot, region_id, key_gen FROM atoms", -1, &atoms, nullptr);
  sqlite3_prepare_v2(db, "SELECT region_id, src_id FROM policies", -1, &policies, nullptr);
  for (auto _ : state) {
    // Column 1 is key_slot in the first scan and src_id in the second. Summing them gives the loop
    // a result that depends on the rows read.
    std::int64_t sum = 0;
    while (sqlite3_step(atoms) == SQLITE_ROW) sum += sqlite3_column_int64(atoms, 1);
    while (sqlite3_step(policies) == SQLITE_ROW) sum += sqlite3_column_int64(policies, 1);
    // A reset rewinds the finished statement so that the next pass scans from the first row again.
    sqlite3_reset(atoms);
    sqlite3_reset(policies);
    benchmark::DoNotOptimize(sum);
  }
  // Statements must be finalized before sqlite3_close, which otherwise returns SQLITE_BUSY and
  // leaves the connection open. The directory is removed after that, when the function returns.
  sqlite3_finalize(atoms);
  sqlite3_finalize(policies);
  sqlite3_close(db);
}

// One encrypted region and a 64 MiB sealed image (opaque bytes).
struct SegmentFixture {
  SegmentFixture() : image(kImageBytes) {
    // The pattern starts 7, 138, 13 (269 - 256). As 131 is odd, it runs through all 256 byte
    // values before repeating, so the image is not one constant byte.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131 + 7);
    core = bench_driver::region_keys_database(dir.file("seg.db"));
    if (!core) return;
    auto opened = Memory::open(core);
    if (!opened) return;
    memory = std::move(*opened);
    auto embedder = std::make_shared<MockEmbedder>(kDim, EmbeddingMetric::Cosine);
    if (!memory->create_encrypted_region("notes", embedder)) return;
    // The attachment is filled last and so doubles as the success flag: it is empty if an earlier
    // step returned.
    attachment = memory->find_attachment("notes");
  }

  // The order matters on destruction: the memory engine goes first, then the core it was opened
  // on, and the directory last.
  TempDir dir;
  std::vector<std::uint8_t> image;
  std::shared_ptr<DatabaseCore> core;
  std::unique_ptr<Memory> memory;
  std::optional<RegionAttachment> attachment;
};

void BM_StoreSegment_Orvanta(benchmark::State& state) {
  SegmentFixture fixture;
  if (!fixture.attachment) return state.SkipWithError("set-up failed");
  auto connection = sql::session::Connection::open(fixture.core);
  if (!connection) return state.SkipWithError("connection failed");
  const std::string tree = annseg_tree_name(fixture.attachment->region_id, fixture.attachment->atom_table);
  const SegmentDigest digest{};
  const WrappedKey wrapped{};
  for (auto _ : state) {
    // Reserving the id and setting up the pending keys belong to the caller's side of a store, so
    // the clock is stopped for them.
    state.PauseTiming();
    auto id = reserve_atom_ids(*connection);
    if (!id) return state.SkipWithError(id.error().message().c_str());
    // The guard is declared before the pending keys that hold a pointer to it, so it is destroyed
    // after them.
    LifecycleGuard guard(fixture.core);
    PendingAtomKeys pending(1, &guard);
    state.ResumeTiming();
    auto stored = store_segment_pages(SegmentStoreRequest{*fixture.core, *id, wrapped, pending, tree,
                                                          fixture.image, *connection,
                                                          *fixture.attachment, digest, digest, 1});
    // The clock stops before the result is checked and the keys are committed, which leaves
    // store_segment_pages as the main timed work. A failed store returns ahead of commit, so its
    // pending keys are never committed.
    state.PauseTiming();
    if (!stored) return state.SkipWithError(stored.error().message().c_str());
    pending.commit();
    state.ResumeTiming();
  }
}

void BM_StoreSegment_SQLite(benchmark::State& state) {
  TempDir dir;
  const std::vector<std::uint8_t> image(kImageBytes, 7);
  sqlite3* db = nullptr;
  sqlite3_open(dir.file("peer.db").c_str(), &db);
  // With synchronous = FULL a commit waits until the data has been synced to disk, so the peer
  // pays for durability as well as for copying the bytes.
  sqlite3_exec(db, "PRAGMA synchronous = FULL; CREATE TABLE segment (k INTEGER PRIMARY KEY, v BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO segment VALUES (?1, ?2)", -1, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // With 1 MiB chunks this makes 64 rows with keys 1 to 64. The first pass inserts them and
    // later passes replace them, so the table does not grow with the iteration count.
    for (std::size_t chunk = 0; chunk < kImageBytes / kSegmentChunkBytes; ++chunk) {
      sqlite3_bind_int64(insert, 1, static_cast<std::int64_t>(chunk) + 1);
      // SQLITE_STATIC makes SQLite read straight from the image without a copy of its own, which
      // is valid because the image outlives the statement.
      sqlite3_bind_blob(insert, 2, image.data() + chunk * kSegmentChunkBytes,
                        static_cast<int>(kSegmentChunkBytes), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// A plaintext region of 1008 atoms: source s weaves s+1..s+8.
struct WeaveFixture {
  WeaveFixture() {
    core = bench_driver::region_keys_database(dir.file("weave.db"));
    if (!core) return;
    auto opened = Memory::open(core);
    if (!opened) return;
    memory = std::move(*opened);
    auto embedder = std::make_shared<MockEmbedder>(kDim, EmbeddingMetric::Cosine);
    if (!memory->create_region("notes", embedder)) return;
    // Only the first 1008 of the 10000 atoms are kept. The last source, 1000, weaves to 1001
    // through 1008, so the eight extra atoms give its neighbours rows to point at.
    std::vector<AtomInput> atoms = region_atoms();
    atoms.resize(static_cast<std::size_t>(kSources + kNeighbours));
    if (!memory->remember_batch("notes", atoms)) return;
    attachment = memory->find_attachment("notes");
  }

  TempDir dir;
  std::shared_ptr<DatabaseCore> core;
  std::unique_ptr<Memory> memory;
  std::optional<RegionAttachment> attachment;
};

void BM_Weave_Orvanta(benchmark::State& state) {
  WeaveFixture fixture;
  if (!fixture.attachment) return state.SkipWithError("set-up failed");
  auto connection = sql::session::Connection::open(fixture.core);
  if (!connection) return state.SkipWithError("connection failed");
  for (auto _ : state) {
    // One transaction covers all 1000 sources, so the 8000 links share one commit, as they do on
    // SQLite's side.
    if (!execute(*connection, "BEGIN")) return state.SkipWithError("begin failed");
    for (std::int64_t source = 1; source <= kSources; ++source) {
      std::vector<SimilarityNeighbor> neighbors;
      // Source 1 gets neighbours 2 to 9, with values falling from 1/2 to 1/9, the same series
      // SQLite stores as weights. The list is built inside the timed loop. Later passes weave the
      // same pairs again.
      for (std::int64_t n = 1; n <= kNeighbours; ++n)
        neighbors.push_back({source + n, 1.0f / static_cast<float>(n + 1), std::nullopt});
      auto woven = weave_similarity_links(*fixture.memory, *connection, "notes",
                                          *fixture.attachment, source, neighbors, nullptr, false);
      if (!woven) return state.SkipWithError(woven.error().message().c_str());
    }
    if (!execute(*connection, "COMMIT")) return state.SkipWithError("commit failed");
  }
}

void BM_Weave_SQLite(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open(dir.file("peer.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA synchronous = FULL;"
               "CREATE TABLE edges (src_id INTEGER NOT NULL, dst_id INTEGER NOT NULL, kind TEXT "
               "NOT NULL, weight REAL, evidence_ref TEXT, PRIMARY KEY (src_id, dst_id, kind));"
               "CREATE TABLE ledger (src_id INTEGER NOT NULL, dst_id INTEGER NOT NULL, PRIMARY "
               "KEY (src_id, dst_id));",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* edge = nullptr;
  sqlite3_stmt* ledger = nullptr;
  // The upsert lets the passes repeat: the first inserts 8000 edges, and later ones hit the
  // primary key and only rewrite the weight.
  sqlite3_prepare_v2(db,
                     "INSERT INTO edges VALUES (?1, ?2, 'similar_to', ?3, NULL) ON CONFLICT "
                     "(src_id, dst_id, kind) DO UPDATE SET weight = excluded.weight",
                     -1, &edge, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO ledger VALUES (?1, ?2)", -1, &ledger, nullptr);
  for (auto _ : state) {
    // The ledger is filled by a plain INSERT under a primary key, so it has to be emptied first;
    // otherwise each row of the second pass would be refused as a duplicate. The delete is part of
    // the transaction and of the timed work.
    sqlite3_exec(db, "BEGIN; DELETE FROM ledger;", nullptr, nullptr, nullptr);
    for (std::int64_t source = 1; source <= kSources; ++source) {
      for (std::int64_t n = 1; n <= kNeighbours; ++n) {
        sqlite3_bind_int64(edge, 1, source);
        sqlite3_bind_int64(edge, 2, source + n);
        sqlite3_bind_double(edge, 3, 1.0 / static_cast<double>(n + 1));
        sqlite3_step(edge);
        sqlite3_reset(edge);
        sqlite3_bind_int64(ledger, 1, source);
        sqlite3_bind_int64(ledger, 2, source + n);
        sqlite3_step(ledger);
        sqlite3_reset(ledger);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(edge);
  sqlite3_finalize(ledger);
  sqlite3_close(db);
}

// A fixed iteration count becomes part of the reported name, as in BM_Open_Orvanta/iterations:5.
// Changing a count here means changing the names in main too.
BENCHMARK(BM_Open_Orvanta)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenBaseline_Orvanta)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenScan_SQLite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StoreSegment_Orvanta)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreSegment_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Weave_Orvanta)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Weave_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);

// Divides the time of ours by the time of base, so 30 against 20 prints 1.50x and a lower figure
// is better for Orvanta. A target of 0 means none is set and leaves that part out of the line. The
// target is only printed, never enforced.
void print_ratio(const bench::TimeRecordingReporter& times, const char* what, const char* ours,
                 const char* base, const char* base_name, double target) {
  const double a = times.time_of(ours);
  const double b = times.time_of(base);
  // Without two positive times there is no meaningful quotient, and a zero base would divide by
  // zero, so nothing is printed.
  if (a <= 0 || b <= 0) return;
  if (target > 0) {
    std::printf("%s: orvanta/%s time %.2fx (target within %.1fx)\n", what, base_name, a / b, target);
  } else {
    std::printf("%s: orvanta/%s time %.2fx\n", what, base_name, a / b);
  }
}

}  // namespace
}  // namespace orvanta::mem

// The ratios need times from both sides of a pair, so they are printed after all the selected
// benchmarks have run and reported. A missed target does not change the exit code.
int main(int argc, char** argv) {
  using namespace orvanta::mem;
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "Memory::open, 100k sealed atoms, 1000 policies",
              "BM_Open_Orvanta/iterations:5", "BM_OpenBaseline_Orvanta/iterations:5",
              "scan baseline", 2.0);
  // This compares the two baselines with each other, which shows how much of the open's cost lies
  // in the plain scan itself. It carries no target.
  print_ratio(reporter, "scan baseline of the open", "BM_OpenBaseline_Orvanta/iterations:5",
              "BM_OpenScan_SQLite/iterations:5", "sqlite", 0.0);
  orvanta::bench::print_sqlite_ratio(reporter, "store_segment_pages of 64 MiB",
                                     "BM_StoreSegment_Orvanta/iterations:3",
                                     "BM_StoreSegment_SQLite/iterations:3", 1.5);
  orvanta::bench::print_sqlite_ratio(reporter, "weave 1000 sources x 8 neighbours",
                                     "BM_Weave_Orvanta/iterations:3",
                                     "BM_Weave_SQLite/iterations:3", 2.0);
  benchmark::Shutdown();
  return 0;
}
