// Opening an absolute path without following a symbolic link anywhere on it.
// The allowed roots are taken, and checked again on every call, by their
// canonical paths; no component of such a path is a link, so a link met on
// the way means that a rename is racing the open, and the open must fail
// rather than bind the path to whatever the link points at.
//
// Layer: ai (tools), Linux. Two roads: openat2 with RESOLVE_NO_SYMLINKS, and
// a walk from "/" opening one component at a time with O_NOFOLLOW. The
// kernel's road is tried first; its absence hands over to the walk.
#pragma once

#include <string>

#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta::ai {

// An O_PATH descriptor of what `path` names (the final component not
// followed either). `path` is absolute with only normal components (EINVAL
// otherwise). The error is an errno value: ELOOP when any component,
// the final one included, is a symbolic link; otherwise that of the step
// that failed.
Result<FileDescriptor, int> open_without_links(const std::string& path);

// The two roads on their own, for the tests of each. The kernel's road
// fails with ENOSYS where the kernel has no openat2.
Result<FileDescriptor, int> open_without_links_in_kernel(const std::string& path);
Result<FileDescriptor, int> open_without_links_by_walk(const std::string& path);

// One of the above.
using LinkFreeOpen = Result<FileDescriptor, int> (*)(const std::string& path);

}  // namespace orvanta::ai
