// The shell over a script piped or redirected into standard input: no
// prompts, no line editing, no colour; the exit code says whether anything
// failed.
//
// Layer: cli.
#pragma once

#include <memory>

#include "cli/shell_state.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::cli {

// Reads standard input to its end (or to a quitting dot-command), runs its
// statements (collected as statement_collector.h says, so that a dump loads
// back as it was written) and dot-commands, and answers 1 when any of them failed or input
// could not be read, else 0. The caller closes the database afterwards.
int run_piped_input(std::shared_ptr<DatabaseCore> database, ShellState& state);

}  // namespace orvanta::cli
