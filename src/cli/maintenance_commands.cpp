/*
 * Carries out the shell's maintenance commands on an open database: upgrade, statistics, integrity
 * check, compaction, passphrase change and audit log check. Each command calls into the database
 * core, turns the result or error into text and sends it through one helper that makes it
 * printable. The boolean results do not mean only that the work ran: the two checking commands
 * also return false when they find problems. The upgrade is the one with a strict order, since it
 * takes several locks in turn and holds them to its end.
 */
#include "cli/maintenance_commands.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "cli/std_streams.h"
#include "cli/terminal.h"
#include "common/internal_error.h"
#include "core/audit_history.h"
#include "core/database_core.h"
#include "core/key_file_io.h"
#include "crypto/key_file.h"
#include "txn/write_txn.h"
#include "txn/integrity_issue.h"
#include "txn/txn_manager.h"

namespace orvanta::cli {

namespace {

// Reports may name stored objects (an index .verify found damaged, say).
bool tell(MessageWriter& writer, std::string_view text) {
  return writer.write(printable_message(text)).has_value();
}

// Always returns false, so a command can report an error and leave in one statement. A failure to
// write the message itself is ignored.
bool fail_with(MessageWriter& writer, std::string_view message) {
  (void)tell(writer, fmt::format("Error: {}\n", message));
  return false;
}

std::string audit_file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

// Compares against the room left above `b` before adding, so the sum cannot wrap: the maximum
// minus 1, plus 5, gives the maximum and not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Holds the transaction manager's writer flag until released or destroyed.
class WriterFlag {
 public:
  explicit WriterFlag(TxnManager& manager) : manager_(manager) {}
  ~WriterFlag() { release(); }
  WriterFlag(const WriterFlag&) = delete;
  WriterFlag& operator=(const WriterFlag&) = delete;

  Result<void, StorageError> take() {
    // `held_` is set only once the flag has been obtained. If taking it fails, the destructor must
    // not release a flag that belongs to another writer.
    ORV_CHECK(manager_.take_writer_flag());
    held_ = true;
    return {};
  }
  void release() noexcept {
    if (held_) manager_.release_writer_flag();
    held_ = false;
  }

