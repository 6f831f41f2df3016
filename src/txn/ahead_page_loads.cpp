#include "txn/ahead_page_loads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/pool_handoff.h"
#include "txn/pool_threads.h"

namespace orvanta {

// One batch, shared by its queued task and the writer: the task may be run
// (and find itself withdrawn) after the writer and the loads' owner are gone,
// so it holds nothing else.
struct AheadPageLoads::Batch {
  std::mutex lock;
  std::condition_variable done;
  enum class Phase : std::uint8_t { Queued, Loading, Over } phase = Phase::Queued;
  std::vector<PageId> ids;
  std::vector<SharedPage> pages;
  Prepare prepare;
  Load load;

  // Loads the batch unless the writer withdrew it first.
  void run() noexcept {
    {
      std::lock_guard hold(lock);
      if (phase != Phase::Queued) return;
      phase = Phase::Loading;
    }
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
    phase = Phase::Over;
    done.notify_all();
  }

  // Over once this returns: a batch no pool thread has started is withdrawn
  // (its pages left to their own loads), one under way is waited for. The
  // writer never waits for a pool thread to come free: on a busy machine, or
  // with the pool's threads held by long jobs, none may come for minutes,
  // and the writer would sit there deaf to its statement's cancel token.
  // Returns whether the loads ran.
  bool finish() noexcept {
    std::unique_lock hold(lock);
    const bool withdrawn = phase == Phase::Queued;
    if (withdrawn) {
      phase = Phase::Over;
    } else {
      done.wait(hold, [this] { return phase == Phase::Over; });
    }
    // What the loads captured goes now, on the writer's thread, whenever the
    // queued task itself is run.
    prepare = nullptr;
    load = nullptr;
    return !withdrawn;
  }
};

struct AheadPageLoads::State {
  // A slot per pool thread and none kept for an outside thread: only pool
  // threads run the loads.
  tbb::task_arena arena{std::max(tbb::info::default_concurrency() - 1, 1), 0};
  std::shared_ptr<Batch> batch;  // the batch under way, or null
};

AheadPageLoads::AheadPageLoads() : state_(std::make_unique<State>()) {}

AheadPageLoads::~AheadPageLoads() { drop(); }

void AheadPageLoads::start(std::span<const PageId> ids, Prepare prepare, Load load) {
  drop();
  if (ids.empty() || !pool_has_threads()) return;
  auto batch = std::make_shared<Batch>();
  batch->ids.assign(ids.begin(), ids.end());
  batch->pages.assign(ids.size(), nullptr);
  batch->prepare = std::move(prepare);
  batch->load = std::move(load);
  try {
    // What was set above reaches the pool thread through the pool's queue,
    // a hand-off stated to the thread checker.
    auto run = [batch] { batch->run(); };
    state_->arena.enqueue(PoolHanded<decltype(run)>(std::move(run)));
  } catch (const std::exception&) {
    return;
  }
  state_->batch = std::move(batch);
}

void AheadPageLoads::take(std::vector<PageId>& ids, std::vector<SharedPage>& pages) {
  ids.clear();
  pages.clear();
  const std::shared_ptr<Batch> batch = std::exchange(state_->batch, nullptr);
  if (batch == nullptr || !batch->finish()) return;
  ids = std::move(batch->ids);
  pages = std::move(batch->pages);
}

void AheadPageLoads::drop() noexcept {
  const std::shared_ptr<Batch> batch = std::exchange(state_->batch, nullptr);
  if (batch == nullptr) return;
  batch->finish();
  batch->ids.clear();
  batch->pages.clear();
}

}  // namespace orvanta
