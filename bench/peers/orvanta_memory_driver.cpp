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
#include <memory>
#include <string>
#include <vector>

#include "driver_common.h"
#include "memory_atoms.h"

using namespace bench_driver;

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[2]) != "memory_load") fail("usage: <dir> memory_load <rows>");
  const std::string dir = argv[1];
  const std::int64_t rows = arg_int(argc, argv, 3, 100000);
  const std::vector<orvanta::mem::AtomInput> batch = memory_atoms(rows);
  {
    std::unique_ptr<orvanta::mem::Memory> memory = memory_engine(dir + "/orvanta.db", true);
    if (!memory) fail("set-up");
    const double t0 = now_seconds();
    auto ids = memory->remember_batch("notes", batch);
    const double t1 = now_seconds();
    if (!ids || static_cast<std::int64_t>(ids->size()) != rows) fail("remember_batch");
    report("rows_per_s", static_cast<double>(rows) / (t1 - t0));
  }
  report("bytes_per_row", static_cast<double>(directory_bytes(dir)) / static_cast<double>(rows));
  report("peak_mib", peak_rss_mib());
  return 0;
}
