#include "common/memory_room.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvanta {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// A limit at or past this is no limit ("max", or v1's near 2^63 for none).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;
constexpr std::size_t kPathBytes = 512;
constexpr int kMaxGroupLevels = 8;

// Sentinel kept in the atomic while nothing is faked.
constexpr std::uint64_t kNotFaked = ~std::uint64_t{0};
std::atomic<std::uint64_t> g_faked{kNotFaked};

// Reads the file at `path` into `text` (NUL-ended): the bytes read, or -1.
ssize_t read_small(const char* path, char* text, std::size_t size) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t total = 0;
  while (static_cast<std::size_t>(total) + 1 < size) {
    const ssize_t n = ::read(fd, text + total, size - 1 - static_cast<std::size_t>(total));
    if (n <= 0) break;
    total += n;
  }
  (void)::close(fd);
  text[total] = '\0';
  return total;
}

// The number the file at `path` starts with; none for "max", a missing file
// or other text.
std::optional<std::uint64_t> read_number(const char* path) noexcept {
  char text[64];
  if (read_small(path, text, sizeof text) <= 0 || text[0] < '0' || text[0] > '9') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

// The value of line "key value" in `text`, or none.
std::optional<std::uint64_t> keyed_value(const char* text, const char* key) noexcept {
  const std::size_t length = std::strlen(key);
  for (const char* line = text; *line != '\0';) {
    if (std::strncmp(line, key, length) == 0 && (line[length] == ' ' || line[length] == ':')) {
      return std::strtoull(line + length + 1, nullptr, 10);
    }
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  return std::nullopt;
}

std::uint64_t floor_of(std::uint64_t limit) noexcept { return std::clamp(limit / 16, 32 * kMiB, 256 * kMiB); }

bool is_directory(const char* path) noexcept {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The process's memory control groups, found once: the v2 group and its
// ancestors up to the mount's root, or the v1 memory group.
struct Groups {
  char v2[kMaxGroupLevels][kPathBytes] = {};
  int v2_levels = 0;
  char v1[kPathBytes] = {};
};

void add_v2_levels(Groups& groups, const char* path) noexcept {
  char relative[kPathBytes - 16];  // room for the mount prefix
  (void)std::snprintf(relative, sizeof relative, "%s", path);
  while (groups.v2_levels < kMaxGroupLevels) {
    char& slot = groups.v2[groups.v2_levels][0];
    (void)std::snprintf(&slot, kPathBytes, "/sys/fs/cgroup%s", relative);
    // Under a control group namespace the path may name a group the mount
    // does not show; the mount's root is then the process's own group.
    if (is_directory(&slot)) ++groups.v2_levels;
    char* cut = std::strrchr(relative, '/');
    if (cut == nullptr || cut == relative) break;
    *cut = '\0';
  }
  if (groups.v2_levels == 0) {
    (void)std::snprintf(groups.v2[0], kPathBytes, "/sys/fs/cgroup");
    groups.v2_levels = 1;
  }
}

void find_groups(Groups& groups) noexcept {
  char text[4096];
  if (read_small("/proc/self/cgroup", text, sizeof text) <= 0) return;
  for (char* line = text; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    // "0::/path" under v2; "N:memory:/path" (controllers may be listed
    // together) under v1.
    char* first = std::strchr(line, ':');
    char* second = first == nullptr ? nullptr : std::strchr(first + 1, ':');
    if (second != nullptr) {
      *second = '\0';
      const char* controllers = first + 1;
      const char* path = second + 1;
      if (*controllers == '\0') {
        if (::access("/sys/fs/cgroup/cgroup.controllers", R_OK) == 0) {
          add_v2_levels(groups, path);
        }
      } else if (std::strstr(controllers, "memory") != nullptr) {
        (void)std::snprintf(groups.v1, sizeof groups.v1, "/sys/fs/cgroup/memory%s", path);
        if (!is_directory(groups.v1)) (void)std::snprintf(groups.v1, sizeof groups.v1, "/sys/fs/cgroup/memory");
      }
    }
    if (end == nullptr) break;
    line = end + 1;
  }
}

const Groups& groups() noexcept {
  static Groups found;
  static std::once_flag once;
  std::call_once(once, [] { find_groups(found); });
  return found;
}

// Keeps the candidate with the least room above its floor.
void keep_tightest(std::optional<MemoryRoom>& best, const MemoryRoom& room) noexcept {
  const auto margin = [](const MemoryRoom& r) {
    return static_cast<long double>(r.left) - static_cast<long double>(r.floor);
  };
  if (!best || margin(room) < margin(*best)) best = room;
}

void consider(std::optional<MemoryRoom>& best, std::uint64_t limit, std::uint64_t used, MemoryMeasure measure) noexcept {
  if (limit >= kNoLimit) return;
  keep_tightest(best, MemoryRoom{limit > used ? limit - used : 0, floor_of(limit), measure});
}

// A group's charge less the file pages it could drop before it fails.
std::uint64_t unreclaimable(std::uint64_t charged, const char* stat_path, const char* active, const char* inactive) noexcept {
  char text[8192];
  if (read_small(stat_path, text, sizeof text) <= 0) return charged;
  const std::uint64_t file = keyed_value(text, active).value_or(0) + keyed_value(text, inactive).value_or(0);
  return charged > file ? charged - file : 0;
}

void consider_groups(std::optional<MemoryRoom>& best) noexcept {
  const Groups& found = groups();
  char path[kPathBytes + 32];
  for (int level = 0; level < found.v2_levels; ++level) {
    const char* dir = found.v2[level];
    (void)std::snprintf(path, sizeof path, "%s/memory.max", dir);
    const std::optional<std::uint64_t> limit = read_number(path);
    if (!limit) continue;
    (void)std::snprintf(path, sizeof path, "%s/memory.current", dir);
    const std::optional<std::uint64_t> current = read_number(path);
    if (!current) continue;
    (void)std::snprintf(path, sizeof path, "%s/memory.stat", dir);
    consider(best, *limit, unreclaimable(*current, path, "active_file", "inactive_file"), MemoryMeasure::Resident);
  }
  if (found.v1[0] != '\0') {
    (void)std::snprintf(path, sizeof path, "%s/memory.limit_in_bytes", found.v1);
    std::optional<std::uint64_t> limit = read_number(path);
    (void)std::snprintf(path, sizeof path, "%s/memory.usage_in_bytes", found.v1);
    const std::optional<std::uint64_t> usage = read_number(path);
    (void)std::snprintf(path, sizeof path, "%s/memory.stat", found.v1);
    char text[8192];
    if (usage && read_small(path, text, sizeof text) > 0) {
      // An ancestor's tighter limit shows here.
      if (const auto above = keyed_value(text, "hierarchical_memory_limit")) limit = std::min(limit.value_or(*above), *above);
      const std::uint64_t file = keyed_value(text, "total_active_file").value_or(0) +
                                 keyed_value(text, "total_inactive_file").value_or(0);
      if (limit) consider(best, *limit, *usage > file ? *usage - file : 0, MemoryMeasure::Resident);
    }
  }
}

void consider_system(std::optional<MemoryRoom>& best) noexcept {
  char text[8192];
  if (read_small("/proc/meminfo", text, sizeof text) <= 0) return;
  const std::optional<std::uint64_t> total = keyed_value(text, "MemTotal");
  const std::optional<std::uint64_t> available = keyed_value(text, "MemAvailable");
  if (!total || !available) return;
  // Swap left is room too: the kernel pages out before it kills.
  const std::uint64_t swap = keyed_value(text, "SwapFree").value_or(0);
  const std::uint64_t left = (*available + swap) * 1024;
  keep_tightest(best, MemoryRoom{left, floor_of(*total * 1024), MemoryMeasure::Resident});
}

void consider_rlimit(std::optional<MemoryRoom>& best, int resource, std::uint64_t used, MemoryMeasure measure) noexcept {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  consider(best, limit.rlim_cur, used, measure);
}

}  // namespace

std::optional<ProcessMemory> process_memory() noexcept {
  char text[256];
  if (read_small("/proc/self/statm", text, sizeof text) <= 0) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  // size resident shared text lib data dirty, in pages.
  std::uint64_t fields[6] = {};
  char* at = text;
  for (std::uint64_t& field : fields) {
    char* end = nullptr;
    field = std::strtoull(at, &end, 10);
    if (end == at) return std::nullopt;
    at = end;
  }
  const auto bytes = static_cast<std::uint64_t>(page);
  return ProcessMemory{fields[0] * bytes, fields[1] * bytes, fields[5] * bytes};
}

std::optional<MemoryRoom> memory_room(const ProcessMemory& own) noexcept {
  if (const std::uint64_t faked = g_faked.load(std::memory_order_relaxed); faked != kNotFaked) {
    return MemoryRoom{faked, kFakedRoomFloor, MemoryMeasure::Resident};
  }
  std::optional<MemoryRoom> best;
  consider_groups(best);
  consider_system(best);
  consider_rlimit(best, RLIMIT_AS, own.mapped, MemoryMeasure::Mapped);
  consider_rlimit(best, RLIMIT_DATA, own.data, MemoryMeasure::Data);
  return best;
}

std::optional<std::uint64_t> set_faked_memory_room(std::optional<std::uint64_t> left) noexcept {
  const std::uint64_t previous = g_faked.exchange(left ? std::min(*left, kNotFaked - 1) : kNotFaked, std::memory_order_relaxed);
  if (previous == kNotFaked) return std::nullopt;
  return previous;
}

}  // namespace orvanta
