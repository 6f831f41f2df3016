// Re-embedding 100k atoms, plaintext and encrypted: dimension 384 to 384
// (the same table, vectors rewritten in place) and 384 to 768 (the atoms
// move to the other table), with an embedder that hands out precomputed
// vectors so that no model time is measured. Printed per run: atoms per
// second, the batch commits, and the peak anonymous memory above the level
// before the run, for the full region and for one a tenth its size (memory
// held must not grow with the region). Beside PostgreSQL updating 100k
// float4[] vectors in transactions of 256 rows, and moving them with INSERT
// ... SELECT + DELETE (bench/mem_reembed_pg_peer.py). Targets: plaintext
// same-table conversion within 2x of PostgreSQL's batched UPDATE; encrypted
// resealing at least 10k atoms per second; peak memory bounded by a batch.
//
// ORVANTA_REEMBED_ATOMS sets the region size (default 100000);
// ORVANTA_REEMBED_ONLY=plaintext or =encrypted runs one kind of region.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "core/atom_store.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "core/fault_point.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "crypto/random.h"
#include "mem/engine.h"
#include "mem/mock_models.h"
#include "mem/regions/reembed_region.h"
#include "mem/sealed/sealed_body.h"
#include "sql/session/connection.h"

namespace {

namespace mem = orvanta::mem;
using orvanta::sql::Value;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "re-embed bench: %s\n", what.c_str());
  std::abort();
}

std::int64_t region_size() {
  const char* set = std::getenv("ORVANTA_REEMBED_ATOMS");
  return set != nullptr ? std::atoll(set) : 100'000;
}

std::string text_of(std::int64_t i) { return fmt::format("a remembered fact number {:015}", i); }

// Hands out vectors from a pool computed before the run, picked by the
// text's length and last digits; the model's own time is not measured.
class PrecomputedEmbedder final : public mem::Embedder {
 public:
  PrecomputedEmbedder(std::size_t dim, std::string model_id) : dim_(dim), model_id_(std::move(model_id)) {
    pool_.resize(1024);
    for (std::size_t v = 0; v < pool_.size(); ++v) {
      pool_[v].resize(dim);
      for (std::size_t i = 0; i < dim; ++i)
        pool_[v][i] = static_cast<float>((v * 31 + i * 17) % 101) / 101.0f + 0.01f;
    }
  }
  std::size_t dim() const override { return dim_; }
  mem::EmbeddingMetric metric() const override { return mem::EmbeddingMetric::Cosine; }
  std::string_view model_id() const override { return model_id_; }
  orvanta::Result<mem::EmbeddingVectors, mem::EmbedError> embed_with_cancel(
      mem::TextList texts, const orvanta::CancelToken*) override {
    mem::EmbeddingVectors out;
    out.reserve(texts.size());
    for (std::string_view text : texts) {
      std::size_t pick = 0;
      for (char c : text.substr(text.size() - 4)) pick = pick * 10 + static_cast<std::size_t>(c - '0');
      out.push_back(pool_[pick % pool_.size()]);
    }
    return out;
  }

 private:
  std::size_t dim_;
  std::string model_id_;
  std::vector<std::vector<float>> pool_;
};

// Anonymous resident memory, KiB.
long anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return 0;
}

