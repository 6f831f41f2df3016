#include "ai/tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "ai/tools/beneath_open.h"
#include "ai/tools/tool_args.h"
#include "common/io_error.h"
#include "common/lossy_utf8.h"
#include "core/fault_point.h"
#include "io/posix_file.h"
#include "llm/wire_json.h"
#include "sql/parser/unicode_text.h"
#include "sql/value/utf8.h"

namespace orvanta::ai {
namespace {

using sql::JsonObject;
using sql::JsonValue;

constexpr std::string_view kListDir = "list_dir";
constexpr std::string_view kFileRead = "file_read";
constexpr std::string_view kFileWrite = "file_write";

std::string os_text(int code) { return IoError::from_errno(code).display(); }

ToolError failed(std::string_view tool, std::string detail) {
  return ToolError::failed(std::string(tool), std::move(detail));
}

// The first root as text, or "an allowed directory" when there is none.
std::string roots_phrase(const RootList& roots) {
  return roots.empty() ? std::string("an allowed directory") : lossy_utf8_text(roots.front());
}

JsonValue string_property(std::string description) {
  return JsonValue::object(JsonObject::from_unsorted(
      {{"description", JsonValue::string(std::move(description))}, {"type", JsonValue::string("string")}}));
}

JsonValue object_schema(JsonObject::Members properties, std::vector<std::string> required) {
  JsonValue::Array names;
  for (std::string& name : required) names.push_back(JsonValue::string(std::move(name)));
  return JsonValue::object(JsonObject::from_unsorted(
      {{"properties", JsonValue::object(JsonObject::from_unsorted(std::move(properties)))},
       {"required", JsonValue::array(std::move(names))},
       {"type", JsonValue::string("object")}}));
}

std::vector<std::filesystem::path> as_paths(const RootList& roots) {
  return {roots.begin(), roots.end()};
}

ToolPermissions read_roots_permissions(const RootList& roots) {
  return ToolPermissions{{}, FilesystemPermissions{as_paths(roots), {}}, {}};
}

ToolPermissions write_roots_permissions(const RootList& roots) {
  return ToolPermissions{{}, FilesystemPermissions{{}, as_paths(roots)}, {}};
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Whether the entry itself (a link not followed) is a directory; false when
// its metadata cannot be read.
bool entry_is_dir(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return ::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

ToolError outside_roots(std::string_view tool) { return failed(tool, "path outside allowed roots"); }

// The path's metadata, its final component not followed, read beneath the
// roots; an errno value when it cannot be read.
Result<struct stat, int> stat_beneath(const OpenRoots& roots, const std::string& path) {
  const FileDescriptor probe = ORV_TRY(open_beneath(roots, path, O_PATH));
  struct stat info {};
  if (::fstat(probe.get(), &info) != 0) return std::unexpected(errno);
  return info;
}

// What an open beneath the roots that failed with `code` reports, ordered as
// a stat of the path before the open would have been: metadata that cannot
// be read gives "stat: {}"; metadata of something other than a directory
// gives `not_a_directory` when one is given; otherwise `open_prefix` and the
// open's error. A path that leads out of the roots is refused as such.
ToolError open_failure(std::string_view tool, const OpenRoots& roots, const std::string& path, int code,
                       std::string_view open_prefix, std::optional<ToolError> not_a_directory = std::nullopt) {
  const Result<struct stat, int> info = stat_beneath(roots, path);
  if (!info) return info.error() == EXDEV ? outside_roots(tool) : failed(tool, "stat: " + os_text(info.error()));
  if (not_a_directory && !S_ISDIR(info->st_mode)) return std::move(*not_a_directory);
  if (code == EXDEV) return outside_roots(tool);
  return failed(tool, std::string(open_prefix) + os_text(code));
}

Result<std::vector<DirEntry>, ToolError> read_directory(FileDescriptor fd) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (dir == nullptr) return std::unexpected(failed(kListDir, "read_dir: " + os_text(errno)));
  fd.release();  // the stream owns it now
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(failed(kListDir, "entry: " + os_text(errno)));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({lossy_utf8_text(name), entry_is_dir(dir.get(), *entry)});
  }
  return entries;
}

// By name in byte order, then files before directories.
void sort_dir_entries(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return !a.is_dir && b.is_dir;
  });
}

ToolError over_cap_error(std::uint64_t size) {
  return failed(kFileRead, fmt::format("file is {} bytes, over the {}-byte cap", size, kFileReadCapBytes));
}

