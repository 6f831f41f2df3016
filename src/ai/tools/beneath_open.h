// Opening a path so that no step of its resolution leaves the allowed roots.
// A path resolved to a location inside a root can still be raced: any
// directory on it may be swapped for a symbolic link to somewhere else between
// the resolution and the open. These opens start from the root's own
// descriptor, opened once when the roots were taken (open_roots.h), and
// check every step on the way; no root is looked up by its path again.
//
// Layer: ai (tools), Linux. Two roads: openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS, which refuses every absolute link and every link
// leaving the root it starts from, even one into another allowed root; and a
// walk of the path one component at a time, through directory descriptors
// opened with O_NOFOLLOW, that follows a link only when its target lies
// inside one of the roots and then goes on from that root's descriptor. The
// kernel's road is tried first; its refusals (and its absence) hand over to
// the walk, which decides.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "ai/tools/open_roots.h"
#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta::ai {

// Most symbolic links one walk follows, as the kernel's own limit.
inline constexpr int kMaxLinksFollowed = 40;

// Opens `path` with open(2)'s `flags` (and `mode` when creating). `path` is
// absolute; "." and ".." are taken lexically. The final component is never
// followed: O_NOFOLLOW is always added (and O_CLOEXEC). A path that is a
// directory root itself opens the directory held for it, whatever its path
// names by now; one that is a file root opens what the file's name holds now
// in the directory held for it (nothing lies below a file root: ENOTDIR).
// Whether a root's path still names what is held is the caller's check
// (OpenRoots::check_in_place). The error is an errno value: EXDEV when the
// path, or a link on its way, leads outside every root; EINVAL for a path
// holding NUL; otherwise that of the step that failed (ELOOP for a final
// link).
Result<FileDescriptor, int> open_beneath(const OpenRoots& roots, std::string_view path, int flags,
                                         mode_t mode = 0);

// The two roads on their own, for their differential test. The kernel's
// road fails with ENOSYS where the kernel has no openat2.
Result<FileDescriptor, int> open_beneath_in_kernel(const OpenRoots& roots, std::string_view path, int flags,
                                                   mode_t mode = 0);
Result<FileDescriptor, int> open_beneath_by_walk(const OpenRoots& roots, std::string_view path, int flags,
                                                 mode_t mode = 0);

}  // namespace orvanta::ai
