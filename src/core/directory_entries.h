// The names in a directory, for the audit log's generation listing and its
// checks of the rotation work directory.
//
// Layer: core (platform part).
#pragma once

#include <string>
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

}  // namespace orvanta
