// The 100k-atom fixture of the memory benchmarks: a database file with
// region keys in a temporary folder, one plaintext and one encrypted region
// of kAtoms atoms each (ids 1..kAtoms and kAtoms+1..2*kAtoms), planted by SQL
// the way the write paths store them: 40-byte texts, a payload of about 60
// bytes, vectors of 16 components, every sealed atom under its own key.
#pragma once

#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/mock_models.h"
#include "mem/sealed/sealed_body.h"
#include "sql/session/connection.h"

namespace orvanta::bench {

namespace mem = orvanta::mem;
using orvanta::sql::Value;

inline constexpr std::int64_t kAtoms = 100'000;
inline constexpr std::size_t kDim = 16;

inline std::string text_of(std::int64_t i) { return fmt::format("a remembered fact number {:015}", i); }
inline std::string payload_of(std::int64_t i) {
  return fmt::format(R"({{"n":{},"source":"bench","tags":["a","b"]}})", i);
}

inline void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "memory bench: %s\n", what.c_str());
  std::abort();
}

// A fresh temporary folder holding a database file with region keys and the
// memory engine over it; the folder is removed with it.
struct MemoryBenchDatabase {
  std::filesystem::path dir;
  std::shared_ptr<orvanta::DatabaseCore> core;
  std::unique_ptr<mem::Memory> memory;

  MemoryBenchDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-membench-XXXXXX");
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
  }
  MemoryBenchDatabase(const MemoryBenchDatabase&) = delete;
  MemoryBenchDatabase& operator=(const MemoryBenchDatabase&) = delete;
  ~MemoryBenchDatabase() {
    memory.reset();
    core.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // `count` atoms with ids from `first_id` into the attached region `name`,
  // in one transaction, every vector `dim` components of 0.25.
  void plant(const std::string& name, std::int64_t first_id, std::int64_t count,
             std::size_t dim) {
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
    std::vector<float> vector(dim, 0.25f);
    for (std::int64_t i = 0; i < count; ++i) {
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

// One plaintext and one encrypted region of kAtoms atoms each.
struct Fixture : MemoryBenchDatabase {
  Fixture() {
    auto embedder = std::make_shared<mem::MockEmbedder>(kDim, mem::EmbeddingMetric::Cosine);
    check(memory->create_region("plain", embedder).has_value(), "plaintext region");
    check(memory->create_encrypted_region("sealed", embedder).has_value(), "sealed region");
    plant("plain", 1, kAtoms, kDim);
    plant("sealed", kAtoms + 1, kAtoms, kDim);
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
};

}  // namespace orvanta::bench
