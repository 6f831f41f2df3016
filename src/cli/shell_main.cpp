#include "cli/shell_main.h"

#include <unistd.h>

#include <memory>

#include <fmt/core.h>

#include "cli/interactive_loop.h"
#include "cli/piped_input.h"
#include "cli/result_formatter.h"
#include "cli/shell_options.h"
#include "cli/shell_state.h"
#include "cli/std_streams.h"
#include "cli/terminal.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "io/standard_descriptors.h"
#include "sql/session/connection.h"

namespace orvanta::cli {

namespace {

using sql::session::Connection;

constexpr const char* kUsage = "Usage: orvanta [OPTIONS] <DATABASE> [SQL]\n";

// Wipes every word of the command line when the run ends.
class WordsWipe {
 public:
  explicit WordsWipe(std::vector<std::string>& words) : words_(words) {}
  ~WordsWipe() {
    for (std::string& w : words_) secure_zero(w.data(), w.size());
  }
  WordsWipe(const WordsWipe&) = delete;
  WordsWipe& operator=(const WordsWipe&) = delete;

 private:
  std::vector<std::string>& words_;
};

// The message may name stored objects (a damaged catalog's, say).
void report(std::string_view prefix, std::string_view message) {
  write_error(fmt::format("{}{}\n", prefix, printable_message(message)));
}

// The passphrase from the option, else from a no-echo prompt when standard
// input is a terminal; none after reporting why.
std::optional<SecretBuffer> obtain_passphrase(ShellOptions& options) {
  if (options.passphrase) {
    std::optional<SecretBuffer> taken = std::move(options.passphrase);
    options.passphrase.reset();
    return taken;
  }
  if (!is_terminal(STDIN_FILENO)) {
    write_error("Error: passphrase required (use --passphrase in non-interactive mode)\n");
    return std::nullopt;
  }
  auto typed = read_hidden_line("Enter passphrase: ");
  if (!typed) {
    report("Error reading passphrase: ", system_error_text(typed.error()));
    return std::nullopt;
  }
  return std::move(*typed);
}

std::shared_ptr<DatabaseCore> open_database(const std::string& path, const SecretBuffer& passphrase,
                                            bool create) {
  DatabaseBuilder builder(path);
  builder.passphrase(passphrase.span());
  // An open is recorded (finish_open) once the SQL connection is open too.
  auto opened = create ? std::move(builder).create() : std::move(builder).open_pending();
  if (!opened) {
    report(create ? "Error creating database: " : "Error opening database: ",
           opened.error().message());
    return nullptr;
  }
  return std::move(*opened);
}

// Runs the statement given on the command line, whole, and prints its result.
int run_one_shot(std::shared_ptr<DatabaseCore> database, std::string_view sql,
                 const ShellState& state) {
  DatabaseCore& core = *database;
  auto connection = Connection::open(std::move(database));
  if (!connection) {
    report("Error: ", connection.error().message());
    return 1;
  }
  if (auto finished = core.finish_open(); !finished) {
    report("Error opening database: ", finished.error().message());
    return 1;
  }
  ResultPrinter printer(state);
  auto result = connection->execute_streamed(sql, printer);
  if (!result) {
    if (auto printed = printer.abandon(); !printed) {
      report("Error writing output: ", system_error_text(printed.error()));
    }
    report("Error: ", result.error().message());
    return 1;
  }
  if (auto printed = printer.finish(*result); !printed) {
    report("Error writing output: ", system_error_text(printed.error()));
    return 1;
  }
  return 0;
}

}  // namespace

int shell_main(std::vector<std::string> argv) {
  WordsWipe wipe(argv);
  // Started with a standard stream closed, the shell keeps the number on
  // /dev/null: a file it opens later cannot take it.
  occupy_standard_descriptors();
  auto parsed = parse_shell_options(argv);
  if (!parsed) return parsed.error();
  ShellOptions& options = *parsed;

  if (!options.database) {
    write_error(std::string("Error: database path is required\n") + kUsage);
    return 1;
  }
  if (options.database->find('\0') != std::string::npos) {
    // The file system would see only the part before it: another file.
    write_error("Error: database path contains a NUL byte\n");
    return 1;
  }
  std::optional<SecretBuffer> passphrase = obtain_passphrase(options);
  if (!passphrase) return 1;

  std::shared_ptr<DatabaseCore> database = open_database(*options.database, *passphrase, options.create);
  if (!database) return 1;

  const std::optional<OutputMode> mode = parse_output_mode(options.mode);
  if (!mode) {
    write_error(fmt::format(
        "Error: unknown output mode '{}'. Use: box, table, csv, json, line\n", options.mode));
    return 1;
  }

  ShellState state;
  state.headers = options.header != "off";
  state.null_value = options.null_value;
  state.color = !options.sql && is_terminal(STDIN_FILENO) && !options.no_color;
  state.mode = *mode;

  if (options.sql) return run_one_shot(std::move(database), *options.sql, state);
  if (is_terminal(STDIN_FILENO)) {
    run_repl({std::move(database), *options.database, std::move(*passphrase),
              std::move(options.init), std::move(options.cmd)},
             state);
    return 0;
  }
  return run_piped_input(std::move(database), state);
}

}  // namespace orvanta::cli
