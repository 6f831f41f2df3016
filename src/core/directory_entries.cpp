#include "core/directory_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "core/side_files.h"

namespace orvanta {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

Result<std::vector<std::string>, IoError> directory_entries(const std::string& directory) {
  const DirectoryListing listing = ORV_TRY(list_directory(directory, ""));
  std::vector<std::string> names;
  names.reserve(listing.entries.size());
  for (const DirectoryListing::Entry& entry : listing.entries) names.push_back(entry.name);
  return names;
}

Result<DirectoryListing, IoError> list_directory(const std::string& directory,
                                                 std::string_view prefix) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) {
    // A directory that can be written but not listed lets the create of a
    // file in it begin, and this is where it stops: said with its name.
    // Other failures (no such directory) stay for the operation to name.
    IoError error = IoError::last_os_error();
    if (error.os_code != EACCES) return std::unexpected(std::move(error));
    return std::unexpected(naming_file(std::move(error), "cannot list the directory", directory));
  }
  DirectoryListing listing{directory, std::string(prefix), {}};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last_os_error());
      return listing;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !name.starts_with(prefix)) continue;
    using Kind = DirectoryListing::Kind;
    const Kind kind = entry->d_type == DT_REG       ? Kind::Regular
                      : entry->d_type == DT_UNKNOWN ? Kind::Unknown
                                                    : Kind::Other;
    listing.entries.push_back({std::string(name), kind});
  }
}

Result<bool, IoError> is_regular_entry(const std::string& directory, const std::string& name) {
  struct stat st {};
  std::string path = directory + "/" + name;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::last_os_error());
  return S_ISREG(st.st_mode);
}

}  // namespace orvanta
