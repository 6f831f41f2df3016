// The entry of the command-line shell.
//
// Layer: cli. Runs on the calling thread and blocks it for the whole run.
#pragma once

#include <string>
#include <vector>

namespace orvanta::cli {

// Parses the command line (the program name first), obtains the passphrase,
// opens or creates the database and runs one SQL statement given on the
// command line. Returns the exit code: 0 success, 1 a failure the shell
// reported on standard error, 2 an option-parsing failure. The words are
// wiped before it returns, since one of them may be the passphrase.
int shell_main(std::vector<std::string> argv);

}  // namespace orvanta::cli
