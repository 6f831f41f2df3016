// Keeping the engine's files off descriptors 0, 1 and 2.
//
// Layer: io (platform part). Calls the C library only.
//
// A process started with a standard stream closed (a cron line, a
// supervisor, `2>&-`) hands out that number to its next open. A database file
// there would take whatever the program writes to the stream: a result grid
// over the file's header. Every descriptor of the engine's files is therefore
// moved above 2, and the number it held is left on /dev/null, so that later
// opens need no move and a child that inherits the number reads an empty
// stream and writes nowhere.
#pragma once

#include "common/io_error.h"
#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta {

// The lowest number a file of the engine may hold.
inline constexpr int kFirstPrivateDescriptor = 3;

// `fd` itself when it is above 2; otherwise a close-on-exec duplicate above 2,
// the old number then holding /dev/null (or closed when /dev/null cannot be
// opened). On failure `fd` is closed.
Result<FileDescriptor, IoError> off_standard_descriptors(FileDescriptor fd);

// Puts /dev/null on each of 0, 1 and 2 that is closed: for a program's start,
// so that nothing it or its libraries open lands there.
void occupy_standard_descriptors() noexcept;

}  // namespace orvanta
