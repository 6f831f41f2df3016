/*
 * Splits a PATH value into absolute and other entries, then tries the program in each absolute one
 * until an executable regular file turns up. The folder views point into the caller's text, which
 * must outlive them.
 */
#include "ai/tools/program_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/process_environment.h"

namespace orvanta::ai {

std::optional<std::string_view> environment_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (std::optional<std::string_view> value = entry_value(entry, name)) return value;
  }
  return std::nullopt;
}

SearchFolders search_folders(std::string_view search_path) {
  SearchFolders folders;
  // An empty value still gives one entry, the empty one. "/bin::lib" puts "/bin" in searched, and
  // "" and "lib" in skipped.
  for (;;) {
    const std::size_t colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    (folder.starts_with('/') ? folders.searched : folders.skipped).push_back(folder);
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return folders;
}

Result<std::string, int> find_program(std::string_view program, std::string_view search_path) {
  if (program.size() > NAME_MAX) return std::unexpected(ENAMETOOLONG);
  // ENOENT stands until a candidate gives EACCES, which then stays: a later folder without the
  // name does not reset it, so a file that may not be run outranks one that is absent.
  int failure = ENOENT;
  for (const std::string_view folder : search_folders(search_path).searched) {
    std::string candidate(folder);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += program;
    // stat and execve both follow symbolic links: /usr/bin holds many.
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0) {
      if (S_ISREG(status.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
      failure = EACCES;
      continue;
    }
    switch (errno) {
      case EACCES: failure = EACCES; break;  // a folder that may not be searched
      // Nothing of that name here: the next folder.
      case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT: break;
      default: return std::unexpected(errno);
    }
  }
  return std::unexpected(failure);
}

}  // namespace orvanta::ai
