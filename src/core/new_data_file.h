// A new database file, locked from before it has a name: no create looking
// for the remains of an unfinished one ever finds it unlocked.
//
// Layer: core. Calls pending_file.h, unfinished_create.h and durable_file.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/storage_error.h"
#include "core/pending_file.h"
#include "io/posix_file.h"

namespace orvanta {

class CreatedFiles;
class CreateRemains;

struct NewDataFile {
  FileDescriptor fd;    // read-write, for the page I/O
  FileDescriptor lock;  // the lock, on an open file description of its own
};

// A new data file in two steps, so that a create can make its other files
// ready in between.
//
// First the file at `path`, holding `first_bytes`, flushed and locked before
// it gets its name, with the blocks of its first mapping reserved. Where the
// system has no unnamed files it is a temporary beside `path` holding
// `first_bytes` from its first write. Fault points `faults` +
// ".open_unnamed", ".write", ".sync", ".lock", ".reserve" (pending_file.h).
struct PreparedDataFile {
  PendingFile pending;
  FileDescriptor lock;  // the lock, on an open file description of its own
};
Result<PreparedDataFile, StorageError> prepare_locked_data_file(
    const std::string& path, std::span<const std::uint8_t> first_bytes, std::string_view faults);

// Then `replaced` is removed (the remains it takes the place of, when not
// null), so that a create failing for lack of space has removed nothing, and
// the file is named, never replacing anything: an existing path is "database
// already exists at <path>" (already exists). The path is recorded in
// `created` with a second descriptor of the lock's description, so that the
// file stays locked until a failed operation has removed it, and is removed
// only while the path still names it. Fault points `faults` + ".link",
// ".rename", ".create_exclusive", ".sync_directory" (pending_file.h).
Result<NewDataFile, StorageError> name_locked_data_file(PreparedDataFile file,
                                                        const std::string& path,
                                                        CreatedFiles& created,
                                                        CreateRemains* replaced);

}  // namespace orvanta
