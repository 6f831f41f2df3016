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

#include "common/endian.h"
#include "core/audit_format.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/key_slot_format.h"
#include "core/key_slot_paths.h"
#include "crypto/key_file.h"
#include "io/file_header.h"
#include "io/posix_file.h"

namespace orvanta {
namespace {

// Whether a temporary that is not empty is ours by content, read through
// `fd` (held locked) with `size` bytes.
using ContentCheck = std::function<bool(int fd, std::uint64_t size)>;

// The file_ids whose files are this database's, growing as the sweep finds
// data-file temporaries of an unfinished create or copy.
using FileIds = std::vector<std::uint64_t>;

bool names_one_of(const FileIds& ids, std::uint64_t file_id) {
  return std::find(ids.begin(), ids.end(), file_id) != ids.end();
}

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

// A data file's temporary: a header that never held a commit (a create's
// file, or a copy's before its snapshot is whole), whose file_id then joins
// `ids`; or, when `committed` is taken, a committed header naming one of
// `ids`.
ContentCheck data_file_of(FileIds& ids, bool committed) {
  return [&ids, committed](int fd, std::uint64_t size) {
    if (size < FileHeader::kSize) return false;
    FileHeader::Bytes raw{};
    if (!read_exact_at(fd, 0, raw)) return false;
    auto header = FileHeader::parse(raw);
    if (!header) return false;
    if (!header->never_committed()) return committed && names_one_of(ids, header->file_id);
    if (!names_one_of(ids, header->file_id)) ids.push_back(header->file_id);
    return true;
  };
}

ContentCheck key_file_of(const FileIds& ids) {
  return [&ids](int fd, std::uint64_t size) {
    if (size != kKeyFileImageSize) return false;
    KeyFileImage image{};
    if (!read_exact_at(fd, 0, image)) return false;
    auto parsed = KeyFile::parse(image);
    return parsed && names_one_of(ids, parsed->file_id);
  };
}

// A key store's temporary holds a prefix of a copied store (whole pages of
// it): its first header copy's magic, version and binding are unkeyed and
// say which store of which database it is.
ContentCheck key_store_of(const FileIds& ids, std::uint32_t magic) {
  return [&ids, magic](int fd, std::uint64_t size) {
    std::array<std::uint8_t, 16> raw{};
    if (size < raw.size() || !read_exact_at(fd, 0, raw)) return false;
    return load_u32_le(raw.data()) == magic && load_u32_le(raw.data() + 4) == kKeySlotVersion &&
           names_one_of(ids, load_u64_le(raw.data() + 8));
  };
}

ContentCheck audit_log_of(const FileIds& ids) {
  return [&ids](int fd, std::uint64_t size) {
    if (size < kAuditHeaderSize) return false;
    std::array<std::uint8_t, kAuditHeaderSize> raw{};
    if (!read_exact_at(fd, 0, raw)) return false;
    const AuditHeader header = decode_audit_header(raw);
    return header.magic == kAuditHeaderMagic && names_one_of(ids, header.file_id);
  };
}

// Whether the regular file open on `fd` is empty or ours by content.
bool empty_or_ours(int fd, const ContentCheck& ours) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return size == 0 || ours(fd, size);
}

// Removes `path` when it is an abandoned temporary whose content `ours`
// accepts. Whether it removed it.
//
// The content is judged before the lock is tried, and again under it: a
// judge never holds the lock of a file it leaves, so it never keeps a judge
// that knows more file_ids from removing it.
bool remove_if_abandoned(const std::string& path, long long maker, const ContentCheck& ours) {
  if (process_alive(maker)) return false;
  (void)fault_point("abandoned_temporaries.judged");
  auto opened = open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened || !empty_or_ours(opened->get(), ours)) return false;
  // Held by the lock until it is unlinked: no one is at work on it.
  if (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!empty_or_ours(opened->get(), ours)) return false;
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

// The sweep of both: `committed` says whether a committed data file of
// `file_id` is a temporary.
void sweep_all(const std::string& database_path, const std::string& key_file_path,
               std::optional<std::uint64_t> file_id, bool committed) {
  if (database_path.empty()) return;
  FileIds ids;
  if (file_id) ids.push_back(*file_id);
  // The data file's first: the file_ids of unfinished ones name the key files
  // made with them.
  sweep(database_path, data_file_of(ids, committed));
  if (!key_file_path.empty()) {
    sweep(key_file_path, key_file_of(ids));
    sweep(region_store_path(key_file_path), key_store_of(ids, kRegionStoreMagic));
    sweep(atom_store_path(key_file_path), key_store_of(ids, kAtomStoreMagic));
  }
  sweep(audit_log_path(database_path), audit_log_of(ids));
}

}  // namespace

void remove_abandoned_temporaries(const std::string& database_path,
                                  const std::string& key_file_path,
                                  std::optional<std::uint64_t> file_id) {
  sweep_all(database_path, key_file_path, file_id, false);
}

void remove_abandoned_copy_temporaries(const std::string& destination,
                                       const std::string& key_file_path,
                                       std::uint64_t source_file_id) {
  sweep_all(destination, key_file_path, source_file_id, true);
}

}  // namespace orvanta
