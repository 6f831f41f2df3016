// The dot-commands about the database file itself and its reports: .stats,
// .verify, .compact, .rekey, .upgrade and .audit verify.
//
// Layer: cli. Each writes its messages to the writer it is given (standard
// output in both loops) and answers true when it did its work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/message_writer.h"

namespace orvanta {
class DatabaseCore;
class SecretBuffer;
struct IntegrityReport;
}

namespace orvanta::cli {

bool stats_command(DatabaseCore& database, MessageWriter& writer);
// The lines .verify prints for a finished check: the page count, then "No
// errors found." or every issue and how many of them mean altered bytes.
std::string verify_report_text(const IntegrityReport& report);
bool verify_command(DatabaseCore& database, MessageWriter& writer);
bool compact_command(const std::vector<std::string>& args, DatabaseCore& database,
                     MessageWriter& writer);
// Reads the current, the new and the confirmed passphrase without echo; after
// the change, the new passphrase replaces `kept_passphrase` when one is given.
// NeedsTerminal: no terminal to read them from, so the lines that follow in
// piped input are the passphrases, which must be neither run nor echoed.
enum class RekeyOutcome : std::uint8_t { Changed, Failed, NeedsTerminal };
RekeyOutcome rekey_command(DatabaseCore& database, SecretBuffer* kept_passphrase, MessageWriter& writer);
// The one-way move to authenticated commit slots, audit log version 2 and a
// key file that requires them.
bool upgrade_command(DatabaseCore& database, MessageWriter& writer);
bool audit_verify_command(DatabaseCore& database, MessageWriter& writer);

}  // namespace orvanta::cli
