// The interactive loop: prompts, statements collected over several lines,
// dot-commands, the --init file and the --cmd text, and .open with a return
// to the previous database when the new one cannot be opened.
//
// Layer: cli. Runs when standard input is a terminal and no SQL was given on
// the command line; every way it ends is a success (exit code 0).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/shell_state.h"
#include "common/secret_buffer.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::cli {

struct ReplStart {
  std::shared_ptr<DatabaseCore> database;
  std::string path;
  SecretBuffer passphrase;  // wiped when the loop ends
  std::optional<std::string> init;
  std::optional<std::string> cmd;
};

// Owns the database until it returns; the state carries over every .open.
void run_repl(ReplStart start, ShellState& state);

}  // namespace orvanta::cli
