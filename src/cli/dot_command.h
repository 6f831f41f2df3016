// The dot-commands: one shell line beginning with "." split into words and
// carried out, with every message on the caller's writer.
//
// Layer: cli. Never exits the process and never reads input itself; the
// outcome tells the calling loop how to go on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/message_writer.h"
#include "cli/shell_state.h"

namespace orvanta {
class DatabaseCore;
class SecretBuffer;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::cli {

struct DotCommandResult {
  enum class Kind : std::uint8_t {
    Continue,          // done; go on
    Failed,            // an error was written; go on, remembering the failure
    Quit,              // leave the loop
    QuitAfterFailure,  // leave the loop, remembering a failure (only from .read)
    Open,              // open the database at `path` in place of the current one
  };
  Kind kind = Kind::Continue;
  std::string path;  // for Open

  static DotCommandResult of(bool ok) { return {ok ? Kind::Continue : Kind::Failed, {}}; }
};

// What every dot-command works on: the loop's database, connection and state;
// and, where the loop keeps it to open the database again, its passphrase,
// which .rekey replaces once the database has taken the new one.
struct ShellContext {
  DatabaseCore& database;
  sql::session::Connection& connection;
  ShellState& state;
  SecretBuffer* passphrase = nullptr;
};

// Carries out `line` (trimmed, first character "."). The command word is
// compared lower-cased in ASCII; the arguments stay as typed.
DotCommandResult dispatch_dot_command(std::string_view line, ShellContext& shell,
                                      MessageWriter& writer);

}  // namespace orvanta::cli