 private:
  TxnManager& manager_;
  bool held_ = false;
};

// Commits `names` (none: an otherwise empty commit) as changed, so that the
// commit writes their descriptors and a fresh commit slot.
Result<void, StorageError> commit_touching(TxnManager& manager, std::span<const std::string> names) {
  std::unique_ptr<WriteTxn> txn = ORV_TRY(manager.begin_write());
  // begin_write() can succeed and still hand back no transaction, on a generation mismatch. No
  // generation is passed here, so that outcome would be a broken internal rule rather than an
  // error to report.
  if (!txn) unreachable("an unconditional writer met a generation mismatch");
  ORV_CHECK(txn->force_descriptor_rewrite(names));
  ORV_CHECK(WriteTxn::commit(std::move(txn)));
  return {};
}

struct UpgradeOutcome {
  std::size_t tables = 0;
  bool header_flag = false;
  bool audit_upgraded = false;
};

// The version of the live audit segment, or none without an audit log.
std::optional<std::uint32_t> audit_version(DatabaseCore& database) {
  if (!database.has_audit()) return std::nullopt;
  auto report = database.verify_audit_log();
  // A log that cannot be verified gives no version, just as a missing log does. The caller then
  // does not count the audit log as upgraded.
  if (!report) return std::nullopt;
  return report->header.version;
}

// Locks are taken in the order maintenance lock, key file lock, writer flag, and are released in
// reverse when the function returns, on errors too. Code that needs more than one of them should
// keep this order to avoid a deadlock. The steps are not undone as a whole: an error late in the
// function leaves the earlier commits in place.
Result<UpgradeOutcome, StorageError> upgrade(DatabaseCore& database) {
  UpgradeOutcome outcome;
  TxnManager& manager = database.txn_manager();
  std::unique_lock maintenance(database.maintenance_lock());
  const bool has_key_file = !database.key_file_path().empty();
  KeyFileState& key_state = database.key_file_state();
  std::unique_lock<ByteLock> key_hold;
  // `key_hold` is declared outside this block so that the lock lasts until the function returns
  // and covers the rewrite further down. The record read here is discarded; the read serves to
  // stop the upgrade on a bad key file before anything is committed.
  if (has_key_file) {
    key_hold = std::unique_lock<ByteLock>(key_state.lock);
    (void)ORV_TRY(read_key_file(database.key_file_path(), key_state));
  }
  std::vector<std::string> names;
  for (auto& [name, descriptor] : ORV_TRY(manager.table_descriptors())) names.push_back(name);
  outcome.tables = names.size();
  // Naming every table makes this commit rewrite all their descriptors. The second commit names
  // none and adds another fresh commit slot, so both are written before the slots are verified
  // below.
  ORV_CHECK(commit_touching(manager, names));
  ORV_CHECK(commit_touching(manager, {}));

  if (database.has_audit() && database.audit_sink() != nullptr) {
    // The version has to be read before upgrade() runs, since afterwards it could no longer tell
    // whether anything changed.
    const std::optional<std::uint32_t> before = audit_version(database);
    ORV_CHECK(database.audit_sink()->upgrade());
    outcome.audit_upgraded = before && *before < kAuditVersionCurrent;
  }

  // Taken only after the two commits, which start write transactions of their own through
  // begin_write(). From here to the return the flag covers the slot check, the key file rewrite
  // and the reading of the header flags.
  WriterFlag flag(manager);
  ORV_CHECK(flag.take());
  ORV_CHECK(manager.verify_authenticated_slots());
  if (has_key_file) {
    const KeyFile record = ORV_TRY(read_key_file(database.key_file_path(), key_state));
    const bool audit = database.has_audit();
    // Authenticated slots count only when there is an audit log. A record with cipher_id 2 and
    // just the data MAC flag is left alone without one, but is rewritten with both flags when the
    // log exists. A record that already meets all the conditions is not resealed.
    const bool needs = record.cipher_id == 1 || (record.flags & kKeyFileFlagDataMac) == 0 ||
                       (audit && (record.flags & kKeyFileFlagAuthenticatedSlots) == 0);
    if (needs) {
      const std::uint16_t bits = audit ? kKeyFileFlagDataMac | kKeyFileFlagAuthenticatedSlots
                                       : kKeyFileFlagDataMac;
      const KeyFile rewritten = record.set_flags_and_reseal(key_state.data_mac_key.span(), bits);
      ORV_CHECK(database.upgrade_format(database.key_file_path(), rewritten));
    }
  }
  // Read last, so that the outcome reflects the header after any format upgrade and not the state
  // before it.
  outcome.header_flag = ORV_TRY(manager.reread_header_flags());
  return outcome;
}

}  // namespace

bool upgrade_command(DatabaseCore& database, MessageWriter& writer) {
  auto upgraded = upgrade(database);
  if (!upgraded) return fail_with(writer, upgraded.error().message());
  (void)tell(writer, fmt::format("Tables refreshed: {}\nCommit slots: {}\nAudit log: {}\n",
                                 upgraded->tables,
                                 upgraded->header_flag ? "sealed V1, header flag set"
                                                       : "resealed, flag pending",
                                 upgraded->audit_upgraded ? "upgraded to v2"
                                                          : "already current (or disabled)"));
  return true;
}

bool stats_command(DatabaseCore& database, MessageWriter& writer) {
  const DatabaseStats stats = database.txn_manager().stats();
  std::string root;
  // Two digits a byte with a leading zero: 0x0a prints as "0a", which keeps the root at a fixed
  // length for a given number of bytes.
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

std::string verify_report_text(const IntegrityReport& report) {
  std::string text = fmt::format("Pages checked: {}\n", report.pages_checked);
  if (report.issues.empty()) return text + "No errors found.\n";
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
  return text;
}

bool verify_command(DatabaseCore& database, MessageWriter& writer) {
  auto checked = database.check_integrity();
  if (!checked) return fail_with(writer, checked.error().message());
  (void)tell(writer, verify_report_text(*checked));
  // False here means that issues were found, even though the check itself ran and its report was
  // printed.
  return checked->issues.empty();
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

RekeyOutcome rekey_command(DatabaseCore& database, SecretBuffer* kept_passphrase, MessageWriter& writer) {
  constexpr std::array<std::string_view, 3> kPrompts = {
      "Current passphrase: ", "New passphrase: ", "Confirm new passphrase: "};
  const auto refused = [&writer](std::string_view message) {
    (void)fail_with(writer, message);
    return RekeyOutcome::Failed;
  };
  std::array<SecretBuffer, 3> typed;
  for (std::size_t i = 0; i < kPrompts.size(); ++i) {
    auto line = read_hidden_line(kPrompts[i]);
    // As at start-up, passphrases are never read from a pipe.
    if (!line && line.error() == std::errc::inappropriate_io_control_operation) {
      (void)fail_with(writer, ".rekey needs a terminal to read the passphrases");
      return RekeyOutcome::NeedsTerminal;
    }
    if (!line) return refused(system_error_text(line.error()));
    typed[i] = std::move(*line);
  }
  const auto fresh = typed[1].span();
  const auto confirmed = typed[2].span();
  // The four-iterator form also compares the lengths, so a confirmation that is only a prefix of
  // the new passphrase is refused. This comes before the database is touched, so a typing slip
  // changes nothing.
  if (!std::equal(fresh.begin(), fresh.end(), confirmed.begin(), confirmed.end())) {
    return refused("passphrases do not match");
  }
  if (auto changed = database.change_passphrase(typed[0].span(), fresh); !changed) {
    return refused(changed.error().message());
  }
  // The caller's copy is replaced only after the change has succeeded; on every earlier return it
  // still holds what it held before. `fresh` views typed[1] and must not be used after this move.
  // A null pointer means the caller keeps no passphrase.
  if (kept_passphrase != nullptr) *kept_passphrase = std::move(typed[1]);
  (void)tell(writer, "Passphrase changed successfully.\n");
  return RekeyOutcome::Changed;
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
      // The comparison guards the unsigned subtraction, which would wrap if more entries were
      // verified than the header declares. A header count of 12 with 10 verified adds 2.
      if (report.header_count > report.entries_verified) {
        short_by = saturating_add(short_by, report.header_count - report.entries_verified);
      }
      continue;
    }
    broken = true;
    text += fmt::format("{}: BROKEN\n", name);
    if (report.chain_break_at) text += fmt::format("  chain break at sequence: {}\n", *report.chain_break_at);
    // For a broken segment the difference is only printed and not added to `short_by`, because
    // verification stopped at the break.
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
  // Unlike the other commands, this one also fails when its report could not be written, so
  // success means the result was delivered.
  if (!tell(writer, text)) return false;
  return short_by == 0 && !broken;
}

}  // namespace orvanta::cli
