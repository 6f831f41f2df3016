// The state of an audit log's writer, shared by the files that implement
// AuditLog. Not part of the log's interface.
//
// Layer: core.
#pragma once

#include <cstdint>
#include <string>

#include "buffer/byte_lock.h"
#include "core/audit_format.h"
#include "crypto/secret_key.h"
#include "io/posix_file.h"

namespace orvanta {

struct AuditWriter {
  // Serialises append, rotation, upgrade, the pending-recovery check, the
  // live-segment verification and the reading of history_shortfall.
  mutable ByteLock lock;
  std::string path;                     // the live log
  std::uint64_t size_limit = 0;         // bytes of live segment before rotation
  std::uint32_t max_rotated_files = 1;  // rotated generations kept
  SecretKey32 audit_key;                // zeroed at close
  MacTag chain_tip{};                   // last tag of the live segment, or its tag(0)
  std::uint64_t last_sequence = 0;      // last sequence written anywhere; 0 when none
  std::uint64_t segment_entries = 0;    // entries in the live segment
  std::uint64_t file_id = 0;            // of the live header
  std::uint64_t created_ns = 0;         // of the live header
  std::uint32_t version = kAuditVersionCurrent;
  std::uint64_t history_shortfall = 0;  // header count minus entries found at open
  FileDescriptor fd;                    // live file, read-write; invalid when lost
  bool poisoned = false;                // appends refused until reopened
  bool discard_on_close = false;        // fresh log not yet established
};

}  // namespace orvanta
