// Temporaries that a killed process left beside a database's files, removed
// when the database's path is judged again.
//
// Layer: core. Calls the durable-file helpers and the header, key-file and
// audit-log codecs.
//
// Where the system has no unnamed files, a new data file, key file or audit
// log is written under target + ".tmp." + pid + "." + counter before it is
// named (pending_file.h), as is a key file being replaced (durable_file.h);
// a process killed meanwhile leaves that file behind. Its maker holds it
// locked (flock) from its creation on, so a temporary is abandoned only when
// all of these hold, and anything else stays:
//   - its name is exactly the target's name + ".tmp." + digits + "." +
//     digits, and it is a regular file;
//   - the process its name gives is gone (no process of that id is alive
//     here) and no one holds the file locked;
//   - it is ours by content: empty (a maker killed before its first write),
//     or, beside the data file, starting with a data file header, beside the
//     key file, exactly a key file, beside the audit log, starting with an
//     audit log header.
#pragma once

#include <string>

namespace orvanta {

// Removes the abandoned temporaries of the data file at `database_path`, of
// the key file at `key_file_path` and of the database's audit log, each only
// while its name still names the file judged; then flushes the directories.
// Errors are ignored: whatever cannot be judged stays.
void remove_abandoned_temporaries(const std::string& database_path,
                                  const std::string& key_file_path);

}  // namespace orvanta
