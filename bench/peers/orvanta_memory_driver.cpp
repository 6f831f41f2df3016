// orvantadb's memory-engine side of the comparison: the atoms of
// memory_rows.h remembered with one remember_batch (vectors supplied) into
// an encrypted region of a file database with region keys, so every atom is
// sealed under its own key, its key placed in the atom key store in one
// synced pass, and all rows written in one transaction; the SQL peers insert
// the same rows in one transaction (sql_peer_driver.cpp, memory_load).
//
// Usage: <driver> <dir> memory_load <rows>
// Prints rows_per_s, bytes_per_row (the database file and the atom key
// store, 1 KiB per sealed atom, after the engine closed) and peak_mib.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/database_builder.h"
#include "core/database_core.h"
#include "driver_common.h"
#include "mem/atom_rows.h"
#include "mem/engine.h"
#include "mem/mock_models.h"
#include "memory_rows.h"
#include "sql/json/json_text.h"

namespace {

using namespace bench_driver;
using namespace orvanta;

std::uint64_t directory_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

std::vector<mem::AtomInput> atoms(std::int64_t rows) {
  std::vector<mem::AtomInput> out;
  out.reserve(static_cast<std::size_t>(rows));
  sql::CancelPoll no_poll;
  for (std::int64_t n = 0; n < rows; ++n) {
    MemoryRow row = make_memory_row(n);
    mem::AtomInput input;
    input.kind = "note";
    input.text = std::move(row.text);
    auto payload = sql::json_parse_text(row.payload, no_poll);
    if (!payload) fail("payload");
    input.payload = std::move(*payload);
    input.embedding = std::move(row.vector);
    input.score = 0.5f;
    input.created_at = 1'700'000'000'000'000 + n;
    out.push_back(std::move(input));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[2]) != "memory_load") fail("usage: <dir> memory_load <rows>");
  const std::string dir = argv[1];
  const std::int64_t rows = arg_int(argc, argv, 3, 100000);
  const std::vector<mem::AtomInput> batch = atoms(rows);
  {
    DatabaseBuilder builder(dir + "/orvanta.db");
    builder.argon2_profile = Argon2Profile::Iot;
    const std::string passphrase = "bench passphrase";
    builder.passphrase(
        {reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
    builder.region_keys = true;
    auto core = std::move(builder).create();
    if (!core) fail(core.error().message());
    auto memory = mem::Memory::open(*core);
    if (!memory) fail(memory.error().message());
    auto embedder = std::make_shared<mem::MockEmbedder>(kMemoryDim, mem::EmbeddingMetric::Cosine);
    if (auto created = (*memory)->create_encrypted_region("notes", embedder); !created)
      fail(created.error().message());
    const double t0 = now_seconds();
    auto ids = (*memory)->remember_batch("notes", batch);
    const double t1 = now_seconds();
    if (!ids || static_cast<std::int64_t>(ids->size()) != rows) fail("remember_batch");
    report("rows_per_s", static_cast<double>(rows) / (t1 - t0));
  }
  report("bytes_per_row", static_cast<double>(directory_bytes(dir)) / static_cast<double>(rows));
  report("peak_mib", peak_rss_mib());
  return 0;
}
