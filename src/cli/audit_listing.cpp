/*
 * Builds the audit listing in two passes: the database first verifies the history and reports how
 * many entries of each generation passed, then the generations are opened again and their entries
 * read and formatted. The second pass is held against the first, by generation number and entry
 * count, so a history that changed in between ends in an error. Text and total grow through
 * references handed down from the command, and an empty optional means success. After a failure
 * the text gathered so far is still written, followed by the error line.
 */
#include "cli/audit_listing.h"

#include <unistd.h>

#include <limits>
#include <optional>

#include <fmt/core.h>

#include "core/audit_detail.h"
#include "core/audit_format.h"
#include "core/audit_history.h"
#include "core/audit_log.h"
#include "core/database_core.h"

namespace orvanta::cli {

namespace {

std::string file_name(const std::string& path) {
  // "/data/a.log" gives "a.log". A path ending in a slash comes back whole, since the part after
  // that slash would be empty.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

// Why the listing cannot be trusted, in the form of an I/O error's text.
struct ListingError {
  std::string message;
};

using Listing = std::optional<ListingError>;

Listing io(std::string text) { return ListingError{"I/O error: " + std::move(text)}; }

// Reads one generation's entries (from the end of its header to the size
// seen when it was opened), checks that their sequence numbers run on, and
// appends their lines after the generation's heading.
Listing list_generation(const AuditOpenSegment& segment, std::uint64_t verified, std::string& out,
                        std::uint64_t& total) {
  std::uint64_t offset = kAuditHeaderSize;
  std::uint64_t count = 0;
  // Empty until the first entry is read, so that entry's sequence number is accepted as it stands.
  std::optional<std::uint64_t> previous;
  std::string lines;
  if (segment.size > kAuditHeaderSize) {
    if (::lseek(segment.fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return io("cannot read audit generation " + std::to_string(segment.generation));
    }
    AuditSegmentReader reader(segment.fd.get(), segment.size);
    for (;;) {
      // Two levels: an outer error is a failed read, an inner empty value is the end of the
      // entries.
      auto entry = AuditLog::read_entries(reader, offset, segment.size);
      if (!entry) return ListingError{entry.error().message()};
      if (!*entry) break;
      const AuditEntryRecord& record = **entry;
      // After entry 7 the next must be 8; a 9 ends the listing.
      if (previous && record.sequence != *previous + 1) {
        return io("audit history changed while its verified snapshot was read");
      }
      previous = record.sequence;
      ++count;
      const std::string detail = audit_detail_text(record.kind, record.detail).fmt();
      lines += fmt::format("[seq={:>4}] {:>20} {}{}{}\n", record.sequence, record.timestamp_ns,
                           audit_event_name(record.kind), detail.empty() ? "" : "  ", detail);
      offset = record.end;
    }
  }
  // Checked while the lines are still local, so a generation with 5 verified entries and 6 read
  // ones adds nothing to `out`.
  if (count != verified) return io("audit history changed while its verified snapshot was read");
  if (count > 0) out += fmt::format("-- {} --\n", file_name(segment.path)) + lines;
  // Compares with the room left, since `total + count` itself could wrap.
  if (total > std::numeric_limits<std::uint64_t>::max() - count) return io("audit entry count overflow");
  total += count;
  return std::nullopt;
}

Listing build_listing(DatabaseCore& database, std::string& out, std::uint64_t& total) {
  if (const std::uint64_t short_by = database.audit_entry_count().value_or(0); short_by > 0) {
    return io(fmt::format("audit history was short by {} entries when opened", short_by));
  }
  // Verified as one chain under the audit writer's lock.
  auto reports = database.audit_summary();
  if (!reports) return ListingError{reports.error().message()};
  for (const AuditGenerationReport& r : *reports) {
    if (!r.report.chain_valid) {
      return io(fmt::format("audit generation {} failed authentication", r.generation));
    }
    // A header count of 10 with 9 verified fails; 11 verified passes.
    if (r.report.entries_verified < r.report.header_count) {
      return io(fmt::format("audit generation {} is shorter than its header count", r.generation));
    }
  }
  auto history = open_audit_history_of_log(audit_log_path(database.path()));
  if (!history) return ListingError{history.error().message()};
  const auto& segments = history->segments;
  // Must come before the loop, which uses one index for both lists.
  if (segments.size() != reports->size()) {
    return io("audit history changed while its verified snapshot was read");
  }
  // The listing order runs from the live log to the oldest generation.
  for (std::size_t i = segments.size(); i-- > 0;) {
    if (segments[i].generation != (*reports)[i].generation) {
      return io("audit history changed while its verified snapshot was read");
    }
    if (Listing failed = list_generation(segments[i], (*reports)[i].report.entries_verified, out, total)) {
      return failed;
    }
  }
  return std::nullopt;
}

}  // namespace

bool audit_listing_command(DatabaseCore& database, MessageWriter& writer) {
  if (!database.has_audit() || database.path().empty()) {
    (void)writer.write("Audit logging is not enabled.\n");
    return true;
  }
  std::string out;
  std::uint64_t total = 0;
  const Listing failed = build_listing(database, out, total);
  if (failed) {
    (void)writer.write(out);
    (void)writer.write(fmt::format("Error verifying audit history: {}\n", failed->message));
    return false;
  }
  out += total != 0 ? fmt::format("Total: {} entries\n", total) : std::string("No audit entries.\n");
  // A listing that could not be written counts as a failure; the write results of the messages
  // above are dropped.
  if (!writer.write(out)) return false;
  return true;
}

}  // namespace orvanta::cli
