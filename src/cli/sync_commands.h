// The shell's sync commands: .keygen (a fresh sync key), .nodeid (this
// database's sync identity) and the report both ends of a sync run print.
//
// Layer: cli. Every message goes to the caller's writer; a failed write is
// ignored.
#pragma once

#include <span>

#include "cli/message_writer.h"
#include "sync/table_sync_result.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::cli {

// Prints 32 random bytes as 44 characters of padded base64; the key and its
// text are wiped afterwards.
void keygen_command(MessageWriter& writer);

// Prints the node id as 16 lower-case hex digits (creating it when missing);
// false after printing the error.
bool nodeid_command(DatabaseCore& database, MessageWriter& writer);

// "No tables synced." for none; otherwise a line per table and the totals.
void print_sync_report(std::span<const sync::TableSyncResult> results, MessageWriter& writer);

}  // namespace orvanta::cli
