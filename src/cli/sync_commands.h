// The shell's sync commands: .keygen (a fresh sync key), .nodeid (this
// database's sync identity), .sync HOST:PORT KEY (push every table to a
// listening peer), .listen [PORT] KEY (receive one run) and the report both
// ends of a run print. The decoded key lives in a buffer wiped when the
// command ends; neither it nor its text is ever printed.
//
// Layer: cli. Every message goes to the caller's writer; a failed write is
// ignored.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cli/message_writer.h"
#include "sync/table_sync_result.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::cli {

// Prints 32 random bytes as 44 characters of padded base64; the key and its
// text are wiped afterwards.
void keygen_command(MessageWriter& writer);

// Prints the node id as 16 lower-case hex digits (creating it when missing);
// false after printing the error.
bool nodeid_command(DatabaseCore& database, MessageWriter& writer);

// .sync: true only when the run finished, its report was printed and the
// SQL catalog was re-read.
bool sync_command(const std::vector<std::string>& args, DatabaseCore& database,
                  sql::session::Connection& connection, MessageWriter& writer);

// .listen: accepts exactly one connection on 0.0.0.0 and serves it; true
// under the same conditions as .sync.
bool listen_command(const std::vector<std::string>& args, DatabaseCore& database,
                    sql::session::Connection& connection, MessageWriter& writer);

// "No tables synced." for none; otherwise a line per table and the totals.
void print_sync_report(std::span<const sync::TableSyncResult> results, MessageWriter& writer);

}  // namespace orvanta::cli