// Samples the anonymous resident size every millisecond while alive.
class PeakSampler {
 public:
  PeakSampler() : base_(anon_kib()), peak_(base_), thread_([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), anon_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  // KiB above the level at the start.
  long stop() {
    done_ = true;
    thread_.join();
    return std::max(peak_.load(), anon_kib()) - base_;
  }

 private:
  long base_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A database file with region keys holding one region of `atoms` atoms of
// dimension 384, planted by SQL the way the write paths store them.
struct ReembedDatabase {
  std::filesystem::path dir;
  std::shared_ptr<orvanta::DatabaseCore> core;
  std::unique_ptr<mem::Memory> memory;

  ReembedDatabase(bool encrypted, std::int64_t atoms) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-reembed-XXXXXX");
    check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    dir = pattern;
    orvanta::DatabaseBuilder builder((dir / "mem.db").string());
    builder.argon2_profile = orvanta::Argon2Profile::Iot;
    const std::string_view passphrase = "bench";
    builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
    builder.region_keys = true;
    auto created = std::move(builder).create();
    check(created.has_value(), "database not created");
    core = *created;
    auto opened = mem::Memory::open(core);
    check(opened.has_value(), "memory engine not opened");
    memory = std::move(*opened);
    auto embedder = std::make_shared<mem::MockEmbedder>(384, mem::EmbeddingMetric::Cosine);
    check((encrypted ? memory->create_encrypted_region("r", embedder)
                     : memory->create_region("r", embedder))
              .has_value(),
          "region");
    plant(atoms);
  }
  ~ReembedDatabase() {
    memory.reset();
    core.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void plant(std::int64_t atoms) {
    const mem::RegionAttachment region = memory->find_attachment("r").value();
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
                          "VALUES ($1, $2, 'fact', $3, CAST('{{\"n\":1}}' AS JSONB), $4, 0.5, 1, "
                          "0, $5, $5)",
                          region.atom_table);
    std::vector<float> vector(384, 0.25f);
    for (std::int64_t id = 1; id <= atoms; ++id) {
      const Value created = Value::timestamp(1'700'000'000'000'000 + id);
      if (region.encrypted()) {
        const orvanta::SecretKey32 atom_key = orvanta::random_key();
        auto stored = core->store_atom_key(
            static_cast<std::uint64_t>(id),
            orvanta::wrap_key(region.atom_wrap_key->span(), atom_key.span()));
        check(stored.has_value(), "atom key not stored");
        orvanta::SecretBuffer body = mem::encode_sealed_body(vector, text_of(id), R"({"n":1})");
        const Value params[] = {
            Value::integer(id), Value::integer(region.region_id),
            Value::blob(orvanta::seal_content(orvanta::region_content_keys(atom_key.span()),
                                              static_cast<std::uint64_t>(id), body.span())),
            Value::integer(stored->slot),
            Value::integer(static_cast<std::int64_t>(stored->generation)), created};
        check(connection.execute_params(sql, params).has_value(), "sealed insert");
      } else {
        const Value params[] = {Value::integer(id), Value::integer(region.region_id),
                                Value::vector(vector), Value::text(text_of(id)), created};
        check(connection.execute_params(sql, params).has_value(), "plaintext insert");
      }
    }
    check(connection.execute("COMMIT").has_value(), "COMMIT");
  }
};

struct RunResult {
  double seconds = 0;
  std::uint64_t atoms = 0;
  int commits = 0;
  long peak_kib = 0;
  // Seconds into the run at which the text scan began, the first batch
  // committed and the region switched.
  double scan = 0, first_batch = 0, switched = 0;
};

RunResult reembed(mem::Memory& memory, std::size_t dim, const char* model) {
  RunResult run;
  const auto start = std::chrono::steady_clock::now();
  const auto since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  orvanta::ScopedFaultHook hook([&](std::string_view point) -> std::optional<orvanta::IoError> {
    if (point == "memory.reembed_scan") run.scan = since_start();
    if (point == "memory.reembed_batch" && run.commits++ == 0) run.first_batch = since_start();
    if (point == "memory.reembed_switch") run.switched = since_start();
    return std::nullopt;
  });
  auto embedder = std::make_shared<PrecomputedEmbedder>(dim, model);
  PeakSampler sampler;
  auto report = memory.reembed_region("r", embedder);
  run.seconds = since_start();
  run.peak_kib = sampler.stop();
  check(report.has_value(), report ? "" : report.error().message());
  run.atoms = report->atoms_migrated;
  return run;
}

// Both conversions of one region: in place, then to the other table.
void run_kind(bool encrypted, std::int64_t atoms, RunResult& same, RunResult& moved) {
  ReembedDatabase db(encrypted, atoms);
  same = reembed(*db.memory, 384, "precomputed-384");
  moved = reembed(*db.memory, 768, "precomputed-768");
}

void print_run(const char* label, const RunResult& run, const RunResult& small) {
  std::printf("%-28s %9.0f atoms/s  %6.2f s  %4d commits  peak +%6ld KiB (+%6ld KiB at a tenth)\n",
              label, run.atoms / run.seconds, run.seconds, run.commits, run.peak_kib,
              small.peak_kib);
  std::printf("%-28s scan at %.2f s, first commit at %.2f s, switch at %.2f s\n", "", run.scan,
              run.first_batch, run.switched);
}

}  // namespace

int main() {
  const std::int64_t atoms = region_size();
  RunResult plain_same, plain_moved, sealed_same, sealed_moved;
  RunResult small_plain_same, small_plain_moved, small_sealed_same, small_sealed_moved;
  const char* only = std::getenv("ORVANTA_REEMBED_ONLY");  // "plaintext" or "encrypted"
  const bool plain = only == nullptr || std::string_view(only) == "plaintext";
  const bool sealed = only == nullptr || std::string_view(only) == "encrypted";
  if (plain) run_kind(false, atoms / 10, small_plain_same, small_plain_moved);
  if (sealed) run_kind(true, atoms / 10, small_sealed_same, small_sealed_moved);
  if (plain) run_kind(false, atoms, plain_same, plain_moved);
  if (sealed) run_kind(true, atoms, sealed_same, sealed_moved);
  std::printf("re-embedding %lld atoms\n", static_cast<long long>(atoms));
  print_run("plaintext 384 -> 384", plain_same, small_plain_same);
  print_run("plaintext 384 -> 768 (move)", plain_moved, small_plain_moved);
  print_run("encrypted 384 -> 384", sealed_same, small_sealed_same);
  print_run("encrypted 384 -> 768 (move)", sealed_moved, small_sealed_moved);
  // PostgreSQL's seconds for the batched UPDATE and the batched move.
  const std::vector<double> pg = orvanta::bench::peer_numbers("mem_reembed_pg_peer.py", 2);
  if (pg[0] > 0) {
    std::printf("postgresql UPDATE, 256 rows a commit   %9.0f rows/s  %6.2f s\n", 100'000 / pg[0], pg[0]);
    std::printf("postgresql INSERT SELECT + DELETE      %9.0f rows/s  %6.2f s\n", 100'000 / pg[1], pg[1]);
    std::printf("plaintext same-table / postgresql      %.2fx (target at most 2x)\n",
                (plain_same.seconds / static_cast<double>(atoms) * 100'000) / pg[0]);
  }
  std::printf("encrypted resealing                    %.0f atoms/s (target at least 10000)\n",
              sealed_same.atoms / sealed_same.seconds);
  return 0;
}
