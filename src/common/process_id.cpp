/*
 * Caches the process id in an atomic that the first call fills and a fork handler rewrites in the
 * child, where the already initialised static would not run install() again.
 */
#include "common/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace orvanta {
namespace {

std::atomic<std::int64_t> cached_pid{0};

void refresh_in_child() noexcept { cached_pid.store(::getpid(), std::memory_order_relaxed); }

bool install() noexcept {
  cached_pid.store(::getpid(), std::memory_order_relaxed);
  (void)::pthread_atfork(nullptr, nullptr, refresh_in_child);
  return true;
}

}  // namespace

std::int64_t current_process_id() noexcept {
  static const bool installed = install();
  (void)installed;
  return cached_pid.load(std::memory_order_relaxed);
}

}  // namespace orvanta
