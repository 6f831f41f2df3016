/*
 * Keeps a list of counters per thread, each tagged with a manager id. Registering and
 * unregistering change the list under an Exclusive hold, gathering reads it under a Shared one,
 * and crediting works on the gathered references without touching the list.
 */
#include "txn/scan_counter.h"

#include "common/internal_error.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

// The per-thread registry. `torn_down` is trivially destructible, so it can
// still be read after the registry itself has been destroyed at thread exit.
struct Registry {
  std::vector<std::pair<ScanCounterRef, std::uint64_t>> entries;
  int borrow = 0;  // 0 free, n > 0 shared by n readers, -1 taken by a writer
  ~Registry();
};

thread_local bool torn_down = false;

Registry& registry() {
  // Tested before `r` is named, because using a destroyed thread_local object is undefined.
  if (torn_down) unreachable("scan counter registry used after thread exit");
  thread_local Registry r;
  return r;
}

Registry::~Registry() { torn_down = true; }

// Catches nested use on the same thread; it is no lock between threads, and needs none as each
// thread has its own registry. A conflict is an internal error, not a wait.
class Exclusive {
 public:
  explicit Exclusive(Registry& r) : r_(r) {
    if (r_.borrow != 0) unreachable("already borrowed");
    r_.borrow = -1;
  }
  ~Exclusive() { r_.borrow = 0; }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  Registry& r_;
};

class Shared {
 public:
  explicit Shared(Registry& r) : r_(r) {
    if (r_.borrow < 0) unreachable("already mutably borrowed");
    ++r_.borrow;
  }
  ~Shared() { --r_.borrow; }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

 private:
  Registry& r_;
};

}  // namespace

std::pair<ScanCounterRef, std::uint64_t> register_scan_counter(const TxnManager& manager) {
  auto counter = std::make_shared<ScanCounter>();
  Registry& r = registry();
  Exclusive hold(r);
  // The list and the caller share the counter, so its value can still be read after it is
  // unregistered.
  r.entries.emplace_back(counter, manager.manager_id());
  return {counter, manager.manager_id()};
}

void unregister_scan_counter(ScanCounterRef counter, std::uint64_t manager_id) {
  // Has to come before registry(), which treats a call after teardown as an internal error.
  if (torn_down) return;
  Registry& r = registry();
  Exclusive hold(r);
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    if (it->first == counter && it->second == manager_id) {
      // A reverse iterator's base() is one past its element. In {A, B, C} with `it` at C,
      // it.base() is the end and std::next(it).base() is C.
      r.entries.erase(std::next(it).base());
      break;
    }
  }
}

std::vector<ScanCounterRef> thread_scan_counters(const TxnManager& manager) {
  Registry& r = registry();
  Shared hold(r);
  std::vector<ScanCounterRef> out;  // no counter is the common case: no allocation
  for (const auto& [counter, id] : r.entries) {
    if (id == manager.manager_id()) out.push_back(counter);
  }
  return out;
}

void credit_scan_counters(std::span<const ScanCounterRef> counters, std::uint64_t entries) {
  if (entries == 0) return;
  // Relaxed order loses no additions from concurrent scans, but it does not publish other memory
  // to whoever reads the value.
  for (const ScanCounterRef& c : counters) c->value.fetch_add(entries, std::memory_order_relaxed);
}

}  // namespace orvanta
