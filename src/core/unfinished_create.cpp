#include "core/unfinished_create.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "common/endian.h"
#include "core/abandoned_temporaries.h"
#include "core/audit_format.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/key_slot_format.h"
#include "core/key_slot_paths.h"
#include "core/side_files.h"
#include "crypto/key_file.h"
#include "io/file_header.h"
#include "io/mmap_io.h"
#include "io/page_io.h"

namespace orvanta {
namespace {

IoError cannot_examine(const std::string& path, const IoError& cause) {
  return IoError::custom(cause.kind, fmt::format("cannot examine {}: {}", path, cause.display()));
}

// The data file opened and locked for judging. None when nothing there can
// be remains: no file, a symbolic link or other non-regular file (no create
// makes one), or a file someone holds locked (the create's own existence
// check then reports it). A failure of the judging itself is an error: the
// path holds something nobody could look at.
Result<std::optional<FileDescriptor>, IoError> lock_for_judging(const std::string& path) {
  using Judged = std::optional<FileDescriptor>;
  auto opened = [&]() -> Result<FileDescriptor, IoError> {
    ORV_CHECK(fault_point("unfinished_create.open"));
    return open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  }();
  if (!opened) {
    const int code = opened.error().os_code;
    if (code == ENOENT || code == ELOOP || code == ENXIO) return Judged();
    return std::unexpected(cannot_examine(path, opened.error()));
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0)
    return std::unexpected(cannot_examine(path, IoError::last_os_error()));
  if (!S_ISREG(st.st_mode)) return Judged();
  for (;;) {
    if (::flock(opened->get(), LOCK_EX | LOCK_NB) == 0) return Judged(std::move(*opened));
    if (errno == EWOULDBLOCK) return Judged();
    if (errno != EINTR) return std::unexpected(cannot_examine(path, IoError::last_os_error()));
  }
}

bool something_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// An audit file of any kind beside the database: only a committed database
// ever had one.
bool audit_files_beside(const std::string& database_path) {
  const std::string log = audit_log_path(database_path);
  return something_at(log) || something_at(audit_rotation_work_path(log)) ||
         something_at(audit_upgrade_image_path(log));
}

// Whether bytes [from, size) of `fd` are all zero; a failed read says no.
bool zeros_from(int fd, std::uint64_t from, std::uint64_t size) {
  auto zero = bytes_all_zero(fd, from, size);
  return zero && *zero;
}

// What the data file says about itself when it is shaped as remains (the
// audit files aside): its file_id, none when its header was never written.
struct RemainsShape {
  std::optional<std::uint64_t> file_id;
};

// Bytes 0..20 of every header: magic, format version, page sizes, reserved.
constexpr std::size_t kFixedHeaderFields = 20;

// Whether the `n` bytes `head` can be what a create's first write left of the
// header: all zeros (a file system that kept the file's size but not its
// bytes), or, cut short of the whole header, beginning with the fields every
// header begins with.
bool unwritten_header(std::span<const std::uint8_t> head) {
  if (std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; })) return true;
  if (head.size() >= FileHeader::kSize) return false;
  const FileHeader::Bytes fixed = FileHeader{}.serialize();
  const std::size_t n = std::min(head.size(), kFixedHeaderFields);
  return std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n), fixed.begin());
}

std::optional<RemainsShape> data_file_shape(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > MmapIo::kMinMappedLen) return std::nullopt;
  FileHeader::Bytes raw{};
  const auto head_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, raw.size()));
  auto read = read_exact_at_or_end(fd, 0, std::span(raw.data(), head_size));
  if (!read || !*read) return std::nullopt;
  std::optional<FileHeader> header;
  if (head_size == raw.size()) {
    if (auto parsed = FileHeader::parse(raw)) header = std::move(*parsed);
  }
  if (!header) {
    // No header: what the create's first write left, or nothing of it, and
    // no byte after it (the key file, and so the mapping and any commit, came
    // later).
    if (!unwritten_header(std::span(raw.data(), head_size))) return std::nullopt;
    if (!zeros_from(fd, FileHeader::kSize, size)) return std::nullopt;
    return RemainsShape{};
  }
  if (!header->never_committed()) return std::nullopt;
  // Page 0 is written and flushed by the first commit itself before the slot
  // that makes it count; every byte after it is zero until a later commit.
  if (!zeros_from(fd, PageIo::page_offset(1), size)) return std::nullopt;
  return RemainsShape{header->file_id};
}

// Whether the key file open on `fd` holds no key: empty, or zeros (created
// exclusively and its bytes lost, or never written).
bool holds_no_key(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size > static_cast<off_t>(kKeyFileImageSize)) return false;
  KeyFileImage image{};
  const auto size = static_cast<std::size_t>(st.st_size);
  auto read = read_exact_at_or_end(fd, 0, std::span(image.data(), size));
  if (!read || !*read) return false;
  return std::all_of(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size),
                     [](std::uint8_t b) { return b == 0; });
}

