// orvantadb's side of the storage comparison (see sql_peer_driver.cpp for the
// peers): the same rows and workloads straight on the transaction layer of a
// file-backed database. The key is the id as 8 bytes big-endian; the value is
// the name's length byte, the name and the blob. Page cache: 2048 pages
// (16 MiB), or ORVANTA_CACHE_PAGES.
//
// Usage: <driver> <dir> commit <full|normal|off> <preload> <count>
//        <driver> <dir> load <rows>
//        <driver> <dir> lookups <preload> <count>
//        <driver> <dir> readers <preload> <threads> <count per thread>
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "driver_common.h"
#include "orvanta_db.h"
#include "io/mmap_io.h"
#include "io/posix_file.h"
#include "txn/read_txn.h"
#include "txn/sync_mode.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace {

using namespace bench_driver;
using orvanta::SyncMode;
using orvanta::TxnManager;
using orvanta::WriteTxn;

// Runs one workload per process against a fresh database and reports its figures. Rows loaded
// beforehand get ids that are multiples of kSpacing, and both the lookups and the single-row
// commits derive their ids from that layout. Writes go through a WriteTxn that is filled by
// insert_row and then given up to commit, while lookups read through short-lived read
// transactions. A failed step goes to fail, so the figures are reported only after the timed work
// is done.
std::unique_ptr<TxnManager> create_db(const std::string& path, SyncMode mode) {
  return create_orvanta_db(path, mode);
}

// Big-endian puts the most significant byte first, so comparing keys bytewise orders non-negative
// ids numerically: 255 ends in 00 FF and 256 in 01 00.
std::array<std::uint8_t, 8> key_of(std::int64_t id) {
  std::array<std::uint8_t, 8> k{};
  orvanta::store_u64_be(k.data(), static_cast<std::uint64_t>(id));
  return k;
}

std::vector<std::uint8_t> value_of(std::int64_t id) {
  const Row r = make_row(id);
  std::vector<std::uint8_t> v;
  v.reserve(1 + r.name.size() + sizeof r.blob);
  // One byte carries the length, so the layout holds names of up to 255 bytes; the blob needs no
  // length because its size is fixed.
  v.push_back(static_cast<std::uint8_t>(r.name.size()));
  v.insert(v.end(), r.name.begin(), r.name.end());
  v.insert(v.end(), r.blob, r.blob + sizeof r.blob);
  return v;
}

void insert_row(WriteTxn& w, std::int64_t id) {
  const auto k = key_of(id);
  const auto v = value_of(id);
  if (!w.table_insert("t", k, v)) fail("insert");
}

// Takes ownership, so the caller's transaction pointer is empty afterwards and cannot be reused.
void commit(std::unique_ptr<WriteTxn> w) {
  if (!WriteTxn::commit(std::move(w))) fail("commit");
}

void load(TxnManager& m, std::int64_t rows) {
  auto w = std::move(*m.begin_write());
  if (!w->create_table("t")) fail("create table");
  for (std::int64_t i = 0; i < rows; ++i) insert_row(*w, i * kSpacing);
  commit(std::move(w));
}

std::int64_t lookups(TxnManager& m, std::int64_t bound, std::int64_t count, std::uint64_t seed) {
  KeyStream keys(seed);
  std::int64_t found = 0;
  std::unique_ptr<orvanta::ReadTxn> r;
  for (std::int64_t i = 0; i < count; ++i) {
    // True at i = 0, so r is set before its first use; at 100, 200 and so on the new transaction
    // begins before the assignment releases the old one.
    if (i % 100 == 0) r = m.begin_read();
    const auto k = key_of(keys.next(bound) * kSpacing);
    auto v = r->table_get("t", k);
    if (!v) fail("lookup");
    // An absent key only leaves the count unchanged; the check above stops on a read error.
    found += v->has_value();
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: <dir> <workload> ...");
  const std::string path = std::string(argv[1]) + "/orvanta.db";
  const std::string workload = argv[2];
  if (workload == "commit") {
    const std::string mode = argc > 3 ? argv[3] : "full";
    const std::int64_t preload = arg_int(argc, argv, 4, 1000000);
    const std::int64_t count = arg_int(argc, argv, 5, 200);
    // Any mode other than normal or off runs as Full.
    auto m = create_db(path, mode == "normal" ? SyncMode::Normal
                             : mode == "off"  ? SyncMode::Off
                                              : SyncMode::Full);
    load(*m, preload);
    std::vector<double> times;
    KeyStream keys(7);
    const double cpu0 = cpu_seconds();
    for (std::int64_t i = 0; i < count; ++i) {
      // The offset runs from 1 to kSpacing - 1, so the id never equals a preloaded one. Were
      // kSpacing 10, a drawn key of 3 would give 31 at i = 0, 39 at i = 8 and 31 again at i = 9.
      const std::int64_t id = keys.next(preload) * kSpacing + 1 + i % (kSpacing - 1);
      const double t0 = now_seconds();
      auto w = m->begin_write();
      if (!w) fail("begin");
      insert_row(**w, id);
      commit(std::move(*w));
      times.push_back(now_seconds() - t0);
    }
    const double cpu = cpu_seconds() - cpu0;
    std::sort(times.begin(), times.end());
    // The median, which a few slow syncs barely move: with 200 commits it is element 100 of the
    // sorted times.
    report("commit_us", times[times.size() / 2] * 1e6);
    report("commit_cpu_us", cpu / static_cast<double>(count) * 1e6);
  } else if (workload == "load") {
    const std::int64_t rows = arg_int(argc, argv, 3, 1000000);
    auto m = create_db(path, SyncMode::Full);
    HeapPeak heap;
    const double t0 = now_seconds();
    auto w = std::move(*m->begin_write());
    if (!w->create_table("t")) fail("create table");
    // Repeats the steps of load() so that a clock reading fits between the last insert and the
    // commit; rows_per_s spans both phases, commit_s the second alone.
    for (std::int64_t i = 0; i < rows; ++i) insert_row(*w, i * kSpacing);
    const double t1 = now_seconds();
    commit(std::move(w));
    const double t2 = now_seconds();
    report("rows_per_s", static_cast<double>(rows) / (t2 - t0));
    report("commit_s", t2 - t1);
    report("peak_mib", peak_rss_mib());
    report("peak_heap_mib", heap.stop());
  } else if (workload == "lookups" || workload == "readers") {
    const std::int64_t preload = arg_int(argc, argv, 3, 1000000);
    const int threads = workload == "readers" ? static_cast<int>(arg_int(argc, argv, 4, 1)) : 1;
    // The thread count takes position 4 for readers, which moves the lookup count to 5.
    const std::int64_t count = arg_int(argc, argv, workload == "readers" ? 5 : 4, 100000);
    auto m = create_db(path, SyncMode::Full);
    load(*m, preload);
    if (workload == "readers") lookups(*m, preload, count, 99);  // warm the cache
    std::vector<std::thread> pool;
    const double t0 = now_seconds();
    for (int t = 0; t < threads; ++t) {
      // t is copied because the loop changes it while threads start; the distinct seeds give each
      // thread its own key stream, also different from the warming pass.
      pool.emplace_back([&, t] { lookups(*m, preload, count, 1000 + t); });
    }
    for (std::thread& th : pool) th.join();
    const double t1 = now_seconds();
    // Total over all threads: 4 threads of 100000 lookups in 2 s report 200000.
    report("lookups_per_s", static_cast<double>(count) * threads / (t1 - t0));
  } else {
    fail("unknown workload " + workload);
  }
  return 0;
}
