// Checking an audit log's whole retained history as one chain: every
// generation is opened and verified, and neighbouring generations must
// connect (contiguous numbers, seed equal to the predecessor's tip, sequence
// numbers that continue, the database's file_id in every header).
//
// Layer: core.
//
// Broken chains are not errors: they show in the reports. Errors are I/O
// failures, a pending recovery, a missing history and unreadable headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "core/audit_log.h"
#include "io/posix_file.h"

namespace orvanta {


// One generation opened for reading. The handle keeps the file readable even
// if a later rotation renames or removes it.
struct AuditOpenSegment {
  std::uint32_t generation = 0;  // 0 is the live log
  std::string path;
  FileDescriptor fd;
  std::uint64_t size = 0;
  AuditHeader header;
};

// The open generations in listing order; every handle closes with it.
struct AuditHistory {
  std::vector<AuditOpenSegment> segments;
  bool malformed = false;  // the listing saw a malformed sibling name
};

struct AuditGenerationReport {
  std::uint32_t generation = 0;
  std::string path;
  AuditSegmentReport report;  // its header is the segment's
};

// Opens every generation of the log of the database at `database_path`.
Result<AuditHistory, StorageError> open_audit_history(const std::string& database_path);
// The same, given the live log's path.
Result<AuditHistory, StorageError> open_audit_history_of_log(const std::string& log_path);
// Verifies each segment, then applies the cross-generation rules; one report
// per segment, in the same order. Reads only through the history's handles.
Result<std::vector<AuditGenerationReport>, StorageError> verify_audit_history(
    const AuditHistory& history, KeyView audit_key, std::uint64_t file_id);

}  // namespace orvanta
