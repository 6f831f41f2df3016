#include "cli/maintenance_commands.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/core.h>

#include "cli/std_streams.h"
#include "cli/terminal.h"
#include "core/audit_history.h"
#include "core/database_core.h"
#include "txn/integrity_issue.h"
#include "txn/txn_manager.h"

namespace orvanta::cli {

namespace {

bool tell(MessageWriter& writer, std::string_view text) { return writer.write(text).has_value(); }

bool fail_with(MessageWriter& writer, std::string_view message) {
  (void)writer.write(fmt::format("Error: {}\n", message));
  return false;
}

// The kinds that mean the bytes on disk were altered rather than unreadable.
bool means_altered_bytes(IssueKind kind) {
  switch (kind) {
    case IssueKind::CommitSlotChecksumMismatch:
    case IssueKind::CommitSlotMacMismatch:
    case IssueKind::CommitSlotDowngrade:
    case IssueKind::CommitSlotUnknownFormat:
    case IssueKind::CommitSlotUnknownMerkleScheme:
    case IssueKind::PageTampered:
    case IssueKind::ChecksumMismatch:
      return true;
    default:
      return false;
  }
}

std::string audit_file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

bool stats_command(DatabaseCore& database, MessageWriter& writer) {
  const DatabaseStats stats = database.txn_manager().stats();
  std::string root;
  for (const std::uint8_t byte : stats.merkle_root) root += fmt::format("{:02x}", byte);
  (void)tell(writer, fmt::format("Tree depth:       {}\n"
                                "Entry count:      {}\n"
                                "Total pages:      {}\n"
                                "High water mark:  {}\n"
                                "Merkle root:      {}\n",
                                stats.tree_depth, stats.entry_count, stats.total_pages,
                                stats.high_water_mark, root));
  return true;
}

bool verify_command(DatabaseCore& database, MessageWriter& writer) {
  auto checked = database.check_integrity();
  if (!checked) return fail_with(writer, checked.error().message());
  const IntegrityReport& report = *checked;
  std::string text = fmt::format("Pages checked: {}\n", report.pages_checked);
  if (report.issues.empty()) {
    text += "No errors found.\n";
    (void)tell(writer, text);
    return true;
  }
  text += fmt::format("Errors found: {}\n", report.issues.size());
  std::size_t altered = 0;
  for (const IntegrityIssue& issue : report.issues) {
    text += fmt::format("  {}\n", issue.message());
    if (means_altered_bytes(issue.kind())) ++altered;
  }
  if (altered > 0) {
    text += fmt::format("{} of those mean the bytes on disk were altered, not merely unreadable.\n",
                        altered);
  }
  (void)tell(writer, text);
  return false;
}

bool compact_command(const std::vector<std::string>& args, DatabaseCore& database,
                     MessageWriter& writer) {
  if (args.empty()) {
    (void)tell(writer, "Usage: .compact PATH\n");
    return false;
  }
  // The file system would see only the part before a NUL byte: another file.
  if (args[0].find('\0') != std::string::npos) return fail_with(writer, "path contains a NUL byte");
  if (auto done = database.compact(args[0]); !done) return fail_with(writer, done.error().message());
  (void)tell(writer, fmt::format("Compacted to: {}\n", args[0]));
  return true;
}

bool rekey_command(DatabaseCore& database, MessageWriter& writer) {
  constexpr std::array<std::string_view, 3> kPrompts = {
      "Current passphrase: ", "New passphrase: ", "Confirm new passphrase: "};
  std::array<SecretBuffer, 3> typed;
  for (std::size_t i = 0; i < kPrompts.size(); ++i) {
    auto line = read_hidden_line(kPrompts[i]);
    if (!line) return fail_with(writer, system_error_text(line.error()));
    typed[i] = std::move(*line);
  }
  const auto fresh = typed[1].span();
  const auto confirmed = typed[2].span();
  if (!std::equal(fresh.begin(), fresh.end(), confirmed.begin(), confirmed.end())) {
    return fail_with(writer, "passphrases do not match");
  }
  if (auto changed = database.change_passphrase(typed[0].span(), fresh); !changed) {
    return fail_with(writer, changed.error().message());
  }
  (void)tell(writer, "Passphrase changed successfully.\n");
  return true;
}

bool audit_verify_command(DatabaseCore& database, MessageWriter& writer) {
  auto summary = database.audit_summary();
  if (!summary) return fail_with(writer, summary.error().message());
  std::uint64_t short_by = database.audit_entry_count().value_or(0);
  std::uint64_t total = 0;
  bool broken = false;
  std::string text;
  for (const AuditGenerationReport& generation : *summary) {
    const AuditSegmentReport& report = generation.report;
    total = saturating_add(total, report.entries_verified);
    const std::string name = audit_file_name(generation.path);
    if (report.chain_valid) {
      text += fmt::format("{}: valid ({} entries)\n", name, report.entries_verified);
      if (report.header_count > report.entries_verified) {
        short_by = saturating_add(short_by, report.header_count - report.entries_verified);
      }
      continue;
    }
    broken = true;
    text += fmt::format("{}: BROKEN\n", name);
    if (report.chain_break_at) text += fmt::format("  chain break at sequence: {}\n", *report.chain_break_at);
    if (report.header_count != report.entries_verified) {
      text += fmt::format("  header declared {}, verified {} before the break\n", report.header_count,
                          report.entries_verified);
    }
  }
  text += fmt::format("Entries verified: {}\nHMAC chain: {}\n", total, broken ? "BROKEN" : "valid");
  if (short_by > 0) {
    text += fmt::format("Header-count consistency: short by {} entries (count is not authenticated)\n",
                        short_by);
  } else {
    text += "Header-count consistency: no mismatch observed (not an anti-rollback guarantee)\n";
  }
  if (!tell(writer, text)) return false;
  return short_by == 0 && !broken;
}

}  // namespace orvanta::cli
