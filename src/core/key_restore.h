// Key-file restore: rebuilds the key file of a closed database from a key
// backup, for a new passphrase, when the key file is lost or its passphrase
// forgotten. Works without an engine and holds the data file's exclusive lock
// throughout, so no engine can have the database open meanwhile.
//
// Layer: core. No audit event is recorded; under the authenticated policy
// the audit log beside the database is settled and upgraded first.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class AuditBackend;

// Errors: the backup's own (KeyFileIntegrity for a wrong backup passphrase),
// DatabaseLocked while the database is open anywhere, KeyFileMismatch when the
// backup belongs to another database or other keys, SlotDowngradeDetected for
// a valid legacy slot under the authenticated policy. `audit` null: the
// default audit backend.
Result<void, StorageError> restore_key_file_from_backup(
    const std::string& backup_path, std::span<const std::uint8_t> backup_passphrase,
    std::span<const std::uint8_t> new_passphrase, const std::string& database_path,
    AuditBackend* audit = nullptr);

}  // namespace orvanta
