/*
 * Opens all generations of an audit log as one history and verifies them as a single chain.
 * Opening lists the files and holds a descriptor, header and size for each; verification first
 * checks every segment by itself, then the links between neighbours, then the sequence numbers.
 * The cross-segment checks only ever turn a valid report invalid, and they rely on the
 * newest-first order of the listing. For a running engine the writer's lock covers the opening but
 * not the verification.
 */
#include "core/audit_history.h"

#include <mutex>

#include "common/storage_error.h"
#include "core/audit_errors.h"
#include "core/audit_writer_state.h"
#include "core/durable_file.h"
#include "core/side_files.h"
#include "crypto/keyed_mac.h"

namespace orvanta {
namespace {

Result<AuditOpenSegment, StorageError> open_segment(const GenerationListing::Entry& entry) {
  AuditOpenSegment segment;
  segment.generation = entry.generation;
  segment.path = entry.path;
  auto opened = open_regular_file(entry.path, false);
  if (!opened)
    return std::unexpected(StorageError(naming_file(std::move(opened.error()), "cannot open", entry.path)));
  segment.fd = std::move(*opened);
  segment.header = ORV_TRY(AuditLog::read_named_segment_header(segment.fd.get(), entry.path));
  // The size is taken at opening and later passed to verification, which therefore works with the
  // length the segment had at that moment.
  segment.size = ORV_TRY(file_length(segment.fd.get()));
  return segment;
}

// A break already found inside the segment is kept, as it is more exact than the first sequence.
// For a segment without entries the break position stays empty.
void invalidate(AuditSegmentReport& report) {
  report.chain_valid = false;
  if (!report.chain_break_at) report.chain_break_at = report.first_sequence;
}

// Rule 1 and 2: the history starts at the live log, numbers are contiguous,
// and a version-2 segment starts from its predecessor's tip.
void check_neighbours(std::vector<AuditGenerationReport>& reports, bool malformed) {
  if (reports.front().generation != 0 || malformed) invalidate(reports.front().report);
  for (std::size_t j = 0; j + 1 < reports.size(); ++j) {
    AuditGenerationReport& newer = reports[j];
    const AuditGenerationReport& older = reports[j + 1];
    // The newer side takes the blame for a gap: with generations 0, 1 and 3 present, generation 1
    // is marked. Seeds are compared only when both segments are valid and of version 2, since a
    // broken segment has no reliable tip and version 1 stores no seed.
    if (older.generation != newer.generation + 1) {
      invalidate(newer.report);
    } else if (newer.report.chain_valid && older.report.chain_valid &&
               newer.report.header.version == kAuditVersionCurrent &&
               older.report.header.version == kAuditVersionCurrent &&
               !constant_time_eq32(newer.report.header.predecessor_seed, older.report.final_tip)) {
      invalidate(newer.report);
    }
  }
}

// Rule 3: from the oldest generation to the newest, each segment with
// entries continues the sequence of the most recent valid one before it.
void check_sequences(std::vector<AuditGenerationReport>& reports) {
  bool carrying = false;
  std::uint64_t carried = 0;  // last sequence of the most recent valid segment with entries
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    AuditSegmentReport& report = it->report;
    // A broken segment gives no last sequence to rely on, so the next valid one with entries is
    // accepted wherever it starts.
    if (!report.chain_valid) {
      carrying = false;
      continue;
    }
    // A segment without entries neither breaks nor restarts the count; the carried number passes
    // over it.
    if (!report.first_sequence || !report.last_sequence) continue;
    const std::uint64_t first = *report.first_sequence;
    // If the older segment ended at 40, this one must start at 41; starting at 43 marks a break at
    // 43. The test against UINT64_MAX keeps carried + 1 from wrapping to 0.
    if (!carrying || (carried != UINT64_MAX && carried + 1 == first)) {
      carrying = true;
      carried = *report.last_sequence;
      continue;
    }
    report.chain_valid = false;
    if (!report.chain_break_at) report.chain_break_at = first;
    carrying = false;
  }
}

}  // namespace

// AuditLog::verify runs before the listing, and its error ends the call with no segment opened.
Result<AuditHistory, StorageError> open_audit_history_of_log(const std::string& log_path) {
  ORV_CHECK(AuditLog::verify(log_path));
  GenerationListing listing = ORV_TRY(AuditLog::list_generations(log_path));
  if (listing.generations.empty())
    return std::unexpected(
        audit_invalid_data("audit history is missing; no live or retained generation remains"));
  AuditHistory history;
  history.malformed = listing.malformed;
  for (const auto& entry : listing.generations)
    history.segments.push_back(ORV_TRY(open_segment(entry)));  // handles close on error
  return history;
}

Result<AuditHistory, StorageError> open_audit_history(const std::string& database_path) {
  return open_audit_history_of_log(audit_log_path(database_path));
}

Result<AuditHistory, StorageError> AuditLog::open_history() const {
  if (!writer_)
    return std::unexpected(audit_not_enabled());
  // Held across both listing and opening, so that code taking the same lock cannot rename files
  // between the two steps.
  std::lock_guard guard(writer_->lock);
  return open_audit_history_of_log(writer_->path);
}

Result<std::vector<AuditGenerationReport>, StorageError> AuditLog::verify_history(
    std::uint64_t file_id) const {
  if (!writer_) return std::unexpected(audit_not_enabled());
  SecretKey32 audit_key;  // a copy, so that verification runs without the lock
  AuditHistory history;
  {
    std::lock_guard guard(writer_->lock);
    audit_key = writer_->audit_key;
    // Only the opening happens under the lock. Reading the entries may take long on a large
    // history and goes through the descriptors already held.
    history = ORV_TRY(open_audit_history_of_log(writer_->path));
  }
  return verify_audit_history(history, audit_key.span(), file_id);
}

Result<std::vector<AuditGenerationReport>, StorageError> verify_audit_history(
    const AuditHistory& history, KeyView audit_key, std::uint64_t file_id) {
  std::vector<AuditGenerationReport> reports;
  for (const AuditOpenSegment& segment : history.segments) {
    AuditGenerationReport entry;
    entry.generation = segment.generation;
    entry.path = segment.path;
    entry.report = ORV_TRY(AuditLog::verify_segment_entries(segment.fd.get(), segment.size,
                                                            segment.header, audit_key));
    reports.push_back(std::move(entry));
  }
  if (reports.empty()) return reports;
  // The order matters: check_sequences skips segments that check_neighbours has marked invalid.
  check_neighbours(reports, history.malformed);
  check_sequences(reports);
  // The file id is compared last, so a segment of another database is marked itself but does not
  // disturb the link and sequence checks of its neighbours.
  for (auto& entry : reports)
    if (entry.report.header.file_id != file_id) invalidate(entry.report);
  return reports;
}

}  // namespace orvanta
