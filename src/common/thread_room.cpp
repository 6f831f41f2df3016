#include "common/thread_room.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {
namespace {

// Each probe thread waits until the gate opens, so that it holds its slot and
// its stack while the next one is asked for. It allocates first: the C
// library gives a thread's first allocation an arena of its own, address
// space reserved per thread, which a thread started later reuses.
void* wait_at_gate(void* arg) {
  void* volatile block = std::malloc(1);
  std::free(block);
  auto* open = static_cast<std::atomic<bool>*>(arg);
  open->wait(false, std::memory_order_acquire);
  return nullptr;
}

// The process's thread count as the kernel counts it (the field after the
// 19th of /proc/self/stat), or none when it cannot be read.
std::optional<long> kernel_thread_count() noexcept {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  (void)::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The command name in parentheses may hold spaces: fields count from the
  // last ')', which ends it; the thread count is the 18th field after it.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return std::nullopt;
  for (int field = 0; field < 18 && at != nullptr; ++field) at = std::strchr(at + 1, ' ');
  if (at == nullptr) return std::nullopt;
  return std::strtol(at + 1, nullptr, 10);
}

// A joined thread's slot under the thread limit is given back a moment after
// pthread_join returns (the kernel wakes the joiner before it reaps the
// thread). Waits, briefly, until the count is down to `before` again, so that
// a start right after the probe finds the room the probe found.
void wait_until_reaped(std::optional<long> before) noexcept {
  if (!before) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<long> now = kernel_thread_count();
    if (!now || *now <= *before) return;
    (void)sched_yield();
  }
}

// The first line of the file at `path`, or none.
std::optional<std::string> first_line(const std::string& path) noexcept {
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text);
    (void)::close(fd);
    if (n <= 0) return std::nullopt;
    std::string line(text, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    return line;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Whether a pids.max at the process's control group, or one above it, holds
// a number (a limit) rather than "max".
bool pids_limited() noexcept {
  try {
    const int fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text);
    (void)::close(fd);
    if (n <= 0) return false;
    const std::string all(text, static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (at < all.size()) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(at, end - at);
      at = end + 1;
      // "N:pids:/path" under the first version, "0::/path" under the second.
      const std::size_t first = line.find(':');
      const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      std::string root;
      if (controllers == "pids") {
        root = "/sys/fs/cgroup/pids";
      } else if (controllers.empty()) {
        root = "/sys/fs/cgroup";
      } else {
        continue;
      }
      std::string path = line.substr(second + 1);
      for (;;) {
        if (const auto limit = first_line(root + path + "/pids.max"); limit && *limit != "max") {
          return true;
        }
        if (path.empty() || path == "/") break;
        path.resize(path.find_last_of('/'));
      }
    }
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

// The number of threads the whole system runs (the total of /proc/loadavg's
// fourth field), or none.
std::optional<std::uint64_t> system_threads() noexcept {
  const std::optional<std::string> line = first_line("/proc/loadavg");
  if (!line) return std::nullopt;
  const std::size_t slash = line->find('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::strtoull(line->c_str() + slash + 1, nullptr, 10);
}

}  // namespace

bool thread_limits_near(std::size_t wanted) noexcept {
  // Threads others may start meanwhile, besides those wanted.
  constexpr std::uint64_t kSlack = 1024;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  if (::getuid() != 0 && ::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::optional<std::uint64_t> running = system_threads();
    if (!running || *running + wanted + kSlack > limit.rlim_cur) return true;
  }
  return pids_limited();
}

std::optional<std::uint64_t> mapped_address_space() noexcept {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  (void)::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::strtoull(text, nullptr, 10)) * static_cast<std::uint64_t>(page);
}

std::size_t startable_threads(std::size_t wanted, std::size_t stack_bytes) noexcept {
  std::vector<pthread_t> started;
  try {
    started.reserve(wanted);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  if (stack_bytes != 0 && pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    (void)pthread_attr_destroy(&attr);
    return 0;
  }
  const std::optional<long> before = kernel_thread_count();
  std::atomic<bool> open{false};
  while (started.size() < wanted) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, wait_at_gate, &open) != 0) break;
    started.push_back(thread);
  }
  (void)pthread_attr_destroy(&attr);
  open.store(true, std::memory_order_release);
  open.notify_all();
  for (const pthread_t thread : started) (void)pthread_join(thread, nullptr);
  if (!started.empty()) wait_until_reaped(before);
  return started.size();
}

}  // namespace orvanta
