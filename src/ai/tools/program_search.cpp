#include "ai/tools/program_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/process_environment.h"

namespace orvanta::ai {

std::optional<std::string_view> environment_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (std::optional<std::string_view> value = entry_value(entry, name)) return value;
  }
  return std::nullopt;
}

Result<std::string, int> find_program(std::string_view program, std::string_view search_path) {
  int failure = ENOENT;
  for (;;) {
    const std::size_t colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    if (folder.starts_with('/')) {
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
      } else if (errno == EACCES) {
        failure = EACCES;  // a folder that may not be searched
      }
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return std::unexpected(failure);
}

}  // namespace orvanta::ai
