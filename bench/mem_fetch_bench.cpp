// The maintenance fetch paging through a region of 100k atoms, 4096 atoms a
// page (the cursor passed back as after_id), plaintext and encrypted,
// beside PostgreSQL doing the same keyset paging (bench/mem_fetch_pg_peer.py
// through bench/pg_cluster.py, run after our benchmarks); and the hit path of
// Memory::attachment. Targets: plaintext within 1.5x of PostgreSQL per page;
// encrypted (every row unsealed) within 4x of our plaintext; an attachment
// hit under 1 us.
//
// Atoms: 40-byte texts, a payload of about 60 bytes, vectors of 16
// components, on a database file with region keys in a temporary folder.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "core/atom_store.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "crypto/random.h"
#include "mem/engine.h"
#include "mem/maintenance_fetch.h"
#include "mem/mock_models.h"
#include "mem/sealed_body.h"
#include "sql/session/connection.h"

namespace {

namespace mem = orvanta::mem;
using orvanta::sql::Value;

constexpr std::int64_t kAtoms = 100'000;
constexpr std::uint64_t kPage = 4096;
constexpr std::size_t kDim = 16;
constexpr std::int64_t kPages = (kAtoms + kPage - 1) / kPage;

std::string text_of(std::int64_t i) { return fmt::format("a remembered fact number {:015}", i); }
std::string payload_of(std::int64_t i) {
  return fmt::format(R"({{"n":{},"source":"bench","tags":["a","b"]}})", i);
}

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "mem_fetch_bench: %s\n", what.c_str());
  std::abort();
}

