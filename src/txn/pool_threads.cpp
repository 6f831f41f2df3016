#include "txn/pool_threads.h"

#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include "common/never_destroyed.h"
#include "common/thread_room.h"

namespace orvanta {
namespace {

// Threads left to others when the pool is limited: a key derivation's lanes,
// its cipher set-up, a connection's signal watch, the host's own.
constexpr std::size_t kThreadsLeftToOthers = 8;

// Under an address-space limit each thread takes its stack and, at its first
// allocation, a heap arena the C library reserves for it: the pool may take
// half of what is left, so that the work itself finds the rest. (The probe
// alone does not tell: an arena the C library cannot reserve is quietly
// replaced by a shared one, and may be reserved by a later thread.)
std::size_t threads_in_half_the_address_space_left(std::size_t stack) noexcept {
  constexpr std::uint64_t kArenaBytes = std::uint64_t{64} << 20;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const std::optional<std::uint64_t> used = mapped_address_space();
  if (!used || *used >= limit.rlim_cur) return 0;
  return static_cast<std::size_t>((limit.rlim_cur - *used) / 2 / (stack + kArenaBytes));
}

// Limits the pool to the threads the process can start now; the number of
// pool threads besides the caller's it may then have.
std::size_t fit_pool_to_thread_room() {
  const auto parallelism =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const std::size_t workers = parallelism > 1 ? parallelism - 1 : 0;
  if (workers == 0) return 0;
  const auto stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  const std::size_t room = startable_threads(workers + kThreadsLeftToOthers, stack);
  std::size_t fit = room > kThreadsLeftToOthers ? room - kThreadsLeftToOthers : 0;
  fit = std::min(fit, threads_in_half_the_address_space_left(stack));
  if (fit >= workers) return workers;
  // Kept to the process's end: the limit holds while any pool work may run.
  static NeverDestroyed<tbb::global_control> limit(tbb::global_control::max_allowed_parallelism,
                                                  fit + 1);
  (void)limit;
  return fit;
}

// Runs one task per pool thread and the caller's, each waiting until all
// have begun: the pool starts every thread it would ever use. A thread slow
// to come is not waited for past a moment; it was started all the same.
void occupy_pool(std::size_t workers) {
  const std::size_t tasks = workers + 1;
  std::atomic<std::size_t> begun{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, tasks, 1),
      [&](const tbb::blocked_range<std::size_t>&) {
        begun.fetch_add(1, std::memory_order_relaxed);
        while (begun.load(std::memory_order_relaxed) < tasks &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
      },
      tbb::simple_partitioner());
}

}  // namespace

bool pool_has_threads() noexcept {
  return tbb::info::default_concurrency() > 1 &&
         tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
}

void start_pool_threads() noexcept {
  static const bool started = [] {
    try {
      const auto parallelism =
          tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
      if (!thread_limits_near(parallelism + kThreadsLeftToOthers)) {
        // No limit within reach: the pool starts its threads as work comes.
        // This first run starts the scheduler, which reads its settings (the
        // environment) on the host's thread.
        tbb::parallel_for(0, 1, [](int) {});
        return true;
      }
      occupy_pool(fit_pool_to_thread_room());
    } catch (const std::exception&) {
      // No memory: the pool keeps its default and starts threads as it goes.
    }
    return true;
  }();
  (void)started;
}

}  // namespace orvanta
