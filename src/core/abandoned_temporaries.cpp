#include "core/abandoned_temporaries.h"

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
#include "core/directory_entries.h"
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

// The maker's process id when `name` is `prefix` (a target's name +
// ".tmp.") + digits + "." + digits.
std::optional<long long> maker_of(std::string_view name, std::string_view prefix) {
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
// `ids`; or a committed header naming `committed`, the source of a copy to
// this path (never a file_id learned from another temporary: a committed
// file of that database may be a snapshot someone keeps).
ContentCheck data_file_of(FileIds& ids, std::optional<std::uint64_t> committed) {
  return [&ids, committed](int fd, std::uint64_t size) {
    if (size < FileHeader::kSize) return false;
    FileHeader::Bytes raw{};
    if (!read_exact_at(fd, 0, raw)) return false;
    auto header = FileHeader::parse(raw);
    if (!header) return false;
    if (!header->never_committed()) return committed == header->file_id;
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

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
  auto opened = open_if_regular(path);
  if (!opened || !empty_or_ours(opened->get(), ours)) return false;
  // Held by the lock until it is unlinked: no one is at work on it.
  if (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!empty_or_ours(opened->get(), ours)) return false;
  (void)fault_point("abandoned_temporaries.locked");
  return path_names_file(path, opened->get()) && ::unlink(path.c_str()) == 0;
}

// The temporaries of one file: its name family, and what of theirs is ours.
struct Family {
  std::string target;
  std::string directory;  // the target's
  std::string prefix;     // the target's name + ".tmp."
  ContentCheck ours;
  std::vector<std::pair<std::string, long long>> found;  // name, maker
};

Family family_of(const std::string& target, ContentCheck ours) {
  return Family{target, parent_directory(target), base_name(target) + ".tmp.", std::move(ours),
                {}};
}

// The listing's entries that may be regular files (by its own word), each
// given to the first family whose name it bears.
void sort_into(const DirectoryListing& listing, const std::vector<Family*>& here) {
  for (const DirectoryListing::Entry& entry : listing.entries) {
    // Not a regular file by the listing's own word: passed over unopened.
    if (entry.kind == DirectoryListing::Kind::Other) continue;
    for (Family* family : here) {
      if (auto maker = maker_of(entry.name, family->prefix)) {
        family->found.emplace_back(entry.name, *maker);
        break;
      }
    }
  }
}

// Every family's temporaries, found in one reading of each directory: a
// database's files usually share one, which may hold many other files. The
// directory `known` lists (when it covers every family there) is not read
// again.
void find_temporaries(std::vector<Family>& families, const DirectoryListing* known = nullptr) {
  std::vector<bool> listed(families.size(), false);
  for (std::size_t first = 0; first < families.size(); ++first) {
    if (listed[first]) continue;
    std::vector<Family*> here;  // the families whose files lie in this directory
    for (std::size_t i = first; i < families.size(); ++i) {
      if (families[i].directory != families[first].directory) continue;
      here.push_back(&families[i]);
      listed[i] = true;
    }
    const bool covered = known && std::all_of(here.begin(), here.end(), [&](const Family* f) {
      return known->covers(f->directory, f->prefix);
    });
    if (covered) {
      sort_into(*known, here);
      continue;
    }
    // Only the names that can be a family's are kept: what all their
    // prefixes begin with.
    std::string_view common = here.front()->prefix;
    for (const Family* family : here) {
      const auto differ = std::mismatch(common.begin(), common.end(), family->prefix.begin(),
                                        family->prefix.end());
      common = common.substr(0, static_cast<std::size_t>(differ.first - common.begin()));
    }
    auto read = list_directory(families[first].directory, common);
    if (read) sort_into(*read, here);
  }
}

// Removes each family's abandoned temporaries, in the families' order, then
// flushes each directory that lost one.
void remove_found(const std::vector<Family>& families) {
  std::vector<const Family*> to_flush;
  for (const Family& family : families) {
    bool removed = false;
    for (const auto& [name, maker] : family.found)
      removed = remove_if_abandoned(family.directory + "/" + name, maker, family.ours) || removed;
    const bool listed = std::any_of(to_flush.begin(), to_flush.end(), [&](const Family* f) {
      return f->directory == family.directory;
    });
    if (removed && !listed) to_flush.push_back(&family);
  }
  for (const Family* family : to_flush) (void)fsync_parent_dir(family->target);
}

// The sweep of all: `committed` is the source of a copy to this path, whose
// committed data file is a temporary there.
void sweep_all(const std::string& database_path, const std::string& key_file_path,
               std::optional<std::uint64_t> file_id, std::optional<std::uint64_t> committed,
               const DirectoryListing* known) {
  if (database_path.empty()) return;
  FileIds ids;
  if (file_id) ids.push_back(*file_id);
  // The data file's first: the file_ids of unfinished ones name the key files
  // made with them.
  std::vector<Family> families;
  families.push_back(family_of(database_path, data_file_of(ids, committed)));
  if (!key_file_path.empty()) {
    families.push_back(family_of(key_file_path, key_file_of(ids)));
    families.push_back(
        family_of(region_store_path(key_file_path), key_store_of(ids, kRegionStoreMagic)));
    families.push_back(
        family_of(atom_store_path(key_file_path), key_store_of(ids, kAtomStoreMagic)));
  }
  families.push_back(family_of(audit_log_path(database_path), audit_log_of(ids)));
  find_temporaries(families, known);
  remove_found(families);
}

}  // namespace

// The name is looked at without opening the file (O_PATH), then the file
// found is opened through that descriptor, so nothing put under the name
// meanwhile is opened; without /proc, by name again, kept only while it is
// the file looked at.
std::optional<FileDescriptor> open_if_regular(const std::string& path) {
  auto probe = open_path(path, O_PATH | O_NOFOLLOW);
  if (!probe) return std::nullopt;
  struct stat looked {};
  if (::fstat(probe->get(), &looked) != 0 || !S_ISREG(looked.st_mode)) return std::nullopt;
  auto opened = open_path("/proc/self/fd/" + std::to_string(probe->get()), O_RDONLY | O_NONBLOCK);
  if (!opened) opened = open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat found {};
  if (!opened || ::fstat(opened->get(), &found) != 0 || !same_inode(looked, found))
    return std::nullopt;
  return std::move(*opened);
}

std::vector<std::string> temporary_names_of(const std::string& target) {
  std::vector<Family> families;
  families.push_back(family_of(target, {}));
  find_temporaries(families);
  std::vector<std::string> out;
  for (const auto& found : families.front().found)
    out.push_back(families.front().directory + "/" + found.first);
  return out;
}

void remove_abandoned_temporaries(const std::string& database_path,
                                  const std::string& key_file_path,
                                  std::optional<std::uint64_t> file_id) {
  sweep_all(database_path, key_file_path, file_id, std::nullopt, nullptr);
}

void remove_abandoned_copy_temporaries(const std::string& destination,
                                       const std::string& key_file_path,
                                       std::uint64_t source_file_id,
                                       const DirectoryListing* beside) {
  sweep_all(destination, key_file_path, source_file_id, source_file_id, beside);
}

}  // namespace orvanta
