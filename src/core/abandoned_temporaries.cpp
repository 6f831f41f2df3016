#include "core/abandoned_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/audit_format.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "crypto/key_file.h"
#include "io/file_header.h"
#include "io/posix_file.h"

namespace orvanta {
namespace {

using ContentCheck = std::function<bool(int fd, std::uint64_t size)>;

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The maker's process id when `name` is `base` + ".tmp." + digits + "." +
// digits.
std::optional<long long> maker_of(std::string_view name, std::string_view base) {
  const std::string prefix = std::string(base) + ".tmp.";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) return std::nullopt;
  long long pid = 0;
  const auto parsed = std::from_chars(rest.data(), rest.data() + dot, pid);
  if (parsed.ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// A process of that id is alive here (one we may not signal is alive too).
bool process_alive(long long pid) {
  if (pid == static_cast<long long>(::getpid())) return true;
  if (pid > static_cast<long long>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool starts_with_data_header(int fd, std::uint64_t size) {
  if (size < FileHeader::kSize) return false;
  FileHeader::Bytes raw{};
  return read_exact_at(fd, 0, raw).has_value() && FileHeader::parse(raw).has_value();
}

bool is_key_file(int fd, std::uint64_t size) {
  if (size != kKeyFileImageSize) return false;
  KeyFileImage image{};
  return read_exact_at(fd, 0, image).has_value() && KeyFile::parse(image).has_value();
}

bool starts_with_audit_header(int fd, std::uint64_t size) {
  if (size < kAuditHeaderSize) return false;
  std::array<std::uint8_t, kAuditHeaderSize> raw{};
  return read_exact_at(fd, 0, raw).has_value() &&
         decode_audit_header(raw).magic == kAuditHeaderMagic;
}

// Removes `path` when it is an abandoned temporary whose content `ours`
// accepts. Whether it removed it.
bool remove_if_abandoned(const std::string& path, long long maker, const ContentCheck& ours) {
  if (process_alive(maker)) return false;
  (void)fault_point("abandoned_temporaries.judged");
  auto opened = open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return false;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Held by the lock until it is unlinked: no one is at work on it.
  if (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != 0 && !ours(opened->get(), size)) return false;
  (void)fault_point("abandoned_temporaries.locked");
  return path_names_file(path, opened->get()) && ::unlink(path.c_str()) == 0;
}

// The abandoned temporaries of `target` in its directory, removed.
void sweep(const std::string& target, const ContentCheck& ours) {
  const std::string directory = parent_directory(target);
  const std::string base = base_name(target);
  std::vector<std::pair<std::string, long long>> candidates;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (auto maker = maker_of(entry->d_name, base))
        candidates.emplace_back(entry->d_name, *maker);
    }
  }
  bool removed = false;
  for (const auto& [name, maker] : candidates)
    removed = remove_if_abandoned(directory + "/" + name, maker, ours) || removed;
  if (removed) (void)fsync_parent_dir(target);
}

}  // namespace

void remove_abandoned_temporaries(const std::string& database_path,
                                  const std::string& key_file_path) {
  if (database_path.empty()) return;
  sweep(database_path, starts_with_data_header);
  if (!key_file_path.empty()) sweep(key_file_path, is_key_file);
  sweep(audit_log_path(database_path), starts_with_audit_header);
}

}  // namespace orvanta
