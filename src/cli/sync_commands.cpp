/*
 * Carries out the shell's sync commands and prints their progress, errors and reports.
 * sync_command and listen_command check their arguments and decode the key before they touch the
 * network, then run the exchange and end in finish_run, which prints the report and refreshes the
 * SQL catalog. Messages pass through put_line, which escapes control characters and ignores a
 * failed write. The commands that can fail print the reason themselves and return false, so a
 * caller needs no message of its own.
 */
#include "cli/sync_commands.h"

#include <fmt/core.h>

#include <array>
#include <optional>
#include <string>

#include "cli/std_streams.h"
#include "cli/sync_entry_rules.h"
#include "common/base64.h"
#include "common/lossy_utf8.h"
#include "core/database_core.h"
#include "crypto/random.h"
#include "sql/session/connection.h"
#include "sync/noise_handshake.h"
#include "sync/node_id.h"
#include "sync/patch_exchange.h"
#include "sync/socket_io.h"
#include "sync/sync_session.h"
#include "sync/tcp_socket.h"

namespace orvanta::cli {
namespace {

// Every line may name tables, the peer's among them.
void put_line(MessageWriter& writer, std::string_view text) { (void)writer.write(printable_message(text)); }

// The 32-byte key of its base64 text; the fault never quotes the text.
Result<SecretBuffer, sync::SyncKeyError> decode_sync_key(std::string_view text) {
  auto key = base64_decode(text);
  if (!key) return std::unexpected(sync::SyncKeyError{std::move(key).error()});
  // key_view takes the size for granted, so a key of another length must be turned away here. The
  // message gives only the two lengths.
  if (key->size() != sync::kSyncKeySize) {
    return std::unexpected(sync::SyncKeyError{
        fmt::format("expected {} bytes, got {}", sync::kSyncKeySize, key->size())});
  }
  return std::move(*key);
}

// The view borrows the buffer's bytes: the key must outlive every use of it and hold at least
// kSyncKeySize bytes.
sync::SyncKeyView key_view(const SecretBuffer& key) {
  return sync::SyncKeyView(key.data(), sync::kSyncKeySize);
}

// A decimal port from 0 to 65535, with an optional leading "+".
std::optional<std::uint16_t> parse_listen_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // At most five digits keeps the value within 99999, so stoul cannot overflow or throw. "+8080"
  // gives 8080 and "00080" gives 80, while "++80", "" and "000080" are refused.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(std::string(text));
  // Five digits can still exceed a port: 65535 passes, 65536 does not.
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The report, then the catalog re-read that makes tables the run created or
// changed visible to SQL.
bool finish_run(std::span<const sync::TableSyncResult> results,
                sql::session::Connection& connection, MessageWriter& writer) {
  // The report comes first because the run is already over: a failed refresh adds a warning and
  // makes the command return false, but does not hide what was synced.
  print_sync_report(results, writer);
  if (auto refreshed = connection.refresh_catalog(); !refreshed) {
    put_line(writer,
             fmt::format("Warning: failed to refresh schema: {}\n", refreshed.error().message()));
    return false;
  }
  return true;
}

// Always returns false, so that a caller can print and leave in one statement.
bool print_error(MessageWriter& writer, const StorageError& error) {
  put_line(writer, fmt::format("Error: {}\n", error.message()));
  return false;
}

}  // namespace

bool sync_command(const std::vector<std::string>& args, DatabaseCore& database,
                  sql::session::Connection& connection, MessageWriter& writer) {
  // Words after the first two are ignored.
  if (args.size() < 2) {
    put_line(writer, "Usage: .sync HOST:PORT KEY\n");
    return false;
  }
  const auto key = decode_sync_key(args[1]);
  if (!key) {
    put_line(writer, fmt::format("Error: {}\n", key.error().message()));
    return false;
  }
  // Printed before the address is parsed, so a malformed address shows this line and then its
  // error.
  put_line(writer, fmt::format("Syncing to {}...\n", args[0]));
  const auto node = database.node_id();
  if (!node) return print_error(writer, node.error());
  const auto peer = sync::parse_socket_address(args[0]);
  if (!peer) return print_error(writer, StorageError::Io{peer.error()});
  auto results = sync::sync_with_peer(database, *peer, key_view(*key), sync::NodeId{*node});
  if (!results) {
    // A cancelled run has its own text and is asked about first; every other sync error is turned
    // into a storage error for printing.
    if (auto cancelled = sync::cancelled_run_text(results.error())) {
      put_line(writer, fmt::format("Error: {}\n", *cancelled));
      return false;
    }
    return print_error(writer, sync::storage_error_from_sync(results.error()));
  }
  return finish_run(*results, connection, writer);
}

bool listen_command(const std::vector<std::string>& args, DatabaseCore& database,
                    sql::session::Connection& connection, MessageWriter& writer) {
  if (args.empty()) {
    put_line(writer, "Usage: .listen [PORT] KEY\n");
    return false;
  }
  std::uint16_t port = sync::kDefaultListenPort;
  // A single word is the key and the default port is used; with two or more, the first is the port
  // and the second the key.
  if (args.size() >= 2) {
    const std::optional<std::uint16_t> parsed = parse_listen_port(args[0]);
    if (!parsed) {
      put_line(writer, fmt::format("Error: invalid port '{}'\n", args[0]));
      return false;
    }
    port = *parsed;
  }
  const auto key = decode_sync_key(args.size() >= 2 ? args[1] : args[0]);
  if (!key) {
    put_line(writer, fmt::format("Error: {}\n", key.error().message()));
    return false;
  }
  // Ctrl-C ends the wait for a peer as it ends the run.
  const sync::CancelSocketWaits cancel(database.current_cancel_token());
  auto listener = sync::tcp_listen(port);
  if (!listener) {
    put_line(writer, fmt::format("Error binding port {}: {}\n", port, listener.error().display()));
    return false;
  }
  // The listener is closed when the command returns: one connection per .listen.
  if (auto bound = sync::local_address(listener->get())) {
    // The address is read back from the socket rather than built from the argument: with port 0
    // the system picks a free port, and this line is where the user learns it.
    put_line(writer, fmt::format("Listening on {}...\n", bound->text()));
  } else {
    put_line(writer, fmt::format("Error binding port {}: {}\n", port, bound.error().display()));
    return false;
  }
  auto accepted = sync::tcp_accept(listener->get());
  // An interrupted wait is reported as an interruption, as a cancelled storage operation would be,
  // and not as a failed accept.
  if (!accepted && accepted.error().kind == IoErrorKind::Interrupted) {
    return print_error(writer, StorageError::Interrupted{});
  }
  if (!accepted) {
    put_line(writer, fmt::format("Error accepting connection: {}\n", accepted.error().display()));
    return false;
  }
  put_line(writer, fmt::format("Connection from {}\n", accepted->second.text()));
  const SqlPatchEntryRules rules;
  // The accepted pair holds the socket and the peer's address. The socket is moved into the call,
  // while the key and the rules are only lent and stay alive in this function until it returns.
  auto results = sync::serve_sync(database, std::move(accepted->first), key_view(*key), &rules);
  if (!results) return print_error(writer, results.error());
  return finish_run(*results, connection, writer);
}

void keygen_command(MessageWriter& writer) {
  SecretArray<sync::kSyncKeySize> key;
  fill_random(key.span());
  // The text is the key too: built in a wiped buffer, with its line break.
  constexpr std::size_t kText = base64_encoded_size(sync::kSyncKeySize);
  // 32 bytes encode to 44 characters, so the buffer has 45 bytes and the line break goes at index
  // 44. put_line keeps line feeds, so the break survives the escaping.
  SecretArray<kText + 1> line;
  base64_encode_into(key.span(), std::span(reinterpret_cast<char*>(line.data()), kText));
  line[kText] = '\n';
  put_line(writer, std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
}

bool nodeid_command(DatabaseCore& database, MessageWriter& writer) {
  // A database without an id gets one here, so this command can write as well as read.
  const auto id = database.node_id();
  if (!id) {
    put_line(writer, fmt::format("Error: {}\n", id.error().message()));
    return false;
  }
  put_line(writer, sync::NodeId{*id}.text() + "\n");
  return true;
}

void print_sync_report(std::span<const sync::TableSyncResult> results, MessageWriter& writer) {
  // Returns early so that an empty run does not also print a line of zero totals.
  if (results.empty()) {
    put_line(writer, "No tables synced.\n");
    return;
  }
  std::uint64_t total = 0;
  for (const sync::TableSyncResult& result : results) {
    // The name may come from the peer, so its raw bytes go through lossy_utf8 before they are
    // formatted into a message.
    const std::string name = lossy_utf8(
        {reinterpret_cast<const std::uint8_t*>(result.name.data()), result.name.size()});
    put_line(writer, fmt::format("  {}: {} entries\n", name, result.entries));
    total += result.entries;
  }
  // Two tables with 3 and 4 entries end in "Synced 2 table(s), 7 total entries."
  put_line(writer, fmt::format("Synced {} table(s), {} total entries.\n", results.size(), total));
}

}  // namespace orvanta::cli