// The key file open on `fd` when it is one (its exact size, and it parses).
std::optional<KeyFile> key_file_in(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kKeyFileImageSize))
    return std::nullopt;
  KeyFileImage image{};
  auto read = read_exact_at_or_end(fd, 0, image);
  if (!read || !*read) return std::nullopt;
  auto parsed = KeyFile::parse(image);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The key file at `path`, open, when it is a key file naming `file_id` (none:
// remains without a header name nothing), or holds no key.
std::optional<FileDescriptor> key_file_naming(const std::string& path,
                                              std::optional<std::uint64_t> file_id) {
  auto opened = open_regular_file(path, false);
  if (!opened) return std::nullopt;
  if (holds_no_key(opened->get())) return std::move(*opened);
  if (!file_id) return std::nullopt;
  const std::optional<KeyFile> parsed = key_file_in(opened->get());
  if (!parsed || parsed->file_id != *file_id) return std::nullopt;
  return std::move(*opened);
}

// What a create would refuse to remove beside remains of `file_id` (none
// for an empty data file): a key file that is not theirs, and any key store
// (no create makes one before its first commit).
std::optional<std::string> blocker_beside(std::optional<std::uint64_t> file_id,
                                          const std::string& key_file_path) {
  struct stat st {};
  if (::lstat(key_file_path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return fmt::format("the key file {} is a symbolic link", key_file_path);
    if (!key_file_naming(key_file_path, file_id))
      return fmt::format("the key file {} belongs to another database", key_file_path);
  } else if (errno != ENOENT) {
    return fmt::format("the key file {} cannot be examined", key_file_path);
  }
  const std::string region_store = region_store_path(key_file_path);
  if (something_at(region_store)) return fmt::format("a region key store is at {}", region_store);
  const std::string atom_store = atom_store_path(key_file_path);
  if (something_at(atom_store)) return fmt::format("an atom key store is at {}", atom_store);
  return std::nullopt;
}

}  // namespace

CreateRemains CreateRemains::find(const std::string& database_path,
                                  const std::string& key_file_path) {
  CreateRemains found;
  found.database_path_ = database_path;
  found.key_file_path_ = key_file_path;
  if (database_path.empty() || audit_files_beside(database_path)) return found;
  auto judged = lock_for_judging(database_path);
  if (!judged) {
    found.error_ = std::move(judged.error());
    return found;
  }
  std::optional<FileDescriptor> held = std::move(*judged);
  if (!held) return found;
  const std::optional<RemainsShape> shape = data_file_shape(held->get());
  // Under the lock no create or open is at work on this file (a create locks
  // its file before naming it), but the path may name another file by now.
  if (!shape || !path_names_file(database_path, held->get())) return found;
  found.data_ = std::move(*held);
  found.file_id_ = shape->file_id;
  if (auto key = key_file_naming(key_file_path, shape->file_id)) found.key_ = std::move(*key);
  return found;
}

Result<void, StorageError> CreateRemains::remove() {
  remove_abandoned_temporaries(database_path_, key_file_path_, file_id_);
  if (!data_file()) return {};
  if (key_file() && path_names_file(key_file_path_, key_.get())) {
    ORV_CHECK(fault_point("unfinished_create.remove_key_file"));
    ORV_CHECK(remove_regular_file(key_file_path_));
    ORV_CHECK(fsync_parent_dir(key_file_path_));
  }
  key_.reset();
  ORV_CHECK(fault_point("unfinished_create.remove_data_file"));
  if (path_names_file(database_path_, data_.get())) {
    ORV_CHECK(remove_regular_file(database_path_));
    ORV_CHECK(fsync_parent_dir(database_path_));
  }
  data_.reset();
  return {};
}

bool holds_unfinished_create(const std::string& database_path) {
  const std::string keys = default_key_file_path(database_path);
  const CreateRemains remains = CreateRemains::find(database_path, keys);
  if (!remains.data_file()) return false;
  if (remains.key_file()) return !something_at(region_store_path(keys)) &&
                                 !something_at(atom_store_path(keys));
  // A key file beside remains that name no file_id is replaced only when it
  // holds no key.
  return !blocker_beside(std::nullopt, keys).has_value();
}

bool path_awaits_create(const std::string& database_path) {
  // A symbolic link, even one that points nowhere, is something: the open
  // then says what it is.
  struct stat st {};
  if (::lstat(database_path.c_str(), &st) != 0) return errno == ENOENT;
  return holds_unfinished_create(database_path);
}

std::optional<UnfinishedCreate> shaped_as_unfinished_create(int fd,
                                                            const std::string& database_path,
                                                            const std::string& key_file_path) {
  if (audit_files_beside(database_path)) return std::nullopt;
  const std::optional<RemainsShape> shape = data_file_shape(fd);
  if (!shape) return std::nullopt;
  return UnfinishedCreate{blocker_beside(shape->file_id, key_file_path)};
}

namespace {

// Bytes compared at a time.
constexpr std::uint64_t kCompareChunk = 65536;

// Whether bytes [from, to) of `a` and `b` are the same (a failed read, or
// a file that ends first, says no).
bool same_bytes(int a, int b, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> left(kCompareChunk), right(kCompareChunk);
  for (std::uint64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCompareChunk, to - at));
    auto read_left = read_exact_at_or_end(a, at, std::span(left.data(), n));
    auto read_right = read_exact_at_or_end(b, at, std::span(right.data(), n));
    if (!read_left || !*read_left || !read_right || !*read_right) return false;
    if (!std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n), right.begin()))
      return false;
    at += n;
  }
  return true;
}

