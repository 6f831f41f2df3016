#include "txn/ahead_page_loads.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/pool_handoff.h"
#include "txn/pool_threads.h"

namespace orvanta {

struct AheadPageLoads::State {
  // A slot per pool thread and none kept for an outside thread: only pool
  // threads run the loads.
  tbb::task_arena arena{std::max(tbb::info::default_concurrency() - 1, 1), 0};
  std::mutex lock;
  std::condition_variable done;
  bool running = false;  // a batch is queued or loading
  std::vector<PageId> ids;
  std::vector<SharedPage> pages;
  Prepare prepare;
  Load load;
  PoolHandoff handed;  // what start() set before it enqueued the batch

  void run() noexcept {
    PoolTask task(handed);
    try {
      prepare(ids);
      PoolHandoff loads;
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ids.size(), 1),
                        loads.hand([this](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) pages[i] = load(ids[i]);
                        }));
      loads.joined();
    } catch (const std::exception&) {
      // What did not load is left to its own load.
    }
    std::lock_guard hold(lock);
    running = false;
    done.notify_all();
  }

  void wait() noexcept {
    std::unique_lock hold(lock);
    done.wait(hold, [this] { return !running; });
  }
};

AheadPageLoads::AheadPageLoads() : state_(std::make_unique<State>()) {}

AheadPageLoads::~AheadPageLoads() { drop(); }

void AheadPageLoads::start(std::span<const PageId> ids, Prepare prepare, Load load) {
  drop();
  if (ids.empty() || !pool_has_threads()) return;
  State& s = *state_;
  s.ids.assign(ids.begin(), ids.end());
  s.pages.assign(ids.size(), nullptr);
  s.prepare = std::move(prepare);
  s.load = std::move(load);
  s.running = true;
  try {
    s.handed.handing();
    s.arena.enqueue([&s] { s.run(); });
  } catch (const std::exception&) {
    s.running = false;
    s.ids.clear();
    s.pages.clear();
  }
}

void AheadPageLoads::take(std::vector<PageId>& ids, std::vector<SharedPage>& pages) {
  State& s = *state_;
  s.wait();
  ids = std::move(s.ids);
  pages = std::move(s.pages);
  s.ids.clear();
  s.pages.clear();
}

void AheadPageLoads::drop() noexcept {
  State& s = *state_;
  s.wait();
  s.ids.clear();
  s.pages.clear();
  s.prepare = nullptr;
  s.load = nullptr;
}

}  // namespace orvanta