// At most kFileReadCapBytes + 1 bytes, so an endless or growing file costs
// no more than that. O_NONBLOCK keeps a FIFO from holding the call.
Result<std::string, ToolError> read_bounded(int fd, std::uint64_t reported_size) {
  const std::size_t limit = kFileReadCapBytes + 1;
  std::string text(std::min<std::uint64_t>(reported_size, kFileReadCapBytes) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (used == limit) break;
      text.resize(std::min(limit, std::max<std::size_t>(text.size() * 2, 8192)));
    }
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(failed(kFileRead, "read: " + os_text(errno)));
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > kFileReadCapBytes) return std::unexpected(over_cap_error(used));
  text.resize(used);
  return text;
}

Result<void, ToolError> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t put = ::write(fd, contents.data(), contents.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(failed(kFileWrite, "write: " + os_text(errno)));
    if (put == 0) {
      return std::unexpected(failed(
          kFileWrite, "write: " + IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer").display()));
    }
    contents.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// The answer of `body`, given only while every root's path names what the
// tools hold: checked before the call, so that its paths resolve where its
// opens go, and after it, so that a root moved during the call never answers
// with a path its bytes did not reach (the later check's failure wins over
// the call's own answer, success or error).
template <typename Body>
Result<std::string, ToolError> while_roots_in_place(const OpenRoots& roots, std::string_view tool, Body body) {
  ORV_CHECK(roots.check_in_place(tool));
  Result<std::string, ToolError> answer = body();
  (void)fault_point("file_tools.call_made");  // tests move a root here
  ORV_CHECK(roots.check_in_place(tool));
  return answer;
}

Result<std::string, ToolError> list_dir_answer(const OpenRoots& roots, const sql::JsonValue& arguments) {
  std::string dir;
  const std::string* given = llm::json_string_member(arguments, "path");
  const std::string_view trimmed = given != nullptr ? sql::parser::trim_unicode(*given) : std::string_view();
  if (!trimmed.empty() && trimmed != ".") {
    dir = ORV_TRY(resolve_existing_path(trimmed, roots.paths(), kListDir));
  } else if (roots.paths().empty()) {
    return std::unexpected(failed(kListDir, "no allowed roots"));
  } else {
    dir = roots.paths().front();
  }
  Result<FileDescriptor, int> opened = open_beneath(roots, dir, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    return std::unexpected(open_failure(kListDir, roots, dir, opened.error(), "read_dir: ",
                                        ToolError::bad_arguments(std::string(kListDir), "path is not a directory")));
  }
  std::vector<DirEntry> entries = ORV_TRY(read_directory(std::move(*opened)));
  sort_dir_entries(entries);
  JsonValue::Array listed;
  listed.reserve(entries.size());
  for (DirEntry& entry : entries) {
    listed.push_back(JsonValue::object(JsonObject::from_unsorted(
        {{"is_dir", JsonValue::boolean(entry.is_dir)}, {"name", JsonValue::string(std::move(entry.name))}})));
  }
  return json_to_compact_text(JsonValue::object(JsonObject::from_unsorted(
      {{"entries", JsonValue::array(std::move(listed))}, {"path", JsonValue::string(lossy_utf8_text(dir))}})));
}

Result<std::string, ToolError> file_write_answer(const OpenRoots& roots, const sql::JsonValue& arguments) {
  const std::string_view path = ORV_TRY(require_string_arg(arguments, "path", kFileWrite));
  const std::string target = ORV_TRY(resolve_write_target(path, roots.paths(), kFileWrite));
  if (const Result<struct stat, int> info = stat_beneath(roots, target); info && S_ISDIR(info->st_mode)) {
    return std::unexpected(ToolError::bad_arguments(std::string(kFileWrite), "path is a directory, not a file"));
  }
  // Read only now, so that a directory target is reported before missing contents.
  const std::string_view contents = ORV_TRY(require_string_arg(arguments, "contents", kFileWrite));
  ORV_CHECK(write_resolved_file(roots, target, contents));
  return json_to_compact_text(JsonValue::object(
      JsonObject::from_unsorted({{"bytes", llm::json_unsigned(contents.size())},
                                 {"path", JsonValue::string(lossy_utf8_text(target))},
                                 {"status", JsonValue::string("written")}})));
}

}  // namespace

llm::ToolSpec ListDirTool::spec() const {
  const std::string phrase = roots_phrase(roots_.paths());
  return llm::ToolSpec{
      std::string(kListDir),
      fmt::format("List one directory level inside {}, returning each entry's name and whether it is a "
                  "directory. The path may be absolute, relative to that directory, or omitted (or \".\") "
                  "for the directory itself.",
                  phrase),
      object_schema({{"path", string_property(fmt::format(
                                  "directory to list: absolute, relative to {}, or omitted/\".\" for the root",
                                  phrase))}},
                    {})};
}

ToolPermissions ListDirTool::permissions() const { return read_roots_permissions(roots_.paths()); }

Result<std::string, ToolError> ListDirTool::call(const sql::JsonValue& arguments) const {
  return while_roots_in_place(roots_, kListDir, [&] { return list_dir_answer(roots_, arguments); });
}

llm::ToolSpec FileReadTool::spec() const {
  const std::string phrase = roots_phrase(roots_.paths());
  return llm::ToolSpec{
      std::string(kFileRead),
      fmt::format("Read a UTF-8 text file inside {}. The path may be absolute or relative to that directory.",
                  phrase),
      object_schema({{"path", string_property(fmt::format("absolute path, or a path relative to {}", phrase))}},
                    {"path"})};
}

ToolPermissions FileReadTool::permissions() const { return read_roots_permissions(roots_.paths()); }

Result<std::string, ToolError> FileReadTool::call(const sql::JsonValue& arguments) const {
  return while_roots_in_place(roots_, kFileRead, [&]() -> Result<std::string, ToolError> {
    const std::string_view path = ORV_TRY(require_string_arg(arguments, "path", kFileRead));
    const std::string resolved = ORV_TRY(resolve_existing_path(path, roots_.paths(), kFileRead));
    return read_resolved_file(roots_, resolved);
  });
}

llm::ToolSpec FileWriteTool::spec() const {
  const std::string phrase = roots_phrase(roots_.paths());
  return llm::ToolSpec{
      std::string(kFileWrite),
      fmt::format(
          "Write (overwrite) a text file inside {}. The path may be absolute or relative to that directory.",
          phrase),
      object_schema({{"path", string_property(fmt::format("absolute path, or a path relative to {}", phrase))},
                     {"contents", string_property("the text to write")}},
                    {"path", "contents"})};
}

ToolPermissions FileWriteTool::permissions() const { return write_roots_permissions(roots_.paths()); }

Result<std::string, ToolError> FileWriteTool::call(const sql::JsonValue& arguments) const {
  return while_roots_in_place(roots_, kFileWrite, [&] { return file_write_answer(roots_, arguments); });
}

Result<std::string, ToolError> read_resolved_file(const OpenRoots& roots, const std::string& resolved) {
  // O_NONBLOCK keeps a FIFO without a writer from holding the call.
  Result<FileDescriptor, int> fd = open_beneath(roots, resolved, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(open_failure(kFileRead, roots, resolved, fd.error(), "read: "));
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(failed(kFileRead, "stat: " + os_text(errno)));
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(ToolError::bad_arguments(std::string(kFileRead), "path is a directory, not a file"));
  }
  const auto reported_size = static_cast<std::uint64_t>(info.st_size);
  if (reported_size > kFileReadCapBytes) return std::unexpected(over_cap_error(reported_size));
  std::string text = ORV_TRY(read_bounded(fd->get(), reported_size));
  if (!sql::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {
    return std::unexpected(failed(kFileRead, "read: stream did not contain valid UTF-8"));
  }
  return text;
}

Result<void, ToolError> write_resolved_file(const OpenRoots& roots, const std::string& target,
                                            std::string_view contents) {
  // The file name comes from the model; a NUL in it would cut the name short
  // and write another file.
  if (has_nul_byte(target)) {
    return std::unexpected(failed(
        kFileWrite,
        "write: " + IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte").display()));
  }
  // O_NONBLOCK: opening a FIFO with no reader fails at once instead of
  // holding the call until some reader appears.
  Result<FileDescriptor, int> fd = open_beneath(roots, target, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (!fd) {
    return std::unexpected(fd.error() == EXDEV ? outside_roots(kFileWrite)
                                               : failed(kFileWrite, "write: " + os_text(fd.error())));
  }
  ORV_CHECK(write_all(fd->get(), contents));
  if (::close(fd->release()) != 0 && errno != EINTR) {
    return std::unexpected(failed(kFileWrite, "write: " + os_text(errno)));
  }
  return {};
}

Result<std::unique_ptr<Tool>, ToolError> make_list_dir_tool(const std::vector<std::string>& allowed) {
  OpenRoots roots = ORV_TRY(OpenRoots::open(allowed, kListDir));
  return std::make_unique<ListDirTool>(std::move(roots));
}

Result<std::unique_ptr<Tool>, ToolError> make_file_read_tool(const std::vector<std::string>& allowed) {
  OpenRoots roots = ORV_TRY(OpenRoots::open(allowed, kFileRead));
  return std::make_unique<FileReadTool>(std::move(roots));
}

Result<std::unique_ptr<Tool>, ToolError> make_file_write_tool(const std::vector<std::string>& allowed) {
  OpenRoots roots = ORV_TRY(OpenRoots::open(allowed, kFileWrite));
  return std::make_unique<FileWriteTool>(std::move(roots));
}

}  // namespace orvanta::ai
