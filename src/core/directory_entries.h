// The names in a directory, for the audit log's generation listing and its
// checks of the rotation work directory, and the one reading of a database's
// directory that every judge of the files beside it shares.
//
// Layer: core (platform part).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"

namespace orvanta {

// Every name in `directory` except "." and "..", in the order the system
// returns them.
Result<std::vector<std::string>, IoError> directory_entries(const std::string& directory);

// Whether `name` inside `directory` is a regular file, not following a
// symbolic link; missing is an error.
Result<bool, IoError> is_regular_entry(const std::string& directory, const std::string& name);

// The entries of a directory whose names begin with a prefix, read in one
// pass, each with the listing's own word on its type.
struct DirectoryListing {
  enum class Kind { Regular, Other, Unknown };  // Unknown: the file system does not say
  struct Entry {
    std::string name;
    Kind kind;
  };
  std::string directory;
  std::string prefix;  // what every name listed begins with
  std::vector<Entry> entries;

  // Whether this listing holds every entry of `dir` whose name begins with
  // `name_prefix`.
  bool covers(std::string_view dir, std::string_view name_prefix) const noexcept {
    return dir == directory && name_prefix.starts_with(prefix);
  }
};

// The entries of `directory` (but "." and "..") whose names begin with
// `prefix`, in the order the system returns them.
Result<DirectoryListing, IoError> list_directory(const std::string& directory,
                                                 std::string_view prefix);

}  // namespace orvanta
