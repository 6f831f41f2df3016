// What a create that never finished leaves at a database path, told apart
// from a database and removed, so that creating there again succeeds.
//
// Layer: core. Calls the durable-file helpers, the header and key-file codecs.
//
// A create makes its files in this order (database_create.cpp): the data file
// (exclusively, then locked), its 512-byte header with both commit slots
// unused, flushed; the key file, which appears whole or not at all; the first
// commit; and only then the audit log. So until the first commit lands, a
// crash leaves at most an unlocked data file and possibly its key file, and
// the data file is one of:
//   - empty (0 bytes): stopped before the header was written;
//   - 512 bytes or more whose first 512 parse as a header that never held a
//     commit (FileHeader::never_committed: both slots intact, txn_id 0, no
//     pages, entries or tables).
// These, and only these, are the remains of an unfinished create. Anything
// else at the path stays: a header with a slot that ever held a commit, a file
// that is short, torn, zero-filled, foreign or not a regular file, and any file
// that someone holds locked (a create or open in progress).
//
// The key file goes with the remains only when it parses as a key file naming
// the header's file_id. An empty data file names no file_id, and in the order
// above a key file is never written next to an empty data file, so a key file
// found there belongs to something else and stays. Audit files are written
// after the first commit: remains never own one, and they are never touched.
#pragma once

#include <string>

#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

// Removes the remains of an unfinished create at `database_path`: its key file
// at `key_file_path` first (when it is theirs), then the data file, then flushes
// the directory. The data file's lock is held from before it is judged until it
// is unlinked, and it is unlinked only while the path still names it. Whatever
// is not remains, or cannot be read to be judged, is left as it is for the
// create's own checks to refuse. An error removing remains is returned.
Result<void, StorageError> clear_unfinished_create(const std::string& database_path,
                                                   const std::string& key_file_path);

// Whether the file at `database_path` is, right now, the remains of an
// unfinished create by the rules above, and an empty one has no key file or
// audit log at their default names beside it (a create stopped before its
// header never wrote them; a database cut to nothing may have both, and is
// reported as too short rather than replaced). Callers that open an existing
// file and create a missing one take such a path as missing, so that a crash
// during their own create does not leave them unable to start.
bool holds_unfinished_create(const std::string& database_path);

}  // namespace orvanta