// A database file with region keys, one plaintext and one encrypted region
// of kAtoms atoms each, planted by SQL the way the write paths store them.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<orvanta::DatabaseCore> core;
  std::unique_ptr<mem::Memory> memory;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-memfetch-XXXXXX");
    check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    dir = pattern;
    orvanta::DatabaseBuilder builder((dir / "mem.db").string());
    builder.argon2_profile = orvanta::Argon2Profile::Iot;
    const std::string_view passphrase = "bench";
    builder.passphrase(
        {reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
    builder.region_keys = true;
    auto created = std::move(builder).create();
    check(created.has_value(), "database not created");
    core = *created;
    auto opened = mem::Memory::open(core);
    check(opened.has_value(), "memory engine not opened");
    memory = std::move(*opened);
    auto embedder = std::make_shared<mem::MockEmbedder>(kDim, mem::EmbeddingMetric::Cosine);
    check(memory->create_region("plain", embedder).has_value(), "plaintext region");
    check(memory->create_encrypted_region("sealed", embedder).has_value(), "sealed region");
    plant("plain", 1);
    plant("sealed", kAtoms + 1);
    // The first statement over freshly loaded tables pays a one-time cost of
    // the SQL layer; it is printed apart and kept out of the pages.
    const auto start = std::chrono::steady_clock::now();
    mem::FetchQuery one;
    one.limit = 1;
    mem::MemoryMaintenance maintenance(core);
    check(maintenance.fetch_region("plain", one).has_value(), "warm-up");
    check(maintenance.fetch_region("sealed", one).has_value(), "warm-up");
    std::printf("first reads after the load: %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
  }
  ~Fixture() {
    memory.reset();
    core.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void plant(const std::string& name, std::int64_t first_id) {
    const mem::RegionAttachment region = memory->find_attachment(name).value();
    auto connection = orvanta::sql::session::Connection::open(core).value();
    check(connection.execute("BEGIN").has_value(), "BEGIN");
    const std::string sql =
        region.encrypted()
            ? fmt::format("INSERT INTO {} (id, region_id, kind, sealed, key_slot, key_gen, "
                          "score, confidence, immutable, created_at, accessed_at) VALUES ($1, "
                          "$2, 'fact', $3, $4, $5, 0.5, 1, 0, $6, $6)",
                          region.atom_table)
            : fmt::format("INSERT INTO {} (id, region_id, kind, embedding, payload, "
                          "text_content, score, confidence, immutable, created_at, accessed_at) "
                          "VALUES ($1, $2, 'fact', $3, CAST($4 AS JSONB), $5, 0.5, 1, 0, $6, $6)",
                          region.atom_table);
    std::vector<float> vector(kDim, 0.25f);
    for (std::int64_t i = 0; i < kAtoms; ++i) {
      const std::int64_t id = first_id + i;
      const Value created = Value::timestamp(1'700'000'000'000'000 + id);
      if (region.encrypted()) {
        const orvanta::SecretKey32 atom_key = orvanta::random_key();
        auto stored = core->store_atom_key(
            static_cast<std::uint64_t>(id),
            orvanta::wrap_key(region.atom_wrap_key->span(), atom_key.span()));
        check(stored.has_value(), "atom key not stored");
        orvanta::SecretBuffer body = mem::encode_sealed_body(vector, text_of(id), payload_of(id));
        const Value params[] = {
            Value::integer(id), Value::integer(region.region_id),
            Value::blob(orvanta::seal_content(orvanta::region_content_keys(atom_key.span()),
                                              static_cast<std::uint64_t>(id), body.span())),
            Value::integer(stored->slot),
            Value::integer(static_cast<std::int64_t>(stored->generation)), created};
        check(connection.execute_params(sql, params).has_value(), "sealed insert");
      } else {
        const Value params[] = {Value::integer(id),         Value::integer(region.region_id),
                                Value::vector(vector),      Value::text(payload_of(id)),
                                Value::text(text_of(id)),   created};
        check(connection.execute_params(sql, params).has_value(), "plaintext insert");
      }
    }
    check(connection.execute("COMMIT").has_value(), "COMMIT");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Pages through the whole region, the first page after id 0 as
// PostgreSQL's; returns the atoms read.
std::size_t page_through(const char* region) {
  mem::MemoryMaintenance maintenance(fixture().core);
  mem::FetchQuery query;
  query.limit = kPage;
  query.after_id = 0;
  std::size_t atoms = 0;
  for (;;) {
    auto page = maintenance.fetch_region(region, query);
    check(page.has_value(), page ? "" : page.error().message());
    atoms += page->size();
    if (page->size() < kPage) break;
    query.after_id = page->back().id;
  }
  return atoms;
}

void fetch_pages(benchmark::State& state, const char* region) {
  fixture();
  for (auto _ : state) {
    const std::size_t atoms = page_through(region);
    check(atoms == static_cast<std::size_t>(kAtoms), "every atom is read once");
  }
  state.SetItemsProcessed(state.iterations() * kAtoms);
}

void BM_MaintenanceFetchPlain(benchmark::State& state) { fetch_pages(state, "plain"); }
void BM_MaintenanceFetchSealed(benchmark::State& state) { fetch_pages(state, "sealed"); }
BENCHMARK(BM_MaintenanceFetchPlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MaintenanceFetchSealed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AttachmentHit(benchmark::State& state) {
  mem::Memory& memory = *fixture().memory;
  const std::string name = "plain";
  for (auto _ : state) {
    auto attachment = memory.attachment(name);
    benchmark::DoNotOptimize(attachment);
  }
}
BENCHMARK(BM_AttachmentHit)->Iterations(1'000'000)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain = reporter.time_of("BM_MaintenanceFetchPlain/min_time:2.000") / kPages;
  const double sealed = reporter.time_of("BM_MaintenanceFetchSealed/min_time:2.000") / kPages;
  const double hit = reporter.time_of("BM_AttachmentHit/iterations:1000000");
  const double postgres = orvanta::bench::peer_script_number("mem_fetch_pg_peer.py");
  std::printf("ms per page of %llu     ours plaintext  ours encrypted  postgresql\n",
              static_cast<unsigned long long>(kPage));
  std::printf("                         %8.3f        %8.3f        %8.3f\n", plain, sealed,
              postgres);
  if (plain > 0 && postgres > 0)
    std::printf("plaintext / postgresql   %.2fx (target at most 1.5x)\n", plain / postgres);
  if (plain > 0 && sealed > 0)
    std::printf("encrypted / plaintext    %.2fx (target at most 4x)\n", sealed / plain);
  if (hit > 0) std::printf("attachment hit           %.0f ns (target under 1000 ns)\n", hit);
  if (fixture().core) fixture().memory.reset();
  benchmark::Shutdown();
  return 0;
}
