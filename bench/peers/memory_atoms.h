// The rows of memory_rows.h as the memory engine takes them, and the size on
// disk of what a workload left in its directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/database_builder.h"
#include "core/database_core.h"
#include "mem/atoms/atom_rows.h"
#include "mem/engine.h"
#include "mem/mock_models.h"
#include "memory_rows.h"
#include "sql/json/json_text.h"

namespace bench_driver {

// Atoms 0..count-1, kind "note", vectors supplied.
inline std::vector<orvanta::mem::AtomInput> memory_atoms(std::int64_t count) {
  std::vector<orvanta::mem::AtomInput> atoms;
  atoms.reserve(static_cast<std::size_t>(count));
  orvanta::sql::CancelPoll no_poll;
  for (std::int64_t n = 0; n < count; ++n) {
    MemoryRow row = make_memory_row(n);
    orvanta::mem::AtomInput input;
    input.kind = "note";
    input.text = std::move(row.text);
    input.payload = std::move(*orvanta::sql::json_parse_text(row.payload, no_poll));
    input.embedding = std::move(row.vector);
    input.score = 0.5f;
    input.created_at = 1'700'000'000'000'000 + n;
    atoms.push_back(std::move(input));
  }
  return atoms;
}

// A new database file with region keys; null on failure.
inline std::shared_ptr<orvanta::DatabaseCore> region_keys_database(const std::string& path) {
  using namespace orvanta;
  DatabaseBuilder builder(path);
  builder.argon2_profile = Argon2Profile::Iot;
  const std::string passphrase = "bench passphrase";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  builder.region_keys = true;
  auto core = std::move(builder).create();
  return core ? *core : nullptr;
}

// A memory engine over a new database file with region keys, with one region
// "notes" of dimension 384, encrypted or not; null on any failure.
inline std::unique_ptr<orvanta::mem::Memory> memory_engine(const std::string& path,
                                                           bool encrypted) {
  using namespace orvanta;
  std::shared_ptr<DatabaseCore> core = region_keys_database(path);
  if (!core) return nullptr;
  auto memory = mem::Memory::open(core);
  if (!memory) return nullptr;
  auto embedder = std::make_shared<mem::MockEmbedder>(kMemoryDim, mem::EmbeddingMetric::Cosine);
  auto created = encrypted ? (*memory)->create_encrypted_region("notes", embedder)
                           : (*memory)->create_region("notes", embedder);
  if (!created) return nullptr;
  return std::move(*memory);
}

// Bytes of every file directly in `dir`.
inline std::uint64_t directory_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

}  // namespace bench_driver