// Whether the temporary open on `temporary` is what the exclusive-create
// road was filling the data file `fd` (`size` bytes) from: a committed data
// file of `file_id` holding every byte the data file holds after its header.
bool filled_from(int fd, std::uint64_t size, int temporary, std::uint64_t file_id) {
  struct stat st {};
  if (::fstat(temporary, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < size) return false;
  FileHeader::Bytes raw{};
  auto read = read_exact_at_or_end(temporary, 0, raw);
  if (!read || !*read) return false;
  auto header = FileHeader::parse(raw);
  if (!header || header->never_committed() || header->file_id != file_id) return false;
  return size <= FileHeader::kSize || same_bytes(fd, temporary, FileHeader::kSize, size);
}

}  // namespace

std::optional<UnfinishedCopy> shaped_as_unfinished_copy(int fd, const std::string& database_path,
                                                        const std::string& key_file_path) {
  if (audit_files_beside(database_path)) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!zeros_from(fd, 0, std::min<std::uint64_t>(size, FileHeader::kSize))) return std::nullopt;
  auto keys = open_regular_file(key_file_path, false);
  if (!keys) return std::nullopt;
  const std::optional<KeyFile> key_file = key_file_in(keys->get());
  if (!key_file) return std::nullopt;
  // The whole copy it was being filled from, beside it.
  for (const std::string& name : temporary_names_of(database_path)) {
    auto temporary = open_if_regular(name);
    if (temporary && filled_from(fd, size, temporary->get(), key_file->file_id))
      return UnfinishedCopy{name};
  }
  return UnfinishedCopy{};
}

namespace {

// Whether the key store open on `fd` is one of kind `magic` bound to
// `file_id`, by the unkeyed fields of its first header copy.
bool store_bound_to(int fd, std::uint32_t magic, std::uint64_t file_id) {
  std::array<std::uint8_t, 16> raw{};
  auto read = read_exact_at_or_end(fd, 0, raw);
  return read && *read && load_u32_le(raw.data()) == magic &&
         load_u32_le(raw.data() + 4) == kKeySlotVersion && load_u64_le(raw.data() + 8) == file_id;
}

}  // namespace

CopyRemains CopyRemains::find(const std::string& destination, std::uint64_t source_file_id) {
  CopyRemains found;
  found.destination_ = destination;
  const std::string key_file = default_key_file_path(destination);
  if (audit_files_beside(destination)) return found;
  auto judged = lock_for_judging(destination);
  if (!judged || !*judged) return found;
  FileDescriptor data = std::move(**judged);
  struct stat st {};
  if (::fstat(data.get(), &st) != 0) return found;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!zeros_from(data.get(), 0, std::min<std::uint64_t>(size, FileHeader::kSize))) return found;
  // The key stores, then the key file: each is this database's, or there is
  // no copy's remains here.
  std::vector<NamedFile> keys;
  const std::pair<std::string, std::uint32_t> stores[] = {
      {region_store_path(key_file), kRegionStoreMagic},
      {atom_store_path(key_file), kAtomStoreMagic}};
  for (const auto& [path, magic] : stores) {
    if (!something_at(path)) continue;
    auto store = open_if_regular(path);
    if (!store || !store_bound_to(store->get(), magic, source_file_id)) return found;
    keys.push_back({path, std::move(*store)});
  }
  auto keys_fd = open_if_regular(key_file);
  if (!keys_fd) return found;
  const std::optional<KeyFile> record = key_file_in(keys_fd->get());
  if (!record || record->file_id != source_file_id) return found;
  keys.push_back({key_file, std::move(*keys_fd)});
  if (!path_names_file(destination, data.get())) return found;
  found.data_ = std::move(data);
  found.keys_ = std::move(keys);
  return found;
}

Result<void, StorageError> CopyRemains::remove() {
  if (!found()) return {};
  // The data file first: a crash after it leaves only key files, which is
  // what a copy stopped between its namings leaves, refused by name.
  if (path_names_file(destination_, data_.get())) {
    ORV_CHECK(remove_regular_file(destination_));
    ORV_CHECK(fsync_parent_dir(destination_));
  }
  for (const NamedFile& key : keys_) {
    if (path_names_file(key.path, key.fd.get())) ORV_CHECK(remove_regular_file(key.path));
  }
  if (!keys_.empty()) ORV_CHECK(fsync_parent_dir(keys_.front().path));
  keys_.clear();
  data_.reset();
  return {};
}

}  // namespace orvanta
